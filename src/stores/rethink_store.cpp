#include "stores/rethink_store.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "metrics/metrics.h"
#include "reql/write_result.h"
#include "stores/documents.h"
#include "stores/queries.h"

namespace plexora::stores {

namespace {

constexpr size_t kSearchReserve = 50;
constexpr const char* kDuplicateKey = "Duplicate primary key";

// One atomic update that adds 1 to `field` of one document and reads the
// new value back from the change it reports. No change means no document.
Result<int64_t> CounterStep(reql::Pool& pool, std::string_view table, const reql::Term& key,
                            std::string_view field, const char* no_value) {
  auto w = pool.RunWrite(IncrementCounterTerm(table, key, field));
  if (!w) return w.error();
  if (w->changes.empty() || !w->changes[0].is_object()) return Error(no_value);
  const boost::json::value* new_val = w->changes[0].get_object().if_contains("new_val");
  if (new_val == nullptr || !new_val->is_object()) return Error(no_value);
  const boost::json::value* counter = new_val->get_object().if_contains(field);
  if (counter == nullptr) return Error(no_value);
  auto n = reql::ToInt64(*counter);
  if (!n) return Error(std::string(no_value) + ": " + n.error().message());
  return *n;
}

// A search hit from a document holding "Slug" and "Title".
Result<models::SearchResult> ReadHit(const boost::json::value& doc) {
  auto dash = ReadDashboard(doc);
  if (!dash) return dash.error();
  return models::SearchResult{
      std::move(dash->Slug), std::move(dash->Title), {}, dash->LastModifiedByDate};
}

// A load finds a dashboard only by a slug, and never by the empty one.
Result<void> RefuseEmptySlug(const models::Dashboard& dash) {
  if (!dash.Slug.empty()) return Ok();
  return Error("a dashboard with the empty slug could never be loaded", ErrorCode::kInvalid);
}

// What the save's write result means, with its log line, and the first
// error's when there is one (an empty line after every save would only
// bury the ones that say something).
Result<void> SaveOutcome(const reql::WriteResult& w, models::Dashboard& dash) {
  log::Info("Inserted: %v, Errors: %v, Updated: %v", w.inserted, w.errors, w.replaced);
  if (!w.first_error.empty()) log::Info("First error: " + w.first_error);
  // The conflict function refuses another account's key; that, like any
  // error the write counts, means the dashboard was not stored.
  if (w.errors > 0) return Error(w.first_error);
  if (!w.generated_keys.empty()) dash.Id = w.generated_keys[0];
  return Ok();
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The documents a save replaced (its changes with both an old and a new
// value); an insert of a new dashboard replaced nothing.
std::vector<const boost::json::object*> ReplacedVersions(const reql::WriteResult& w) {
  std::vector<const boost::json::object*> out;
  for (const auto& change : w.changes) {
    if (!change.is_object()) continue;
    const boost::json::value* before = change.get_object().if_contains("old_val");
    const boost::json::value* after = change.get_object().if_contains("new_val");
    if (before && after && before->is_object() && after->is_object()) {
      out.push_back(&before->get_object());
    }
  }
  return out;
}

std::optional<int64_t> NumberField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return std::nullopt;
}

// The history list's entries, newest first.
std::vector<DashboardVersion> ReadVersions(const boost::json::value& list) {
  std::vector<DashboardVersion> out;
  auto add = [&](const boost::json::value& doc) {
    if (!doc.is_object()) return;
    const boost::json::object& o = doc.get_object();
    const boost::json::value* id = o.if_contains("id");
    if (id == nullptr || !id->is_string()) return;
    DashboardVersion v;
    v.Version = std::string(id->get_string());
    v.ReplacedAtMs = NumberField(o, "ReplacedAt").value_or(0);
    if (const boost::json::value* t = o.if_contains("Title"); t != nullptr && t->is_string()) {
      v.Title = std::string(t->get_string());
    }
    out.push_back(std::move(v));
  };
  if (list.is_array()) {
    for (const auto& doc : list.get_array()) add(doc);
  } else {
    add(list);
  }
  std::sort(out.begin(), out.end(), [](const DashboardVersion& a, const DashboardVersion& b) {
    return a.ReplacedAtMs != b.ReplacedAtMs ? a.ReplacedAtMs > b.ReplacedAtMs
                                            : a.Version > b.Version;
  });
  return out;
}

// The keys of the entries beyond the last kHistoryKept.
std::vector<std::string> SurplusVersions(const std::vector<DashboardVersion>& newest_first) {
  std::vector<std::string> out;
  for (size_t i = kHistoryKept; i < newest_first.size(); ++i) {
    out.push_back(newest_first[i].Version);
  }
  return out;
}

// The account and key of a replaced document, for its history's list.
struct HistoryOwner {
  int64_t account = 0;
  std::string dashboard;
};
std::optional<HistoryOwner> OwnerOf(const boost::json::object& doc) {
  auto account = NumberField(doc, "AccountId");
  const boost::json::value* id = doc.if_contains("id");
  if (!account || id == nullptr || !id->is_string()) return std::nullopt;
  return HistoryOwner{*account, std::string(id->get_string())};
}

// A version the history could not keep does not undo the save: the
// dashboard is stored; the log says what was lost.
void HistoryFailed(const Error& error) {
  log::Error("Failed to keep a dashboard's history: %v", error.message());
}

// Keeps what the save `w` replaced, then drops the oldest beyond the bound.
boost::asio::awaitable<void> KeepHistoryAsync(reql::Pool* pool, const reql::WriteResult* w) {
  for (const boost::json::object* old_doc : ReplacedVersions(*w)) {
    auto owner = OwnerOf(*old_doc);
    if (!owner) continue;
    const reql::Term insert = InsertHistoryTerm(*old_doc, NowMs());
    auto keeping = pool->RunWriteAsync(&insert);
    auto kept = co_await std::move(keeping);
    if (!kept) {
      HistoryFailed(kept.error());
      continue;
    }
    const reql::Term listing_term = HistoryListTerm(owner->account, owner->dashboard);
    auto listing = pool->RunAtomAsync(&listing_term);
    auto list = co_await std::move(listing);
    if (!list) {
      HistoryFailed(list.error());
      continue;
    }
    auto surplus = SurplusVersions(ReadVersions(*list));
    if (surplus.empty()) continue;
    const reql::Term drop = DeleteHistoryTerm(surplus);
    auto dropping = pool->RunWriteAsync(&drop);
    if (auto dropped = co_await std::move(dropping); !dropped) HistoryFailed(dropped.error());
  }
}

}  // namespace

std::shared_ptr<rethinkStore> NewRethinkStore(const RethinkCfg& config,
                                              const Result<RethinkOptions>& options) {
  log::Info("Initializing rethink storage");
  if (!options)
    log::Critical("Failed to connect to rethink database %v", options.error().message());
  reql::PoolOptions pool_options;
  pool_options.addresses = options->addresses;
  pool_options.database = config.DatabaseName;
  pool_options.auth_key = options->auth_key;
  pool_options.timeouts = options->timeouts;
  auto pool = reql::Pool::Open(std::move(pool_options));
  if (!pool) log::Critical("Failed to connect to rethink database %v", pool.error().message());

  // What exists already is refused; that is the normal case on a restart.
  // Anything else (a cluster too small for the replicas asked for, a
  // server that did not answer in time) leaves the store without a table
  // or an index, which is worth a line.
  for (const reql::Term& step : SchemaTerms(config.DatabaseName, options->shape)) {
    auto done = (*pool)->RunAtom(step);
    if (!done && done.error().message().find("already exists") == std::string::npos) {
      log::Error("Failed to prepare the database: %v", done.error().message());
    }
  }

  // A row that exists already comes back as a duplicate-key error inside
  // the write result and stays as it is; only a query that could not run
  // at all is worth a line.
  if (auto row = (*pool)->RunWrite(InsertCounterRowTerm()); !row) {
    log::Error("Failed to insert master ids row %v", row.error().message());
  }
  metrics::Db().SampleConnectionsOf(std::weak_ptr<reql::Pool>(*pool));
  return std::make_shared<rethinkStore>(std::move(pool).value());
}

std::shared_ptr<Store> New(const Result<RethinkOptions>& options) {
  return NewRethinkStore(RethinkCfg{"plexora"}, options);
}

boost::asio::awaitable<Result<models::Dashboard>> rethinkStore::GetDashboard(
    const std::string& slug, int64_t accountId) {
  const reql::Term term = GetDashboardTerm(slug, accountId);
  auto running = session->RunOneAsync(&term);
  auto doc = co_await std::move(running);
  if (!doc) co_return doc.error();
  co_return ReadDashboard(*doc);
}

boost::asio::awaitable<Result<models::Dashboard>> rethinkStore::GetRenamedDashboard(
    const std::string& slug, int64_t accountId) {
  const reql::Term term = GetDashboardByOldSlugTerm(slug, accountId);
  auto running = session->RunOneAsync(&term);
  auto doc = co_await std::move(running);
  if (!doc) co_return doc.error();
  co_return ReadDashboard(*doc);
}

boost::asio::awaitable<Result<std::vector<models::SearchResult>>> rethinkStore::Query(
    const std::string& query, int64_t accountId) {
  const reql::Term term = SearchDashboardsTerm(query, accountId);
  auto running = session->RunAtomAsync(&term);
  auto docs = co_await std::move(running);
  if (!docs) co_return docs.error();
  std::vector<models::SearchResult> hits;
  hits.reserve(kSearchReserve);
  if (docs->is_array()) {
    for (const auto& doc : docs->get_array()) {
      auto hit = ReadHit(doc);
      if (!hit) co_return hit.error();
      hits.push_back(std::move(hit).value());
    }
  } else {
    auto hit = ReadHit(*docs);
    if (!hit) co_return hit.error();
    hits.push_back(std::move(hit).value());
  }
  co_return hits;
}

boost::asio::awaitable<Result<void>> rethinkStore::SaveDashboard(models::Dashboard& dash) {
  if (auto refused = RefuseEmptySlug(dash); !refused) co_return refused;
  const reql::Term term = SaveDashboardTerm(dash);
  auto running = session->RunWriteAsync(&term);
  auto w = co_await std::move(running);
  if (!w) co_return w.error();
  auto outcome = SaveOutcome(*w, dash);
  if (outcome) {
    auto keeping = KeepHistoryAsync(session.get(), &*w);
    co_await std::move(keeping);
  }
  co_return outcome;
}

boost::asio::awaitable<Result<std::vector<DashboardVersion>>> rethinkStore::History(
    const std::string& slug, int64_t accountId) {
  auto loading = GetDashboard(slug, accountId);
  Result<models::Dashboard> dash = co_await std::move(loading);
  if (!dash) co_return Error("Dashboard not found", ErrorCode::kNotFound);
  const reql::Term term = HistoryListTerm(accountId, dash->Id);
  auto listing = session->RunAtomAsync(&term);
  auto list = co_await std::move(listing);
  if (!list) co_return list.error();
  co_return ReadVersions(*list);
}

boost::asio::awaitable<Result<boost::json::object>> rethinkStore::Version(
    const std::string& slug, int64_t accountId, const std::string& version) {
  auto loading = GetDashboard(slug, accountId);
  Result<models::Dashboard> dash = co_await std::move(loading);
  if (!dash) co_return Error("Dashboard not found", ErrorCode::kNotFound);
  const reql::Term term = HistoryEntryTerm(version);
  auto reading = session->RunAtomAsync(&term);
  auto entry = co_await std::move(reading);
  if (!entry) co_return entry.error();
  // Another dashboard's version, or another account's, is no version here.
  if (!entry->is_object()) co_return Error("Version not found", ErrorCode::kNotFound);
  const boost::json::object& o = entry->get_object();
  const boost::json::value* of = o.if_contains("DashboardId");
  if (NumberField(o, "AccountId") != accountId || of == nullptr || !of->is_string() ||
      of->get_string() != dash->Id) {
    co_return Error("Version not found", ErrorCode::kNotFound);
  }
  const boost::json::value* doc = o.if_contains("Version");
  if (doc == nullptr || !doc->is_object())
    co_return Error("Version not found", ErrorCode::kNotFound);
  const boost::json::value* data = doc->get_object().if_contains("Data");
  if (data == nullptr || !data->is_object()) co_return boost::json::object{};
  co_return data->get_object();
}

boost::asio::awaitable<Result<models::UserAccount>> rethinkStore::GetUserAccountLogin(
    const std::string& emailOrName) {
  const reql::Term term = AccountByLoginTerm(emailOrName);
  auto running = session->RunOneAsync(&term);
  auto doc = co_await std::move(running);
  if (!doc) {
    if (doc.error().Is(ErrorCode::kNotFound)) co_return Error("Not found", ErrorCode::kNotFound);
    co_return doc.error();
  }
  auto account = ReadUserAccount(*doc);
  if (!account) co_return Error("Not found", ErrorCode::kNotFound);
  co_return account;
}

boost::asio::awaitable<Result<void>> rethinkStore::DeleteDashboard(const std::string& slug,
                                                                   int64_t accountId) {
  // By the key of the one a load shows: slugs are not unique, and a second
  // dashboard under the same address must not go with it.
  auto finding = GetDashboard(slug, accountId);
  auto dash = co_await std::move(finding);
  if (!dash) co_return dash.error();
  const reql::Term term = DeleteDashboardTerm(slug, accountId, dash->Id);
  auto running = session->RunWriteAsync(&term);
  auto w = co_await std::move(running);
  if (!w) co_return w.error();
  if (w->errors > 0) co_return Error(w->first_error);
  // Deleted by another request in between.
  if (w->deleted == 0) co_return Error(reql::kEmptyResult, ErrorCode::kNotFound);
  co_return Ok();
}

namespace {

// What a registration finds in a login's claim.
struct ClaimState {
  bool exists = false;
  std::optional<int64_t> account;  // its "AccountId"
  bool stale = false;              // without an account id, and older than any registration
};

double EpochSeconds(const boost::json::value* time) {
  if (time == nullptr) return 0;  // claims from before "ClaimedAt" count as old
  auto t = ReadTime(*time);
  return t ? static_cast<double>(t->unix_seconds) + t->nanos / 1e9 : 0;
}

Result<ClaimState> ReadClaim(reql::Pool& pool, std::string_view login,
                             std::chrono::milliseconds lease) {
  auto pair = pool.RunAtom(ReadClaimTerm(login));
  if (!pair) return pair.error();
  const boost::json::array* both = pair->if_array();
  if (both == nullptr || both->size() != 2) return Error("malformed answer to a claim read");
  ClaimState state;
  const boost::json::object* claim = (*both)[0].if_object();
  if (claim == nullptr) return state;
  state.exists = true;
  if (const boost::json::value* id = claim->if_contains("AccountId"); id && !id->is_null()) {
    auto n = reql::ToInt64(*id);
    if (!n) return Error("claim of the login holds an unreadable account id");
    state.account = *n;
  } else {
    double age = EpochSeconds(&(*both)[1]) - EpochSeconds(claim->if_contains("ClaimedAt"));
    state.stale = age * 1000 > static_cast<double>(lease.count());
  }
  return state;
}

// The account stored under `id`, if any.
Result<std::optional<models::UserAccount>> AccountById(reql::Pool& pool, int64_t id) {
  auto doc = pool.RunAtom(AccountByIdTerm(id));
  if (!doc) return doc.error();
  if (doc->is_null()) return std::optional<models::UserAccount>();
  auto account = ReadUserAccount(*doc);
  if (!account) return account.error();
  return std::optional<models::UserAccount>(std::move(account).value());
}

Error Taken() { return Error("account already exists", ErrorCode::kAlreadyExists); }

}  // namespace

Result<void> rethinkStore::SaveUserAccount(models::UserAccount& account) {
  const std::string& login = account.Login;
  // Accounts stored before logins were claimed have no claim; the login is
  // theirs all the same, and a claim now stands for the one found.
  {
    auto existing = session->Run(AccountByLoginTerm(login));
    if (!existing) return existing.error();
    auto doc = existing->One();
    if (doc.ok()) {
      if (auto owner = ReadUserAccount(*doc); owner.ok()) {
        (void)session->RunWrite(OwnedClaimTerm(login, owner->DatabaseId));
      }
      return Taken();
    }
    if (!doc.error().Is(ErrorCode::kNotFound)) return doc.error();
  }

  // A registration holds its claim for at most its two queries between the
  // claim and the account id's reservation, each within its deadlines; a
  // claim without an id older than that was abandoned.
  const reql::Timeouts& t = session->options().timeouts;
  const std::chrono::milliseconds lease = 2 * (t.connect + t.query);

  // The claim comes first: of two registrations of one login, the server's
  // primary-key check lets exactly one through, before any id is used up.
  // The claim then takes the account id before the account is stored, so a
  // registration cut off in between leaves the id behind, and the next one
  // stores the account under that same id: however many take over, the
  // primary key of the account lets only one of them store it.
  constexpr int kRounds = 4;  // a claim released under a registration's feet sends it round again
  for (int round = 0; round < kRounds; ++round) {
    auto claim = session->RunWrite(ClaimLoginTerm(login));
    if (!claim) return claim.error();
    const bool fresh = claim->inserted == 1;
    if (!fresh && claim->first_error.rfind(kDuplicateKey, 0) != 0) {
      return Error(claim->first_error.empty() ? "Failed to claim the login" : claim->first_error);
    }

    std::optional<int64_t> id;
    if (!fresh) {
      auto state = ReadClaim(*session, login, lease);
      if (!state) return state.error();
      if (!state->exists) continue;
      if (state->account) {
        auto holder = AccountById(*session, *state->account);
        if (!holder) return holder.error();
        if (*holder && (*holder)->Login == login) return Taken();
        if (*holder) {
          // The id went to another login's account (an id handed out twice
          // after the counter row was lost): the claim is worth nothing.
          (void)session->RunWrite(ReleaseClaimTerm(login, *state->account));
          continue;
        }
        id = state->account;
      } else if (!state->stale) {
        return Taken();  // another registration of this login is under way
      }
    }

    if (!id) {
      auto next = getNextAccountId();
      if (!next) {
        if (fresh) (void)session->RunWrite(ReleaseUnreservedClaimTerm(login));
        return next.error();
      }
      auto reserved = session->RunWrite(ReserveClaimTerm(login, *next));
      if (!reserved) return reserved.error();
      if (reserved->replaced == 1) {
        id = *next;
      } else {
        // Another registration reserved an id first; the account goes under
        // that one, and whichever stores it first has it.
        auto state = ReadClaim(*session, login, lease);
        if (!state) return state.error();
        if (!state->account) continue;
        id = state->account;
      }
    }

    account.DatabaseId = *id;
    auto inserted = session->RunWrite(InsertAccountTerm(account));
    if (!inserted) return inserted.error();
    if (inserted->inserted == 1) return Ok();
    auto holder = AccountById(*session, *id);
    if (holder.ok() && *holder && (*holder)->Login == login) {
      account.DatabaseId = 0;
      return Taken();
    }
    // The id is another login's: give the claim up, so the login stays free.
    (void)session->RunWrite(ReleaseClaimTerm(login, *id));
    return Error("Failed to insert acccount");
  }
  return Error("Failed to claim the login");
}

Result<int64_t> rethinkStore::getNextAccountId() {
  return CounterStep(*session, kMasterTable, reql::Term(kCounterRowKey), kAccountIdCounter,
                     "Failed to get new value after incrementing account id");
}

Result<int64_t> rethinkStore::getNextDashboardNumber(int64_t accountId) {
  return CounterStep(*session, kAccountsTable, reql::Term(accountId), kDashboardCounter,
                     "Failed to get next dashboard id, no new value after update");
}

Result<void> rethinkStore::Ping() {
  auto answer = session->RunAtom(reql::Term(1));
  if (!answer) return answer.error();
  if (!answer->is_int64() || answer->as_int64() != 1) {
    return Error("the database server answered 1 with something else", ErrorCode::kUnavailable);
  }
  return {};
}

namespace {

Error DataSourceNotFound() { return Error("Data source not found", ErrorCode::kNotFound); }

// Keys are the server's UUIDs; anything the server could not take as a
// primary key could never name one.
bool PlausibleKey(const std::string& id) { return !id.empty() && id.size() <= 127; }

}  // namespace

boost::asio::awaitable<Result<std::vector<models::DataSource>>> rethinkStore::ListDataSources(
    int64_t accountId) {
  const reql::Term term = DataSourcesOfAccountTerm(accountId);
  auto running = session->RunAtomAsync(&term);
  auto docs = co_await std::move(running);
  if (!docs) co_return docs.error();
  std::vector<models::DataSource> out;
  auto add = [&out](const boost::json::value& doc) -> Result<void> {
    auto source = ReadDataSource(doc);
    if (!source) return source.error();
    out.push_back(std::move(source).value());
    return Ok();
  };
  if (docs->is_array()) {
    for (const auto& doc : docs->get_array()) {
      if (auto read = add(doc); !read) co_return read.error();
    }
  } else if (!docs->is_null()) {
    if (auto read = add(*docs); !read) co_return read.error();
  }
  co_return out;
}

boost::asio::awaitable<Result<models::DataSource>> rethinkStore::GetDataSource(
    const std::string& id, int64_t accountId) {
  if (!PlausibleKey(id)) co_return DataSourceNotFound();
  const reql::Term term = DataSourceByIdTerm(id);
  auto running = session->RunAtomAsync(&term);
  auto doc = co_await std::move(running);
  if (!doc) co_return doc.error();
  if (doc->is_null()) co_return DataSourceNotFound();
  auto source = ReadDataSource(*doc);
  if (!source) co_return source.error();
  if (source->AccountId != accountId) co_return DataSourceNotFound();
  co_return source;
}

boost::asio::awaitable<Result<void>> rethinkStore::SaveDataSource(models::DataSource& source) {
  const reql::Term term = SaveDataSourceTerm(source);
  auto running = session->RunWriteAsync(&term);
  auto w = co_await std::move(running);
  if (!w) co_return w.error();
  if (w->errors > 0) {
    if (w->first_error.find(kOtherAccountsDataSource) != std::string::npos) {
      co_return DataSourceNotFound();
    }
    co_return Error(w->first_error);
  }
  if (!w->generated_keys.empty()) source.Id = w->generated_keys[0];
  co_return Ok();
}

boost::asio::awaitable<Result<void>> rethinkStore::DeleteDataSource(const std::string& id,
                                                                    int64_t accountId) {
  if (!PlausibleKey(id)) co_return DataSourceNotFound();
  const reql::Term term = DeleteDataSourceTerm(id, accountId);
  auto running = session->RunWriteAsync(&term);
  auto w = co_await std::move(running);
  if (!w) co_return w.error();
  if (w->errors > 0) co_return Error(w->first_error);
  if (w->deleted == 0) co_return DataSourceNotFound();
  co_return Ok();
}

}  // namespace plexora::stores
