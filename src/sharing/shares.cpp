#include "sharing/shares.h"

#include <openssl/evp.h>
#include <sodium.h>

#include "base/ascii.h"
#include "reql/proto.h"
#include "reql/term.h"
#include "sharing/fields.h"
#include "stores/queries.h"

namespace plexora::sharing {

namespace json = boost::json;
using reql::Term;

namespace {

constexpr size_t kTokenBytes = 16;
constexpr size_t kTokenChars = 22;  // base64url of 16 bytes, unpadded

Result<Share> ReadShare(const json::value& doc) {
  if (!doc.is_object()) return Error("no such share", ErrorCode::kNotFound);
  const json::object& o = doc.get_object();
  Share s;
  const json::value* id = o.if_contains("id");
  const json::value* dash = o.if_contains("DashboardId");
  auto account = IntField(doc, "AccountId");
  if (id == nullptr || !id->is_string() || dash == nullptr || !dash->is_string() || !account) {
    return Error("a share document is malformed", ErrorCode::kInvalid);
  }
  s.Id = std::string(id->get_string());
  s.DashboardId = std::string(dash->get_string());
  s.AccountId = *account;
  s.CreatedAt = IntField(doc, "CreatedAt").value_or(0);
  s.ExpiresAt = IntField(doc, "ExpiresAt");
  const json::value* revoked = o.if_contains("Revoked");
  s.Revoked = revoked == nullptr || !revoked->is_bool() || revoked->get_bool();
  return s;
}

Term SharesOf(int64_t account, std::string_view dashboard_id) {
  return reql::Table(stores::kSharesTable)
      .GetAll(reql::MakeArray({account, dashboard_id}), stores::kAccountDashboardIndex);
}

}  // namespace

json::object Share::ToJson() const {
  json::object o{{"id", Id}, {"createdAt", CreatedAt}, {"revoked", Revoked}};
  if (ExpiresAt) {
    o["expiresAt"] = *ExpiresAt;
  } else {
    o["expiresAt"] = nullptr;
  }
  return o;
}

std::string NewShareToken() {
  unsigned char bytes[kTokenBytes];
  randombytes_buf(bytes, sizeof bytes);
  char out[sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return std::string(out);
}

std::string ShareKey(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  return HexLower(digest, len);
}

bool LooksLikeToken(std::string_view token) {
  if (token.size() != kTokenChars) return false;
  for (char ch : token) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

boost::asio::awaitable<Result<Share>> ShareStore::Create(int64_t account,
                                                         const std::string& dashboard_id,
                                                         std::optional<int64_t> expires_at,
                                                         int64_t now, std::string* token) {
  *token = NewShareToken();
  Share s;
  s.Id = ShareKey(*token);
  s.AccountId = account;
  s.DashboardId = dashboard_id;
  s.CreatedAt = now;
  s.ExpiresAt = expires_at;
  const Term term =
      reql::Table(stores::kSharesTable)
          .Insert(reql::MakeObject({{"id", s.Id},
                                    {"AccountId", account},
                                    {"DashboardId", s.DashboardId},
                                    {"CreatedAt", now},
                                    {"ExpiresAt", expires_at ? Term(*expires_at) : Term(nullptr)},
                                    {"Revoked", false}}));
  auto writing = pool_->RunWriteAsync(&term);
  Result<reql::WriteResult> w = co_await std::move(writing);
  if (!w) co_return w.error();
  if (w->inserted != 1) co_return Error("the share was not stored: " + w->first_error);
  co_return s;
}

boost::asio::awaitable<Result<std::vector<Share>>> ShareStore::List(
    int64_t account, const std::string& dashboard_id) {
  const Term term = SharesOf(account, dashboard_id);
  auto reading = pool_->RunAtomAsync(&term);
  Result<json::value> docs = co_await std::move(reading);
  if (!docs) co_return docs.error();
  std::vector<Share> out;
  if (docs->is_array()) {
    for (const auto& doc : docs->get_array()) {
      if (auto s = ReadShare(doc)) out.push_back(std::move(*s));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Share& a, const Share& b) { return a.CreatedAt > b.CreatedAt; });
  co_return out;
}

boost::asio::awaitable<Result<void>> ShareStore::Revoke(int64_t account,
                                                        const std::string& share_id) {
  constexpr int kRow = 1;
  const Term mine = reql::Var(kRow).Bracket("AccountId").Eq(account);
  const Term term =
      reql::Table(stores::kSharesTable)
          .Get(Term(share_id))
          .Update(reql::Func({kRow}, reql::Branch(mine, reql::MakeObject({{"Revoked", true}}),
                                                  reql::MakeObject({}))));
  auto writing = pool_->RunWriteAsync(&term);
  Result<reql::WriteResult> w = co_await std::move(writing);
  if (!w) co_return w.error();
  if (w->errors > 0) co_return Error(w->first_error);
  // Another account's share reads as unchanged, like a missing one.
  if (w->replaced == 0) {
    const Term check = reql::Table(stores::kSharesTable).Get(Term(share_id));
    auto reading = pool_->RunAtomAsync(&check);
    Result<json::value> doc = co_await std::move(reading);
    if (!doc) co_return doc.error();
    auto s = ReadShare(*doc);
    if (!s || s->AccountId != account) co_return Error("no such share", ErrorCode::kNotFound);
  }
  co_return Ok();
}

boost::asio::awaitable<Result<void>> ShareStore::Remove(int64_t account,
                                                        const std::string& share_id) {
  constexpr int kRow = 1;
  const Term term =
      Term::Make(reql::TermType::kGetAll, {reql::Table(stores::kSharesTable), Term(share_id)})
          .Filter(reql::Func({kRow}, reql::Var(kRow).Bracket("AccountId").Eq(account)))
          .Delete();
  auto writing = pool_->RunWriteAsync(&term);
  Result<reql::WriteResult> w = co_await std::move(writing);
  if (!w) co_return w.error();
  if (w->errors > 0) co_return Error(w->first_error);
  co_return Ok();
}

boost::asio::awaitable<Result<Share>> ShareStore::Resolve(const std::string& token, int64_t now) {
  if (!LooksLikeToken(token)) co_return Error("no such share", ErrorCode::kNotFound);
  const Term term = reql::Table(stores::kSharesTable).Get(Term(ShareKey(token)));
  auto reading = pool_->RunAtomAsync(&term);
  Result<json::value> doc = co_await std::move(reading);
  if (!doc) co_return doc.error();
  auto s = ReadShare(*doc);
  if (!s) co_return s.error();
  if (!s->UsableAt(now)) co_return Error("no such share", ErrorCode::kNotFound);
  co_return s;
}

boost::asio::awaitable<Result<json::object>> ShareStore::Dashboard(const Share& share) {
  const Term term = reql::Table(stores::kDashboardsTable).Get(Term(share.DashboardId));
  auto reading = pool_->RunAtomAsync(&term);
  Result<json::value> doc = co_await std::move(reading);
  if (!doc) co_return doc.error();
  if (!doc->is_object()) co_return Error("the dashboard is gone", ErrorCode::kNotFound);
  json::object& o = doc->get_object();
  auto account = IntField(*doc, "AccountId");
  if (!account || *account != share.AccountId) {
    co_return Error("the dashboard is gone", ErrorCode::kNotFound);
  }
  co_return std::move(o);
}

}  // namespace plexora::sharing
