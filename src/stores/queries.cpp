#include "stores/queries.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include "base/ascii.h"
#include "models/title_search.h"
#include "stores/documents.h"

namespace plexora::stores {

using reql::Term;

namespace {

// Variable ids of the functions below. Each function is the only one in its
// query, so the ids need only differ within one function.
constexpr int kRow = 1;
constexpr int kId = 1, kOld = 2, kNew = 3, kSlug = 4;
constexpr int kGram = 2;

// A row function returning the array of the row's `fields`.
Term IndexFunction(std::vector<std::string_view> fields) {
  std::vector<Term> values;
  for (auto f : fields) values.push_back(reql::Var(kRow).Bracket(f));
  // A single field is wrapped too: account 7 is indexed as [7], so a lookup by the bare number 7
  // would find nothing.
  return reql::Func({kRow}, reql::MakeArray(std::move(values)));
}

// Every dashboard under [AccountId, gram] for each of its title's grams;
// one stored before dashboards had grams under [AccountId, false] instead,
// so that a search still finds it until its next save.
Term TitleGramIndexFunction() {
  Term row = reql::Var(kRow);
  Term account = row.Bracket("AccountId");
  Term has_grams = Term::Make(reql::TermType::kHasFields, {row, kTitleGramsField});
  Term keyed = Term::Make(reql::TermType::kMap,
                          {row.Bracket(kTitleGramsField),
                           reql::Func({kGram}, reql::MakeArray({account, reql::Var(kGram)}))});
  return reql::Func(
      {kRow}, reql::Branch(has_grams, keyed, reql::MakeArray({reql::MakeArray({account, false})})));
}

}  // namespace

std::vector<Term> SchemaTerms(std::string_view database, const TableShape& shape) {
  Term db = reql::Db(database);
  auto create = [&](std::string_view table) {
    if (shape.replicas == 1 && shape.shards == 1) return db.TableCreate(table);
    return Term::Make(reql::TermType::kTableCreate, {db, table},
                      {{"shards", shape.shards}, {"replicas", shape.replicas}});
  };
  return {
      reql::DbCreate(database),
      create(kDashboardsTable),
      create(kAccountsTable),
      create(kMasterTable),
      create(kLoginsTable),
      create(kSessionsTable),
      create(kHistoryTable),
      create(kSharesTable),
      create(kDataSourcesTable),
      db.Table(kDashboardsTable).IndexCreate("AccountIdSlug", IndexFunction({"AccountId", "Slug"})),
      db.Table(kDashboardsTable).IndexCreate("AccountId", IndexFunction({"AccountId"})),
      Term::Make(reql::TermType::kIndexCreate,
                 {db.Table(kDashboardsTable), kTitleGramIndex, TitleGramIndexFunction()},
                 {{"multi", true}}),
      db.Table(kAccountsTable).IndexCreate("AccountLogin", IndexFunction({"Login"})),
      db.Table(kHistoryTable)
          .IndexCreate(kAccountDashboardIndex, IndexFunction({"AccountId", "DashboardId"})),
      db.Table(kSharesTable)
          .IndexCreate(kAccountDashboardIndex, IndexFunction({"AccountId", "DashboardId"})),
      db.Table(kDataSourcesTable).IndexCreate("AccountId", IndexFunction({"AccountId"})),
      // Indexes are built in the background; a lookup that comes first fails.
      db.Table(kDashboardsTable).IndexWait(),
      db.Table(kAccountsTable).IndexWait(),
      db.Table(kHistoryTable).IndexWait(),
      db.Table(kSharesTable).IndexWait(),
      db.Table(kDataSourcesTable).IndexWait(),
  };
}

Term InsertCounterRowTerm() {
  // Starting from 0, the first increment hands out id 1.
  return reql::Table(kMasterTable)
      .Insert(reql::MakeObject({{"id", kCounterRowKey}, {std::string(kAccountIdCounter), 0}}));
}

namespace {

// A conflict function that lets a document replace the stored one of the
// same key only when both belong to one account; the stored document then
// becomes `replacement` (the new document unless given).
Term SameAccountOrFail(std::string_view refusal, const Term& replacement = reql::Var(kNew)) {
  Term same_account = reql::Var(kOld).Bracket("AccountId").Eq(reql::Var(kNew).Bracket("AccountId"));
  return reql::Func({kId, kOld, kNew},
                    reql::Branch(same_account, replacement, reql::ErrorTerm(refusal)));
}

// Inside the save's conflict function: the replaced document's slug put in
// front of the slugs it had before, without the new slug and the empty one,
// at most kMaxOldSlugs. A document from before renames were kept has no
// list; one that never had a slug adds nothing.
Term OldSlugsAfterSave() {
  using reql::TermType;
  Term slug_before = Term::Make(TermType::kDefault, {reql::Var(kOld).Bracket("Slug"), ""});
  Term earlier =
      Term::Make(TermType::kDefault, {reql::Var(kOld).Bracket("OldSlugs"), reql::MakeArray({})});
  Term keep = reql::Func(
      {kSlug},
      Term::Make(TermType::kAnd,
                 {Term::Make(TermType::kNe, {reql::Var(kSlug), reql::Var(kNew).Bracket("Slug")}),
                  Term::Make(TermType::kNe, {reql::Var(kSlug), ""})}));
  return Term::Make(TermType::kLimit, {reql::MakeArray({slug_before}).Add(earlier).Filter(keep),
                                       models::kMaxOldSlugs});
}

}  // namespace

Term SaveDashboardTerm(const models::Dashboard& dash) {
  Term renamed =
      Term::Make(reql::TermType::kMerge,
                 {reql::Var(kNew), reql::MakeObject({{"OldSlugs", OldSlugsAfterSave()}})});
  std::vector<Term> grams;
  for (auto& g : models::TitleGrams(dash.Title)) grams.emplace_back(std::move(g));
  Term document = Term::Make(
      reql::TermType::kMerge,
      {DashboardDocument(dash),
       reql::MakeObject({{std::string(kTitleGramsField), reql::MakeArray(std::move(grams))}})});
  // The replaced document comes back, for the history.
  return reql::Table(kDashboardsTable)
      .Insert(document, {{"conflict", SameAccountOrFail(kOtherAccountsDashboard, renamed)},
                         {"return_changes", true}});
}

Term InsertHistoryTerm(const boost::json::object& old_doc, int64_t replaced_at_ms) {
  auto field = [&](std::string_view key) -> Term {
    const boost::json::value* v = old_doc.if_contains(key);
    return v == nullptr ? Term(nullptr) : Term::Datum(*v);
  };
  return reql::Table(kHistoryTable)
      .Insert(reql::MakeObject({{"DashboardId", field("id")},
                                {"AccountId", field("AccountId")},
                                {"ReplacedAt", replaced_at_ms},
                                {"Title", field("Title")},
                                {"Version", Term::Datum(boost::json::value(old_doc))}}));
}

Term HistoryListTerm(int64_t accountId, std::string_view dashboard_id) {
  Term entries = reql::Table(kHistoryTable)
                     .GetAll(reql::MakeArray({accountId, dashboard_id}), kAccountDashboardIndex);
  return Term::Make(reql::TermType::kPluck, {entries, "id", "ReplacedAt", "Title"});
}

Term HistoryEntryTerm(std::string_view version) { return reql::Table(kHistoryTable).Get(version); }

Term DeleteHistoryTerm(const std::vector<std::string>& versions) {
  std::vector<Term> args{reql::Table(kHistoryTable)};
  for (const auto& v : versions) args.emplace_back(std::string_view(v));
  return Term::Make(reql::TermType::kGetAll, std::move(args)).Delete();
}

Term GetDashboardTerm(std::string_view slug, int64_t accountId) {
  // The key order must match the index, account first and then slug. Several documents can come
  // back, since the index does not make slugs unique.
  return reql::Table(kDashboardsTable).GetAll(reql::MakeArray({accountId, slug}), "AccountIdSlug");
}

Term GetDashboardByOldSlugTerm(std::string_view slug, int64_t accountId) {
  Term old_slugs = Term::Make(reql::TermType::kDefault,
                              {reql::Var(kRow).Bracket("OldSlugs"), reql::MakeArray({})});
  Term had_it = Term::Make(reql::TermType::kContains, {old_slugs, slug});
  return Term::Make(reql::TermType::kLimit, {reql::Table(kDashboardsTable)
                                                 .GetAll(reql::MakeArray({accountId}), "AccountId")
                                                 .Filter(reql::Func({kRow}, had_it)),
                                             1});
}

Term DeleteDashboardTerm(std::string_view slug, int64_t accountId, std::string_view id) {
  return GetDashboardTerm(slug, accountId)
      .Filter(reql::Func({kRow}, reql::Var(kRow).Bracket("id").Eq(id)))
      .Delete();
}

Term SearchDashboardsTerm(std::string_view query, int64_t accountId) {
  // A text of a gram or more reads only the dashboards filed under one of
  // its grams (and those not filed yet); a shorter one reads the account's
  // all. The filter comes first, so the server reads the title alone of each
  // candidate; only the two fields a hit is made of travel on.
  Term candidates;
  if (auto gram = models::SearchGram(query)) {
    candidates = Term::Make(reql::TermType::kGetAll,
                            {reql::Table(kDashboardsTable), reql::MakeArray({accountId, *gram}),
                             reql::MakeArray({accountId, false})},
                            {{"index", kTitleGramIndex}});
  } else {
    candidates = reql::Table(kDashboardsTable).GetAll(reql::MakeArray({accountId}), "AccountId");
  }
  Term hits = candidates.Filter(
      reql::Func({kRow}, reql::Var(kRow).Bracket("Title").Match(TitlePattern(query))));
  return Term::Make(reql::TermType::kPluck, {hits, "Slug", "Title"});
}

std::string TitlePattern(std::string_view query) {
  // Quoting turns a.b into a\.b, so the dot matches only a dot. An empty query leaves just the
  // flag, which matches every title.
  return "(?i)" + RE2::QuoteMeta(re2::StringPiece(query.data(), query.size()));
}

Term IncrementCounterTerm(std::string_view table, const Term& key, std::string_view field) {
  Term change = reql::MakeObject({{std::string(field), reql::Var(kRow).Bracket(field).Add(1)}});
  // For a missing document the update reports no change, which CounterStep turns into an error.
  return reql::Table(table).Get(key).Update(reql::Func({kRow}, change), {{"return_changes", true}});
}

Term InsertAccountTerm(const models::UserAccount& account) {
  return reql::Table(kAccountsTable).Insert(UserAccountDocument(account));
}

Term AccountByLoginTerm(std::string_view login) {
  return reql::Table(kAccountsTable).GetAll(reql::MakeArray({login}), "AccountLogin");
}

std::string LoginClaimKey(std::string_view login) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The bytes are hashed as given, so "Ann" and "ann" are separate claims.
  EVP_Digest(login.data(), login.size(), digest, &len, EVP_sha256(), nullptr);
  return HexLower(digest, len);
}

Term ClaimLoginTerm(std::string_view login) {
  return reql::Table(kLoginsTable)
      .Insert(reql::MakeObject({{"id", LoginClaimKey(login)},
                                {"Login", login},
                                {"ClaimedAt", Term::Make(reql::TermType::kNow, {})}}));
}

Term OwnedClaimTerm(std::string_view login, int64_t accountId) {
  return reql::Table(kLoginsTable)
      .Insert(reql::MakeObject({{"id", LoginClaimKey(login)},
                                {"Login", login},
                                {"ClaimedAt", Term::Make(reql::TermType::kNow, {})},
                                {"AccountId", accountId}}));
}

Term ReadClaimTerm(std::string_view login) {
  // Both values come from one query and the server's clock, so a claim's age does not depend on
  // this machine's time.
  return reql::MakeArray(
      {reql::Table(kLoginsTable).Get(LoginClaimKey(login)), Term::Make(reql::TermType::kNow, {})});
}

namespace {

Term HasAccountId(const Term& claim) {
  return Term::Make(reql::TermType::kHasFields, {claim, "AccountId"});
}

// Replaces the claim by nothing (deletes it) where `gone` holds for it.
Term ReleaseWhere(std::string_view login, const Term& gone) {
  Term claim = reql::Var(kRow);
  // Replace also runs on a missing claim, as null; that case is tested first because `gone` reads
  // fields. `gone` must refer to the row as kRow, the variable bound here.
  Term keep_or_drop = reql::Branch(claim.Eq(nullptr), nullptr, reql::Branch(gone, nullptr, claim));
  return Term::Make(reql::TermType::kReplace, {reql::Table(kLoginsTable).Get(LoginClaimKey(login)),
                                               reql::Func({kRow}, keep_or_drop)});
}

}  // namespace

Term ReserveClaimTerm(std::string_view login, int64_t accountId) {
  Term claim = reql::Var(kRow);
  // An empty object changes nothing, so a replaced count of 1 tells the caller that its own id was
  // stored.
  Term change = reql::Branch(HasAccountId(claim), reql::MakeObject({}),
                             reql::MakeObject({{"AccountId", accountId}}));
  return reql::Table(kLoginsTable)
      .Get(LoginClaimKey(login))
      .Update(reql::Func({kRow}, change), {{"return_changes", true}});
}

Term ReleaseUnreservedClaimTerm(std::string_view login) {
  return ReleaseWhere(login, Term::Make(reql::TermType::kNot, {HasAccountId(reql::Var(kRow))}));
}

Term ReleaseClaimTerm(std::string_view login, int64_t accountId) {
  Term claim = reql::Var(kRow);
  // The field is tested before it is read, since reading a missing one is an error. With accountId
  // 7, a claim holding 9 or no id stays.
  return ReleaseWhere(
      login, reql::Branch(HasAccountId(claim), claim.Bracket("AccountId").Eq(accountId), false));
}

Term AccountByIdTerm(int64_t accountId) { return reql::Table(kAccountsTable).Get(accountId); }

Term SaveDataSourceTerm(const models::DataSource& source) {
  return reql::Table(kDataSourcesTable)
      .Insert(DataSourceDocument(source),
              {{"conflict", SameAccountOrFail(kOtherAccountsDataSource)}});
}

Term DataSourceByIdTerm(std::string_view id) { return reql::Table(kDataSourcesTable).Get(id); }

Term DataSourcesOfAccountTerm(int64_t accountId) {
  return reql::Table(kDataSourcesTable).GetAll(reql::MakeArray({accountId}), "AccountId");
}

Term DeleteDataSourceTerm(std::string_view id, int64_t accountId) {
  Term row = reql::Var(kRow);
  Term keep_or_drop = reql::Branch(
      row.Eq(nullptr), nullptr, reql::Branch(row.Bracket("AccountId").Eq(accountId), nullptr, row));
  return Term::Make(reql::TermType::kReplace,
                    {reql::Table(kDataSourcesTable).Get(id), reql::Func({kRow}, keep_or_drop)});
}

}  // namespace plexora::stores
