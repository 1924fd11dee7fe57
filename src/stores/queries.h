// The queries the RethinkDB store sends, as terms, so that each one can be
// checked against the JSON a driver of the server's own makes. The queries
// name only their table; the connection's default database (the global
// optarg "db") supplies the rest. The schema is the exception: it is made in
// the configured database by name.
//
// Thread safety: pure functions.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/dashboard.h"
#include "models/data_source.h"
#include "models/user_account.h"
#include "reql/term.h"

namespace plexora::stores {

inline constexpr std::string_view kDashboardsTable = "dashboards";
inline constexpr std::string_view kAccountsTable = "accounts";
inline constexpr std::string_view kMasterTable = "master";
// One document per login that an account holds, so that the server's
// primary-key check turns away a second account with the same login.
inline constexpr std::string_view kLoginsTable = "logins";
// One document per data source, keyed by the server, looked up by account.
inline constexpr std::string_view kDataSourcesTable = "datasources";

// A dashboard's folded title grams (models/title_search.h), written beside
// its fields on every save, and the multi index that files it under them.
inline constexpr std::string_view kTitleGramsField = "TitleGrams";
inline constexpr std::string_view kTitleGramIndex = "AccountIdTitleGram";
// The latest cookie stamp of each account that a logout ended.
inline constexpr std::string_view kSessionsTable = "sessions";
// The versions that saves replaced, the last kHistoryKept of each dashboard.
inline constexpr std::string_view kHistoryTable = "dashboard_history";
inline constexpr size_t kHistoryKept = 50;
// Read-only links to a dashboard, each kept under the hash of its token.
inline constexpr std::string_view kSharesTable = "shares";
// The index of the last two: [AccountId, DashboardId].
inline constexpr std::string_view kAccountDashboardIndex = "AccountIdDashboardId";

inline constexpr std::string_view kCounterRowKey = "ids";
inline constexpr std::string_view kAccountIdCounter = "NextAccountId";
inline constexpr std::string_view kDashboardCounter = "NextDashboardId";

// How the tables the start creates are spread over a cluster. The default
// shape creates them with no options; existing tables keep theirs.
struct TableShape {
  int replicas = 1;
  int shards = 1;
};

// The start of the store, in order: the database, the tables, the indexes
// (each a row function returning an array), and a wait until the indexes
// are ready to serve. Each may be refused because it exists already.
std::vector<reql::Term> SchemaTerms(std::string_view database, const TableShape& shape = {});
// {"id": "ids", "NextAccountId": 0} into "master", refused when the row is
// there already.
reql::Term InsertCounterRowTerm();

// Inserts the dashboard; on a key that exists, replaces the stored document
// only when it belongs to the same account, and otherwise fails that
// document with an error in the write result. A replace keeps the stored
// document's slug in "OldSlugs" when the slug changes.
reql::Term SaveDashboardTerm(const models::Dashboard& dash);
// The message of that error.
inline constexpr std::string_view kOtherAccountsDashboard =
    "The dashboard's key belongs to a dashboard of another account";
reql::Term GetDashboardTerm(std::string_view slug, int64_t accountId);
// The account's dashboard that had `slug` before a rename (at most one).
reql::Term GetDashboardByOldSlugTerm(std::string_view slug, int64_t accountId);
// The version a save replaced (the write's "old_val"), kept in the history
// as {"DashboardId", "AccountId", "ReplacedAt": Unix ms, "Title", "Version":
// the whole old document}.
reql::Term InsertHistoryTerm(const boost::json::object& old_doc, int64_t replaced_at_ms);
// The history of one dashboard as {"id", "ReplacedAt", "Title"} alone.
reql::Term HistoryListTerm(int64_t accountId, std::string_view dashboard_id);
reql::Term HistoryEntryTerm(std::string_view version);
// Deletes the history entries keyed `versions`.
reql::Term DeleteHistoryTerm(const std::vector<std::string>& versions);
// The account's dashboards whose titles match, as {"Slug", "Title"} alone.
reql::Term SearchDashboardsTerm(std::string_view query, int64_t accountId);
// Deletes the document keyed `id` only where it is the account's under that
// slug.
reql::Term DeleteDashboardTerm(std::string_view slug, int64_t accountId, std::string_view id);
// The server-side pattern for a search text: the text literally, in any
// letter case, anywhere in the title.
std::string TitlePattern(std::string_view query);

// Adds 1 to `field` of the document `key` in `table` in one atomic update,
// and asks for the changed document back.
reql::Term IncrementCounterTerm(std::string_view table, const reql::Term& key,
                                std::string_view field);

reql::Term InsertAccountTerm(const models::UserAccount& account);
reql::Term AccountByLoginTerm(std::string_view login);

// The key of a login's claim: the SHA-256 of the login in hex. A login may
// be longer than the server allows a primary key (127 bytes); its digest
// never is.
//
// A claim is {"id": key, "Login": login, "ClaimedAt": the server's time} and
// gains "AccountId" (the id the account is stored under) once the
// registration has one. A claim whose "AccountId" has no account, or one
// without "AccountId" that is older than any registration can take, was left
// by a registration that never finished.
std::string LoginClaimKey(std::string_view login);
reql::Term ClaimLoginTerm(std::string_view login);
// The claim of an account stored before logins were claimed.
reql::Term OwnedClaimTerm(std::string_view login, int64_t accountId);
// The claim (null when there is none) and the server's time, as an array.
reql::Term ReadClaimTerm(std::string_view login);
// Sets "AccountId" to `accountId` unless the claim has one; returns changes.
reql::Term ReserveClaimTerm(std::string_view login, int64_t accountId);
// Deletes the claim only while it has no "AccountId".
reql::Term ReleaseUnreservedClaimTerm(std::string_view login);
// Deletes the claim only while its "AccountId" is `accountId`.
reql::Term ReleaseClaimTerm(std::string_view login, int64_t accountId);
reql::Term AccountByIdTerm(int64_t accountId);

// Inserts the data source, or replaces the stored one with its key when it
// belongs to the same account (the same conflict rule as a dashboard's).
reql::Term SaveDataSourceTerm(const models::DataSource& source);
inline constexpr std::string_view kOtherAccountsDataSource =
    "The data source's key belongs to a data source of another account";
reql::Term DataSourceByIdTerm(std::string_view id);
reql::Term DataSourcesOfAccountTerm(int64_t accountId);
// Deletes the document keyed `id` only while it is the account's.
reql::Term DeleteDataSourceTerm(std::string_view id, int64_t accountId);

}  // namespace plexora::stores
