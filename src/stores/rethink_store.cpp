#include "stores/rethink_store.h"

#include <cstdlib>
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

std::string Setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

Result<reql::PoolOptions> OptionsFromEnvironment(std::string database) {
  auto address = reql::ParseAddress(Setting("PLEXORA_DB_ADDRESS", "localhost:28015"));
  if (!address) return address.error();
  reql::PoolOptions o;
  o.address = std::move(address).value();
  o.database = std::move(database);
  o.auth_key = Setting("PLEXORA_DB_AUTH_KEY", "");
  return o;
}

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

}  // namespace

std::shared_ptr<rethinkStore> NewRethinkStore(const RethinkCfg& config) {
  log::Info("Initializing rethink storage");
  auto options = OptionsFromEnvironment(config.DatabaseName);
  if (!options)
    log::Critical("Failed to connect to rethink database %v", options.error().message());
  auto pool = reql::Pool::Open(std::move(options).value());
  if (!pool) log::Critical("Failed to connect to rethink database %v", pool.error().message());

  // What exists already is refused; that is the normal case on a restart,
  // so the answers are not looked at.
  for (const reql::Term& step : SchemaTerms(config.DatabaseName)) (void)(*pool)->RunAtom(step);

  // A row that exists already comes back as a duplicate-key error inside
  // the write result and stays as it is; only a query that could not run
  // at all is worth a line.
  if (auto row = (*pool)->RunWrite(InsertCounterRowTerm()); !row) {
    log::Error("Failed to insert master ids row %v", row.error().message());
  }
  metrics::Db().SampleConnectionsOf(std::weak_ptr<reql::Pool>(*pool));
  return std::make_shared<rethinkStore>(std::move(pool).value());
}

std::shared_ptr<Store> New() { return NewRethinkStore(RethinkCfg{"plexora"}); }

Result<models::Dashboard> rethinkStore::GetDashboard(const std::string& slug, int64_t accountId) {
  auto cursor = session->Run(GetDashboardTerm(slug, accountId));
  if (!cursor) return cursor.error();
  auto doc = cursor->One();
  if (!doc) return doc.error();
  return ReadDashboard(*doc);
}

Result<std::vector<models::SearchResult>> rethinkStore::Query(const std::string& query,
                                                              int64_t accountId) {
  auto cursor = session->Run(SearchDashboardsTerm(query, accountId));
  if (!cursor) return cursor.error();
  std::vector<models::SearchResult> hits;
  hits.reserve(kSearchReserve);
  for (; cursor->Valid(); cursor->Next()) {
    auto dash = ReadDashboard(cursor->value());
    if (!dash) return dash.error();
    hits.push_back(models::SearchResult{std::move(dash->Slug), std::move(dash->Title), {}});
  }
  // A list cut short by a failure would pass for the whole answer.
  if (!cursor->status().ok()) return cursor->status().error();
  return hits;
}

Result<void> rethinkStore::SaveDashboard(models::Dashboard& dash) {
  auto w = session->RunWrite(SaveDashboardTerm(dash));
  if (!w) return w.error();
  log::Info("Inserted: %v, Errors: %v, Updated: %v", w->inserted, w->errors, w->replaced);
  log::Info("First error: " + w->first_error);
  // The conflict function refuses another account's key; that, like any
  // error the write counts, means the dashboard was not stored.
  if (w->errors > 0) return Error(w->first_error);
  if (!w->generated_keys.empty()) dash.Id = w->generated_keys[0];
  return Ok();
}

Result<models::UserAccount> rethinkStore::GetUserAccountLogin(const std::string& emailOrName) {
  auto cursor = session->Run(AccountByLoginTerm(emailOrName));
  if (!cursor) return cursor.error();
  auto doc = cursor->One();
  if (!doc) return Error("Not found", ErrorCode::kNotFound);
  auto account = ReadUserAccount(*doc);
  if (!account) return Error("Not found", ErrorCode::kNotFound);
  return account;
}

Result<void> rethinkStore::SaveUserAccount(models::UserAccount& account) {
  const std::string& login = account.Login;
  // The claim comes first: of two registrations of one login, the server's
  // primary-key check lets exactly one through, before any id is used up.
  auto claim = session->RunWrite(ClaimLoginTerm(login));
  if (!claim) return claim.error();
  if (claim->inserted != 1) {
    if (claim->first_error.rfind(kDuplicateKey, 0) == 0) {
      return Error("account already exists", ErrorCode::kAlreadyExists);
    }
    return Error(claim->first_error.empty() ? "Failed to claim the login" : claim->first_error);
  }
  auto release = [&] { (void)session->RunWrite(ReleaseLoginTerm(login)); };

  // Accounts stored before logins were claimed have no claim; the login is
  // theirs all the same, and the claim now stands for the one found.
  auto existing = session->Run(AccountByLoginTerm(login));
  if (!existing) {
    release();
    return existing.error();
  }
  if (auto doc = existing->One(); doc.ok()) {
    auto owner = ReadUserAccount(*doc);
    if (owner.ok()) (void)session->RunWrite(SetClaimOwnerTerm(login, owner->DatabaseId));
    return Error("account already exists", ErrorCode::kAlreadyExists);
  } else if (!doc.error().Is(ErrorCode::kNotFound)) {
    release();
    return doc.error();
  }

  auto id = getNextAccountId();
  if (!id) {
    release();
    return id.error();
  }
  account.DatabaseId = *id;
  auto inserted = session->RunWrite(InsertAccountTerm(account));
  if (!inserted || inserted->inserted == 0) {
    release();
    if (!inserted) return inserted.error();
    return Error("Failed to insert acccount");
  }
  // A claim without an owner marks a registration that never finished.
  (void)session->RunWrite(SetClaimOwnerTerm(login, account.DatabaseId));
  return Ok();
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

}  // namespace plexora::stores
