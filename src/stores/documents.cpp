#include "stores/documents.h"

#include <boost/json/object.hpp>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "reql/write_result.h"

namespace plexora::stores {

namespace bj = boost::json;

namespace {

// Reads the fields of one document. The first failure is kept and later
// reads do nothing, so a record is read in one run and checked once.
class FieldReader {
 public:
  // Keeps a reference, so the document has to outlive the reader.
  explicit FieldReader(const bj::object& document) : doc_(document) {}

  // As in the other readers, an absent or null field leaves `out` untouched, while a value of the
  // wrong kind records a failure.
  void Text(std::string_view key, std::string& out) {
    const bj::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(key, "a string");
    out = std::string(v->get_string());
  }

  void Int(std::string_view key, int64_t& out) {
    const bj::value* v = Find(key);
    if (v == nullptr) return;
    // Accepts doubles as well, so 7.0 reads as 7, and a fraction is cut off.
    auto n = reql::ToInt64(*v);
    if (!n) return Fail(key, "a number in the range of a 64-bit integer");
    out = *n;
  }

  void Time(std::string_view key, models::Time& out) {
    const bj::value* v = Find(key);
    if (v == nullptr) return;
    auto t = ReadTime(*v);
    if (!t) return Fail(key, "a time");
    out = *t;
  }

  void Texts(std::string_view key, std::vector<std::string>& out) {
    const bj::value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail(key, "an array of strings");
    out.clear();
    out.reserve(v->get_array().size());
    for (const auto& e : v->get_array()) {
      // One bad element, null included, fails the whole field. `out` may then hold the elements
      // before it, so a caller must check status() before using the result.
      if (!e.is_string()) return Fail(key, "an array of strings");
      out.emplace_back(e.get_string());
    }
  }

  // Defined further down, after ReadLink, which it calls and which needs this class complete.
  void Links(std::string_view key, std::vector<models::UserAccountLink>& out);

  void Object(std::string_view key, bj::object& out);

  // The value under `key`: exactly that key if present, else the first key
  // that differs only in letter case; nullptr when absent or null.
  const bj::value* Find(std::string_view key) const {
    // This is what makes reads after a failure do nothing: they see the field as absent and
    // return.
    if (!error_.ok()) return nullptr;
    const bj::value* v = doc_.if_contains(key);
    if (v == nullptr) {
      for (const auto& [k, value] : doc_) {
        if (EqualsIgnoreCase(k, key)) {
          v = &value;
          break;
        }
      }
    }
    // An exact key holding null still wins over a variant in other letter case:
    // {"Title":null,"title":"x"} reads as absent.
    return v == nullptr || v->is_null() ? nullptr : v;
  }

  void Fail(std::string_view key, std::string_view want) {
    if (error_.ok()) {
      error_ = Error("stored document: \"" + std::string(key) + "\" is not " + std::string(want),
                     ErrorCode::kInvalid);
    }
  }
  // Passes on a nested reader's error with its own text, so the message names the field inside the
  // grant rather than the list.
  void Fail(Error e) {
    if (error_.ok()) error_ = std::move(e);
  }

  const Result<void>& status() const { return error_; }

 private:
  const bj::object& doc_;
  Result<void> error_;
};

// Uses a reader of its own for the nested object; its failure reaches the outer reader through
// Links.
Result<models::UserAccountLink> ReadLink(const bj::value& v) {
  if (!v.is_object())
    return Error("stored document: a grant is not an object", ErrorCode::kInvalid);
  FieldReader f(v.get_object());
  models::UserAccountLink link;
  f.Int("UserId", link.UserId);
  f.Text("Role", link.Role);
  f.Time("ModifiedOn", link.ModifiedOn);
  f.Time("CreatedOn", link.CreatedOn);
  if (!f.status().ok()) return f.status().error();
  return link;
}

void FieldReader::Links(std::string_view key, std::vector<models::UserAccountLink>& out) {
  const bj::value* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_array()) return Fail(key, "an array of grants");
  // Cleared only once the value is known to be an array, so an absent field keeps what `out` held.
  out.clear();
  for (const auto& e : v->get_array()) {
    auto link = ReadLink(e);
    if (!link) return Fail(link.error());
    out.push_back(std::move(link).value());
  }
}

// Data is free-form: kept as the server gave it, except that every number is
// a double, as the browser's numbers are.
bj::value NumbersAsDoubles(const bj::value& v) {
  // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992. Containers are
  // rebuilt recursively; strings, booleans, null and doubles are copied as they are.
  switch (v.kind()) {
    case bj::kind::int64:
      return static_cast<double>(v.get_int64());
    case bj::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case bj::kind::array: {
      bj::array out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(NumbersAsDoubles(e));
      return out;
    }
    case bj::kind::object: {
      bj::object out;
      out.reserve(v.get_object().size());
      for (const auto& [k, e] : v.get_object()) out.emplace(k, NumbersAsDoubles(e));
      return out;
    }
    default:
      return v;
  }
}

void FieldReader::Object(std::string_view key, bj::object& out) {
  const bj::value* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_object()) return Fail(key, "an object");
  // The conversion keeps the kind, so an object goes in and get_object() is valid on what comes
  // out.
  out = std::move(NumbersAsDoubles(*v).get_object());
}

reql::Term TextsTerm(const std::vector<std::string>& texts) {
  std::vector<reql::Term> elements(texts.begin(), texts.end());
  return reql::MakeArray(std::move(elements));
}

reql::Term LinkTerm(const models::UserAccountLink& link) {
  return reql::MakeObject({
      {"UserId", link.UserId},
      {"Role", link.Role},
      {"ModifiedOn", TimeTerm(link.ModifiedOn)},
      {"CreatedOn", TimeTerm(link.CreatedOn)},
  });
}

}  // namespace

// The part below a second is not sent, so a time of 10.75 s is stored as 10 and ReadTime gives
// back 10.
reql::Term TimeTerm(const models::Time& time) {
  // nanos is never negative, so unix_seconds is already the time rounded
  // down to its whole second.
  return reql::EpochTime(time.unix_seconds);
}

// Reads RethinkDB's TIME pseudo-type, such as {"$reql_type$":"TIME","epoch_time":1.5}. Other
// members, such as the time zone, are ignored, since the epoch already fixes the instant.
Result<models::Time> ReadTime(const bj::value& value) {
  const bj::object* o = value.if_object();
  const bj::value* type = o ? o->if_contains("$reql_type$") : nullptr;
  const bj::value* epoch = o ? o->if_contains("epoch_time") : nullptr;
  if (type == nullptr || !type->is_string() || type->get_string() != "TIME" || epoch == nullptr ||
      !epoch->is_number()) {
    return Error("not a time value", ErrorCode::kInvalid);
  }
  double seconds = epoch->to_number<double>();
  // The server keeps milliseconds; beyond ±1e15 s a time means nothing.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) {
    return Error("time value out of range", ErrorCode::kInvalid);
  }
  // Rounding to whole milliseconds removes the noise of a double, so a value just under 1.234
  // still gives 1234. The bound above keeps the product within 1e18, which fits in 64 bits.
  auto ms = static_cast<int64_t>(std::llround(seconds * 1000.0));
  int64_t whole = ms / 1000;
  int64_t rest = ms % 1000;
  // Division truncates toward zero, but nanos must not be negative. For -1.5 s, ms is -1500, whole
  // -1 and rest -500; the step makes them -2 and 500, the same instant.
  if (rest < 0) {
    rest += 1000;
    whole -= 1;
  }
  return models::Time::FromUnix(whole, static_cast<int32_t>(rest * 1'000'000));
}

reql::Term DashboardDocument(const models::Dashboard& dash) {
  std::vector<std::pair<std::string, reql::Term>> fields;
  fields.reserve(10);
  if (!dash.Id.empty()) fields.emplace_back("id", dash.Id);
  fields.emplace_back("Slug", dash.Slug);
  fields.emplace_back("AccountId", dash.AccountId);
  fields.emplace_back("LastModifiedByUserId", dash.LastModifiedByUserId);
  fields.emplace_back("LastModifiedByDate", TimeTerm(dash.LastModifiedByDate));
  fields.emplace_back("CreatedDate", TimeTerm(dash.CreatedDate));
  fields.emplace_back("Title", dash.Title);
  fields.emplace_back("Tags", TextsTerm(dash.Tags));
  fields.emplace_back("Data", reql::Term::Datum(dash.Data));
  fields.emplace_back("OldSlugs", TextsTerm(dash.OldSlugs));
  return reql::MakeObject(std::move(fields));
}

Result<models::Dashboard> ReadDashboard(const bj::value& document) {
  const bj::object* o = document.if_object();
  if (o == nullptr) return Error("stored dashboard is not an object", ErrorCode::kInvalid);
  FieldReader f(*o);
  models::Dashboard d;
  f.Text("id", d.Id);
  f.Text("Slug", d.Slug);
  f.Int("AccountId", d.AccountId);
  f.Text("LastModifiedByUserId", d.LastModifiedByUserId);
  f.Time("LastModifiedByDate", d.LastModifiedByDate);
  f.Time("CreatedDate", d.CreatedDate);
  f.Text("Title", d.Title);
  f.Texts("Tags", d.Tags);
  f.Object("Data", d.Data);
  f.Texts("OldSlugs", d.OldSlugs);  // absent in documents stored before renames were kept
  if (!f.status().ok()) return f.status().error();
  return d;
}

// Unlike a dashboard's, the id is written in every case, 0 included, so the caller has to set
// DatabaseId first.
reql::Term UserAccountDocument(const models::UserAccount& account) {
  std::vector<reql::Term> grants;
  grants.reserve(account.GrantedAccess.size());
  for (const auto& link : account.GrantedAccess) grants.push_back(LinkTerm(link));
  return reql::MakeObject({
      {"id", account.DatabaseId},
      {"UserName", account.UserName},
      {"Login", account.Login},
      {"Email", account.Email},
      {"Password", account.Password},
      {"NextDashboardId", account.NextDashboardId},
      {"UsingAccountId", account.UsingAccountId},
      {"GrantedAccess", reql::MakeArray(std::move(grants))},
      {"CreatedOn", TimeTerm(account.CreatedOn)},
      {"ModifiedOn", TimeTerm(account.ModifiedOn)},
  });
}

Result<models::UserAccount> ReadUserAccount(const bj::value& document) {
  const bj::object* o = document.if_object();
  if (o == nullptr) return Error("stored account is not an object", ErrorCode::kInvalid);
  FieldReader f(*o);
  models::UserAccount a;
  f.Int("id", a.DatabaseId);
  f.Text("UserName", a.UserName);
  f.Text("Login", a.Login);
  f.Text("Email", a.Email);
  f.Text("Password", a.Password);
  f.Int("NextDashboardId", a.NextDashboardId);
  f.Int("UsingAccountId", a.UsingAccountId);
  // A single unreadable grant fails the whole account instead of being dropped from the list.
  f.Links("GrantedAccess", a.GrantedAccess);
  f.Time("CreatedOn", a.CreatedOn);
  f.Time("ModifiedOn", a.ModifiedOn);
  if (!f.status().ok()) return f.status().error();
  return a;
}

reql::Term DataSourceDocument(const models::DataSource& source) {
  std::vector<std::pair<std::string, reql::Term>> fields;
  fields.reserve(8);
  if (!source.Id.empty()) fields.emplace_back("id", source.Id);
  fields.emplace_back("AccountId", source.AccountId);
  fields.emplace_back("Name", source.Name);
  fields.emplace_back("Kind", source.Kind);
  fields.emplace_back("Url", source.Url);
  const models::DataSourceCredential& c = source.Credential;
  fields.emplace_back(
      "Credential",
      reql::MakeObject(
          {{"Type", c.Type}, {"Token", c.Token}, {"User", c.User}, {"Password", c.Password}}));
  fields.emplace_back("CreatedOn", TimeTerm(source.CreatedOn));
  fields.emplace_back("ModifiedOn", TimeTerm(source.ModifiedOn));
  return reql::MakeObject(std::move(fields));
}

Result<models::DataSource> ReadDataSource(const bj::value& document) {
  const bj::object* o = document.if_object();
  if (o == nullptr) return Error("stored data source is not an object", ErrorCode::kInvalid);
  FieldReader f(*o);
  models::DataSource d;
  f.Text("id", d.Id);
  f.Int("AccountId", d.AccountId);
  f.Text("Name", d.Name);
  f.Text("Kind", d.Kind);
  f.Text("Url", d.Url);
  bj::object credential;
  f.Object("Credential", credential);
  f.Time("CreatedOn", d.CreatedOn);
  f.Time("ModifiedOn", d.ModifiedOn);
  if (!f.status().ok()) return f.status().error();
  FieldReader c(credential);
  c.Text("Type", d.Credential.Type);
  c.Text("Token", d.Credential.Token);
  c.Text("User", d.Credential.User);
  c.Text("Password", d.Credential.Password);
  if (!c.status().ok()) return c.status().error();
  if (d.Credential.Type.empty()) d.Credential.Type = "none";
  return d;
}

}  // namespace plexora::stores
