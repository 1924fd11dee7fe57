// The RethinkDB store against a live document server: the start of the
// store, accounts and their counter, dashboards and search. One server runs
// for the suite; each test works in a database of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "fixtures/await_on.h"
#include "fixtures/process.h"
#include "fixtures/store_options.h"
#include "reql/mock_peer.h"
#include "reql/pool.h"
#include "stores/queries.h"
#include "stores/rethink_store.h"

namespace plexora::stores {

// Reaches the store's private counter operations.
class RethinkStoreTestPeer {
 public:
  // These calls go straight to the counters, without the claim and insert steps that
  // SaveUserAccount adds around them.
  static Result<int64_t> NextAccountId(rethinkStore& s) { return s.getNextAccountId(); }
  static Result<int64_t> NextDashboardNumber(rethinkStore& s, int64_t id) {
    return s.getNextDashboardNumber(id);
  }
};

namespace {

namespace bj = boost::json;
using plexora::testing::AwaitOn;
using reql::Term;

// Ends a capture of standard output and answers what was written. Google
// Test writes its failure messages to standard output too, so when the test
// has failed by then they are printed after all, with the log lines around
// them, rather than lost with the capture.
std::string EndCapture() {
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  if (::testing::Test::HasFailure()) std::cout << out << std::flush;
  return out;
}

// The start's queries block, on a connection of the pool's blocking side,
// which stays idle there (and counted) while the awaited calls never take
// it; closed, the counts are the awaited calls' own.
void CloseTheStartsConnection(rethinkStore& store) {
  store.session->CloseIdle(reql::Pool::Clock::now() + store.session->options().idle_timeout);
}

// The store's awaitable operations run to their end, one at a time, on a
// context of the calling thread (which keeps their idle connections). The
// arguments are the wrapper's own, alive until the operation is done.
class Awaited {
 public:
  explicit Awaited(Store* store) : store_(store) {}
  Result<models::Dashboard> GetDashboard(std::string slug, int64_t account) {
    return AwaitOn(ctx_, store_->GetDashboard(slug, account));
  }
  Result<models::Dashboard> GetRenamedDashboard(std::string slug, int64_t account) {
    return AwaitOn(ctx_, store_->GetRenamedDashboard(slug, account));
  }
  Result<models::UserAccount> GetUserAccountLogin(std::string login) {
    return AwaitOn(ctx_, store_->GetUserAccountLogin(login));
  }
  Result<std::vector<models::SearchResult>> Query(std::string text, int64_t account) {
    return AwaitOn(ctx_, store_->Query(text, account));
  }
  Result<void> SaveDashboard(models::Dashboard& dash) {
    return AwaitOn(ctx_, store_->SaveDashboard(dash));
  }
  Result<void> DeleteDashboard(std::string slug, int64_t account) {
    return AwaitOn(ctx_, store_->DeleteDashboard(slug, account));
  }

 private:
  boost::asio::io_context ctx_{1};
  Store* store_;
};

class StoreLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = plexora::testing::DocServerProcess::Start().release();
    ASSERT_NE(server_, nullptr) << "the document server did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name keeps databases apart on the shared server, for example
    // t_ReadsStayWithinTheAccount. Counters therefore start at 0 in every test, whatever ran
    // before.
    db_ = std::string("t_") + info->name();
    reql::PoolOptions o;
    o.addresses = {reql::Address{"127.0.0.1", static_cast<uint16_t>(server_->port())}};
    o.database = db_;
    auto pool = reql::Pool::Open(o);
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    // The database need not exist at this point; StartStore creates it. Queries through raw_ that
    // touch its tables have to come after that.
    raw_ = *pool;
  }

  // Starts a store on this test's database; `log` receives what it logged.
  std::shared_ptr<rethinkStore> StartStore(std::string* log = nullptr) {
    ::testing::internal::CaptureStdout();
    auto store =
        NewRethinkStore(RethinkCfg{db_}, plexora::testing::StoreOptionsFor(server_->port()));
    std::string out = EndCapture();
    if (log != nullptr) *log = out;
    return store;
  }

  // Runs `fn` with standard output captured; returns what was logged.
  template <class Fn>
  std::string Logged(Fn fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return EndCapture();
  }

  // A failed read is recorded as a test failure and gives an empty array, so a caller that expects
  // no rows cannot pass by accident. The rows come in no order to rely on.
  bj::array Rows(std::string_view table) {
    auto rows = raw_->RunAtom(reql::Table(table));
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.ok() && rows->is_array() ? rows->get_array() : bj::array{};
  }

  bj::value Row(std::string_view table, const Term& key) {
    auto row = raw_->RunAtom(reql::Table(table).Get(key));
    EXPECT_TRUE(row.ok()) << row.error().message();
    // After a failed read the caller gets a JSON null, so callers test is_object() before they use
    // at(), which throws on anything but an object.
    return row.ok() ? *row : bj::value();
  }

  int64_t Counter() {
    bj::value row = Row(kMasterTable, "ids");
    // -1 stands for a missing row; the counter itself starts at 0 and goes up.
    return row.is_object() ? reql::ToInt64(row.at("NextAccountId")).value() : -1;
  }

  // DatabaseId stays 0, which later shows whether a save assigned an id, and CreatedOn keeps the
  // zero time. The password is a fixed text that must come back unchanged.
  static models::UserAccount Account(const std::string& email) {
    models::UserAccount a;
    a.UserName = a.Login = a.Email = email;
    a.Password = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g";
    return a;
  }

  // Id stays empty, so saving the result adds a document unless the test sets a key first. Only
  // spaces are replaced in the slug: "Ops Board" becomes "Ops-Board", with its capitals kept.
  static models::Dashboard Dash(int64_t account, const std::string& title) {
    models::Dashboard d;
    d.AccountId = account;
    d.Title = title;
    d.Slug = title;  // any text serves as a slug here
    std::replace(d.Slug.begin(), d.Slug.end(), ' ', '-');
    d.LastModifiedByUserId = std::to_string(account);
    // The fraction of almost a second is there to be lost. A read gives back 1699956930 exactly,
    // neither keeping the fraction nor rounding up to 1699956931.
    d.CreatedDate = d.LastModifiedByDate = models::Time::FromUnix(1699956930, 999'000'000);
    // A nested array, a number and a non-ASCII string make the round trip through the server worth
    // comparing.
    d.Data = bj::object{{"title", title}, {"rows", bj::array{1, bj::object{{"x", "ü"}}}}};
    return d;
  }

  static std::vector<std::string> Titles(const std::vector<models::SearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.Title);
    // The sort is by bytes, so expected lists must be written that way: "CPU (prod)" before "Café
    // Stats", since 'P' is below 'a', and "cpu usage" after both.
    std::sort(out.begin(), out.end());
    return out;
  }

  static plexora::testing::DocServerProcess* server_;
  std::string db_;
  std::shared_ptr<reql::Pool> raw_;
};

plexora::testing::DocServerProcess* StoreLiveTest::server_ = nullptr;

// An error gives an empty list, which then fails the comparison with the expected names. Nothing
// is sorted here, so those comparisons also depend on the order the server lists them in.
std::vector<std::string> Names(const Result<bj::value>& list) {
  std::vector<std::string> out;
  if (!list.ok() || !list->is_array()) return out;
  for (const auto& v : list->get_array()) out.emplace_back(v.as_string());
  return out;
}

TEST_F(StoreLiveTest, StartPreparesAFreshDatabaseAndARestartKeepsTheCounter) {
  std::string log;
  auto store = StartStore(&log);
  EXPECT_NE(log.find("] [INFO] Initializing rethink storage\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("EROR"), std::string::npos) << log;

  auto dbs = Names(raw_->RunAtom(Term::Make(reql::TermType::kDbList, {})));
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), db_), dbs.end());
  EXPECT_EQ(Names(raw_->RunAtom(Term::Make(reql::TermType::kTableList, {reql::Db(db_)}))),
            (std::vector<std::string>{"accounts", "dashboard_history", "dashboards", "datasources",
                                      "logins", "master", "sessions", "shares"}));
  EXPECT_EQ(
      Names(raw_->RunAtom(Term::Make(reql::TermType::kIndexList, {reql::Table("dashboards")}))),
      (std::vector<std::string>{"AccountId", "AccountIdSlug", "AccountIdTitleGram"}));
  EXPECT_EQ(Names(raw_->RunAtom(Term::Make(reql::TermType::kIndexList, {reql::Table("accounts")}))),
            (std::vector<std::string>{"AccountLogin"}));
  EXPECT_EQ(
      Names(raw_->RunAtom(Term::Make(reql::TermType::kIndexList, {reql::Table("datasources")}))),
      (std::vector<std::string>{"AccountId"}));
  EXPECT_EQ(json::Serialize(Row(kMasterTable, "ids")), R"({"NextAccountId":0,"id":"ids"})");

  auto first = Account("first@example.com");
  ASSERT_TRUE(store->SaveUserAccount(first).ok());
  EXPECT_EQ(first.DatabaseId, 1);

  // Every creation is refused now, silently; the counter row stays.
  auto again = StartStore(&log);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("Initializing rethink storage"), std::string::npos) << log;
  EXPECT_EQ(Counter(), 1);
  auto second = Account("second@example.com");
  ASSERT_TRUE(again->SaveUserAccount(second).ok());
  EXPECT_EQ(second.DatabaseId, 2);
}

TEST(StoreStart, AnUnreachableServerEndsTheProcessWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a fresh process; the environment
  // carries the parent's choice of file and port over to it.
  const char* kOut = "PLEXORA_TEST_START_STDOUT";
  const char* kPort = "PLEXORA_TEST_START_PORT";
  if (std::getenv(kOut) == nullptr) {
    std::string out = plexora::testing::MakeTempDir("plexora-store-start") + "/stdout";
    ::setenv(kOut, out.c_str(), 1);
    // Nothing listens on a port that was free a moment ago.
    ::setenv(kPort, std::to_string(plexora::testing::FreePort()).c_str(), 1);
  }
  const std::string out = std::getenv(kOut);
  const int port = std::atoi(std::getenv(kPort));
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EXIT(
      {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        NewRethinkStore(RethinkCfg{"plexora"}, plexora::testing::StoreOptionsFor(port));
        std::_Exit(0);  // not reached
      },
      ::testing::ExitedWithCode(2), "");
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("] [INFO] Initializing rethink storage\n"), std::string::npos);
  EXPECT_NE(text.str().find("] [CRIT] Failed to connect to rethink database connect to " + address),
            std::string::npos)
      << text.str();
  ::unsetenv(kOut);
  ::unsetenv(kPort);
}

TEST_F(StoreLiveTest, AccountsGetIdsFromTheCounterAndAreFoundByTheirExactLogin) {
  auto store = StartStore();
  Awaited awaited(store.get());
  auto ann = Account("Ann@Example.com");
  ASSERT_TRUE(store->SaveUserAccount(ann).ok());
  EXPECT_EQ(ann.DatabaseId, 1);
  auto bob = Account("bob@example.com");
  ASSERT_TRUE(store->SaveUserAccount(bob).ok());
  EXPECT_EQ(bob.DatabaseId, 2);
  EXPECT_EQ(Counter(), 2);

  bj::value stored = Row(kAccountsTable, 1);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.at("Login"), "Ann@Example.com");
  EXPECT_EQ(stored.at("GrantedAccess"), bj::array{});
  EXPECT_EQ(stored.at("CreatedOn").at("$reql_type$"), "TIME");
  EXPECT_EQ(stored.at("CreatedOn").at("epoch_time").to_number<double>(), -62135596800.0);

  auto found = awaited.GetUserAccountLogin("Ann@Example.com");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->DatabaseId, 1);
  EXPECT_EQ(found->Email, "Ann@Example.com");
  EXPECT_EQ(found->Password, ann.Password);
  EXPECT_TRUE(found->CreatedOn.IsZero());
  EXPECT_TRUE(found->GrantedAccess.empty());

  for (const char* other : {"ann@example.com", "ANN@EXAMPLE.COM", "nobody@example.com", ""}) {
    auto missing = awaited.GetUserAccountLogin(other);
    ASSERT_FALSE(missing.ok()) << other;
    EXPECT_EQ(missing.error().message(), "Not found") << other;
    EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound) << other;
  }
}

TEST_F(StoreLiveTest, ATakenLoginIsRefusedWithoutUsingUpAnId) {
  auto store = StartStore();
  Awaited awaited(store.get());
  auto first = Account("a@example.com");
  ASSERT_TRUE(store->SaveUserAccount(first).ok());
  auto again = Account("a@example.com");
  Result<void> r = store->SaveUserAccount(again);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kAlreadyExists);
  EXPECT_EQ(r.error().message(), "account already exists");
  EXPECT_EQ(again.DatabaseId, 0);
  EXPECT_EQ(Counter(), 1);
  EXPECT_EQ(Rows(kAccountsTable).size(), 1u);

  // An account stored before logins were claimed holds its login too.
  auto legacy = Account("legacy@example.com");
  legacy.DatabaseId = 50;
  auto stored = raw_->RunWrite(InsertAccountTerm(legacy));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  ASSERT_EQ(stored->inserted, 1);
  auto copy = Account("legacy@example.com");
  r = store->SaveUserAccount(copy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kAlreadyExists);
  EXPECT_EQ(Counter(), 1);
  EXPECT_EQ(Rows(kAccountsTable).size(), 2u);
  auto found = awaited.GetUserAccountLogin("legacy@example.com");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->DatabaseId, 50);

  // A different case is a different login.
  auto upper = Account("A@example.com");
  ASSERT_TRUE(store->SaveUserAccount(upper).ok());
  EXPECT_EQ(upper.DatabaseId, 2);
}

TEST_F(StoreLiveTest, RacingRegistrationsOfOneLoginMakeExactlyOneAccount) {
  auto store = StartStore();
  constexpr int kThreads = 8;
  // `other` collects errors that are neither success nor a taken login. Without it a lost
  // registration could only be seen as a wrong sum.
  std::atomic<int> ok{0}, taken{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto a = Account("race@example.com");
      // Each thread saves an account object of its own through the shared store. The expression
      // below selects one of the three atomics and increments that one.
      Result<void> r = store->SaveUserAccount(a);
      (r.ok() ? ok : r.error().Is(ErrorCode::kAlreadyExists) ? taken : other)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(taken.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(Rows(kAccountsTable).size(), 1u);
  // The losers must be turned away before they draw an id: one account, one step of the counter.
  EXPECT_EQ(Counter(), 1);
}

// What a registration cut off part-way leaves behind: a claim with the
// account id it had reserved but no account, or a claim without an id. The
// next registration of that login takes it over; only a claim of a
// registration that may still be running turns it away.
TEST_F(StoreLiveTest, AClaimLeftWithoutItsAccountIsTakenOver) {
  auto store = StartStore();
  Awaited awaited(store.get());
  const std::string login = "cut@example.com";
  const Term now = Term::Make(reql::TermType::kNow, {});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Term>> extra;  // beside "id" and "Login"
    bool taken_over;
    int64_t id;       // the new account's, when taken over
    int64_t counter;  // afterwards
  };
  const Case cases[] = {
      {"cut after the id was reserved", {{"ClaimedAt", now}, {"AccountId", 7}}, true, 7, 0},
      {"cut before, long ago", {{"ClaimedAt", reql::EpochTime(1000)}}, true, 1, 1},
      {"left by a version without claim times", {}, true, 2, 2},
      {"a registration under way", {{"ClaimedAt", now}}, false, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(raw_->RunWrite(reql::Table(kAccountsTable).Delete()).ok());
    ASSERT_TRUE(raw_->RunWrite(reql::Table(kLoginsTable).Delete()).ok());
    std::vector<std::pair<std::string, Term>> fields = {{"id", LoginClaimKey(login)},
                                                        {"Login", login}};
    fields.insert(fields.end(), c.extra.begin(), c.extra.end());
    auto left = raw_->RunWrite(reql::Table(kLoginsTable).Insert(reql::MakeObject(fields)));
    ASSERT_TRUE(left.ok() && left->inserted == 1);

    auto a = Account(login);
    Result<void> r = store->SaveUserAccount(a);
    EXPECT_EQ(Counter(), c.counter);
    if (!c.taken_over) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), ErrorCode::kAlreadyExists);
      EXPECT_TRUE(Rows(kAccountsTable).empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(a.DatabaseId, c.id);
    auto found = awaited.GetUserAccountLogin(login);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->DatabaseId, c.id);
    bj::value claim = Row(kLoginsTable, LoginClaimKey(login));
    ASSERT_TRUE(claim.is_object());
    EXPECT_EQ(reql::ToInt64(claim.at("AccountId")).value(), c.id);
    // Now the login is taken for good.
    auto again = Account(login);
    r = store->SaveUserAccount(again);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::kAlreadyExists);
    EXPECT_EQ(Rows(kAccountsTable).size(), 1u);
  }
}

TEST_F(StoreLiveTest, RacingTakeoversOfAnAbandonedClaimMakeExactlyOneAccount) {
  auto store = StartStore();
  const std::string login = "contested@example.com";
  // The first claim already holds id 9, so contenders can meet on the same id at the insert. The
  // second has none, so they also compete to reserve one. Both date from 1970 and count as
  // abandoned.
  const std::vector<std::pair<std::string, Term>> left_behind[] = {
      {{"AccountId", 9}, {"ClaimedAt", reql::EpochTime(1000)}},
      {{"ClaimedAt", reql::EpochTime(1000)}},
  };
  for (const auto& extra : left_behind) {
    ASSERT_TRUE(raw_->RunWrite(reql::Table(kAccountsTable).Delete()).ok());
    ASSERT_TRUE(raw_->RunWrite(reql::Table(kLoginsTable).Delete()).ok());
    std::vector<std::pair<std::string, Term>> fields = {{"id", LoginClaimKey(login)},
                                                        {"Login", login}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    ASSERT_TRUE(raw_->RunWrite(reql::Table(kLoginsTable).Insert(reql::MakeObject(fields))).ok());

    constexpr int kThreads = 8;
    std::atomic<int> ok{0}, taken{0};
    // Each thread writes only the element with its own index, and the vector does not grow, so no
    // lock is needed. The texts are read after the joins.
    std::vector<std::string> others(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto a = Account(login);
        // Different passwords make the contenders' documents differ, so a second write to the same
        // id would not look like a repetition of the first.
        a.Password = "hash-" + std::to_string(i);
        Result<void> r = store->SaveUserAccount(a);
        if (r.ok()) {
          ++ok;
        } else if (r.error().Is(ErrorCode::kAlreadyExists)) {
          ++taken;
        } else {
          others[i] = r.error().message();
        }
      });
    }
    for (auto& t : threads) t.join();
    // Comparing with the empty string puts the text of an unexpected error into the test's output.
    for (const auto& o : others) EXPECT_EQ(o, "");
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(taken.load(), kThreads - 1);
    bj::array accounts = Rows(kAccountsTable);
    ASSERT_EQ(accounts.size(), 1u);
    bj::value claim = Row(kLoginsTable, LoginClaimKey(login));
    ASSERT_TRUE(claim.is_object());
    // Which thread wins is open, but the claim must name the account that exists; otherwise the
    // login would point to an id without a document.
    EXPECT_EQ(claim.at("AccountId"), accounts[0].at("id"));
  }
}

TEST_F(StoreLiveTest, RegistrationsAtOnceGetDistinctIds) {
  auto store = StartStore();
  constexpr int kThreads = 8;
  std::vector<int64_t> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto a = Account("user" + std::to_string(i) + "@example.com");
      // A failed save leaves 0 in its place, which the comparison with the set of 1 to 8 then
      // shows.
      if (store->SaveUserAccount(a).ok()) ids[i] = a.DatabaseId;
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> distinct(ids.begin(), ids.end());
  // The set proves more than distinct ids: eight registrations took exactly 1 to 8, with no number
  // skipped.
  EXPECT_EQ(distinct, (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Counter(), kThreads);
}

TEST_F(StoreLiveTest, AMissingCounterRowFailsRegistrationAndWritesNothing) {
  auto store = StartStore();
  auto first = Account("one@example.com");
  ASSERT_TRUE(store->SaveUserAccount(first).ok());
  // Without the row the increment has nothing to update and returns no new value, which is the
  // failure under test.
  auto removed = raw_->RunWrite(reql::Table(kMasterTable).Get("ids").Delete());
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  ASSERT_EQ(removed->deleted, 1);

  auto next = Account("two@example.com");
  Result<void> r = store->SaveUserAccount(next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to get new value after incrementing account id");
  EXPECT_EQ(next.DatabaseId, 0);
  EXPECT_EQ(Rows(kAccountsTable).size(), 1u);
  // The row that remains is the claim of the first account. Had the other one stayed, the login
  // could have been held back from a later try.
  EXPECT_EQ(Rows(kLoginsTable).size(), 1u);  // the failed registration's claim is gone

  // A restart makes the row again at 0; id 1 is then refused as a duplicate
  // and used up, and the login stays free.
  store = StartStore();
  EXPECT_EQ(Counter(), 0);
  r = store->SaveUserAccount(next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to insert acccount");
  // The refused insert does not give its number back. Counter 0 became 1, id 1 belongs to the
  // first account, and the retry draws 2.
  EXPECT_EQ(Counter(), 1);
  auto retry = Account("two@example.com");
  ASSERT_TRUE(store->SaveUserAccount(retry).ok());
  EXPECT_EQ(retry.DatabaseId, 2);
}

TEST_F(StoreLiveTest, DashboardCounterAdvancesOneAccount) {
  auto store = StartStore();
  auto a = Account("c@example.com");
  ASSERT_TRUE(store->SaveUserAccount(a).ok());
  auto n = RethinkStoreTestPeer::NextDashboardNumber(*store, a.DatabaseId);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The first number is 1, and the account's own row keeps it as NextDashboardId.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(reql::ToInt64(Row(kAccountsTable, a.DatabaseId).at("NextDashboardId")).value(), 1);
  // The update merges the counter into the row; the other fields must survive it.
  EXPECT_EQ(Row(kAccountsTable, a.DatabaseId).at("Login"), "c@example.com");
  // No account has id 999, so nothing changes, and the missing new value is reported as an error
  // instead of a number.
  auto none = RethinkStoreTestPeer::NextDashboardNumber(*store, 999);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "Failed to get next dashboard id, no new value after update");
  auto id = RethinkStoreTestPeer::NextAccountId(*store);
  ASSERT_TRUE(id.ok());
  // The account counter went to 1 with the registration above, and the dashboard numbers drawn
  // since did not touch it.
  EXPECT_EQ(*id, 2);
}

TEST_F(StoreLiveTest, SavingWithoutAnIdAddsADocumentEachTime) {
  auto store = StartStore();
  Awaited awaited(store.get());
  auto one = Dash(1, "Ops Board");
  auto two = Dash(1, "Ops Board");
  std::string log = Logged([&] {
    ASSERT_TRUE(awaited.SaveDashboard(one).ok());
    ASSERT_TRUE(awaited.SaveDashboard(two).ok());
  });
  EXPECT_NE(log.find("] [INFO] Inserted: 1, Errors: 0, Updated: 0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("First error:"), std::string::npos) << "nothing to say, no line:\n" << log;
  EXPECT_FALSE(one.Id.empty());
  EXPECT_FALSE(two.Id.empty());
  EXPECT_NE(one.Id, two.Id);
  bj::array rows = Rows(kDashboardsTable);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.at("Slug"), "Ops-Board");
    EXPECT_EQ(row.at("Tags"), bj::array{});
    EXPECT_TRUE(row.at("id") == bj::value(one.Id) || row.at("id") == bj::value(two.Id));
  }

  auto got = awaited.GetDashboard("Ops-Board", 1);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->Id == one.Id || got->Id == two.Id);
  EXPECT_EQ(got->AccountId, 1);
  EXPECT_EQ(got->CreatedDate, models::Time::FromUnix(1699956930));
  // Objects come back with their keys in byte order, as RethinkDB keeps them.
  EXPECT_EQ(json::Serialize(got->Data), R"({"rows":[1,{"x":"ü"}],"title":"Ops Board"})");
}

TEST_F(StoreLiveTest, SavingWithAnIdReplacesOnlyTheAccountsOwnDocument) {
  auto store = StartStore();
  Awaited awaited(store.get());
  auto mine = Dash(1, "Mine");
  ASSERT_TRUE(awaited.SaveDashboard(mine).ok());
  const std::string key = mine.Id;

  auto edit = Dash(1, "Mine Renamed");
  edit.Id = key;
  edit.CreatedDate = edit.LastModifiedByDate = models::Time::FromUnix(1700000000);
  std::string log = Logged([&] { ASSERT_TRUE(awaited.SaveDashboard(edit).ok()); });
  EXPECT_NE(log.find("Inserted: 0, Errors: 0, Updated: 1"), std::string::npos) << log;
  EXPECT_EQ(edit.Id, key);
  EXPECT_EQ(Rows(kDashboardsTable).size(), 1u);
  bj::value row = Row(kDashboardsTable, key);
  EXPECT_EQ(row.at("Title"), "Mine Renamed");
  EXPECT_EQ(row.at("CreatedDate").at("epoch_time").to_number<double>(), 1700000000.0);

  auto theirs = Dash(2, "Taken Over");
  theirs.Id = key;
  Result<void> r;
  log = Logged([&] { r = awaited.SaveDashboard(theirs); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kOtherAccountsDashboard);
  EXPECT_NE(log.find("Inserted: 0, Errors: 1, Updated: 0"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("First error: ") + std::string(kOtherAccountsDashboard)),
            std::string::npos)
      << log;
  EXPECT_EQ(json::Serialize(Row(kDashboardsTable, key)), json::Serialize(row));
}

TEST_F(StoreLiveTest, ReadsStayWithinTheAccount) {
  auto store = StartStore();
  Awaited awaited(store.get());
  auto mine = Dash(1, "Shared Name");
  ASSERT_TRUE(awaited.SaveDashboard(mine).ok());
  auto got = awaited.GetDashboard("Shared-Name", 2);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), ErrorCode::kNotFound);
  EXPECT_TRUE(awaited.GetDashboard("Shared-Name", 1).ok());
  EXPECT_FALSE(awaited.GetDashboard("shared-name", 1).ok());
}

TEST_F(StoreLiveTest, DeleteTakesOneDashboardOfTheAccountAtATime) {
  auto store = StartStore();
  Awaited awaited(store.get());
  // Two of account 1 share the slug; account 2 has one of its own.
  for (int64_t account : {1, 1, 2}) {
    auto d = Dash(account, "Doomed");
    ASSERT_TRUE(awaited.SaveDashboard(d).ok());
  }
  auto theirs = awaited.GetDashboard("Doomed", 2);
  ASSERT_TRUE(theirs.ok());

  ASSERT_TRUE(awaited.DeleteDashboard("Doomed", 1).ok());
  EXPECT_EQ(Rows(kDashboardsTable).size(), 2u) << "only one of the two went";
  ASSERT_TRUE(awaited.DeleteDashboard("Doomed", 1).ok());
  Result<void> none = awaited.DeleteDashboard("Doomed", 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(awaited.DeleteDashboard("Doomed", 3).error().code(), ErrorCode::kNotFound);

  auto rows = Rows(kDashboardsTable);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("id").as_string(), theirs->Id);
  EXPECT_TRUE(awaited.GetDashboard("Doomed", 2).ok());
}

TEST_F(StoreLiveTest, SearchMatchesTheTextLiterallyInAnyCase) {
  auto store = StartStore();
  Awaited awaited(store.get());
  for (const char* title : {"CPU (prod)", "cpu usage", "Memory", "a.b.c", "axbxc", "Café Stats"}) {
    auto d = Dash(1, title);
    ASSERT_TRUE(awaited.SaveDashboard(d).ok());
  }
  auto elsewhere = Dash(2, "CPU elsewhere");
  ASSERT_TRUE(awaited.SaveDashboard(elsewhere).ok());

  struct Case {
    const char* query;
    std::vector<std::string> titles;
  } cases[] = {
      {"", {"CPU (prod)", "Café Stats", "Memory", "a.b.c", "axbxc", "cpu usage"}},
      {"cpu", {"CPU (prod)", "cpu usage"}},
      {"(PROD)", {"CPU (prod)"}},
      {"a.b", {"a.b.c"}},
      {"CAFÉ", {"Café Stats"}},
      {".*", {}},
      {"[", {}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) {
    auto hits = awaited.Query(c.query, 1);
    ASSERT_TRUE(hits.ok()) << c.query << ": " << hits.error().message();
    EXPECT_EQ(Titles(*hits), c.titles) << c.query;
    for (const auto& h : *hits) {
      EXPECT_EQ(h.Slug, "");
      EXPECT_EQ(h.Id, Dash(1, h.Title).Slug);
    }
  }
  auto none = awaited.Query("", 3);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreLiveTest, SearchByGramsFindsWhatTheWholeTitleMatchFinds) {
  auto store = StartStore();
  Awaited awaited(store.get());
  // Letters that fold in more than pairs (the Kelvin sign, long s, final
  // sigma), a title renamed after its first save, and one stored before
  // dashboards had grams.
  std::vector<std::string> titles = {
      "Kelvin \u212A scale", "\u017Ftrange Sums", "ΣΊΣΥΦΟΣ σίσυφος", "Board 0042", "Board 1042",
      "board 0420",          "CPU (prod)",        "Café Stats",      "ab",         "x"};
  for (const auto& t : titles) {
    auto d = Dash(1, t);
    ASSERT_TRUE(awaited.SaveDashboard(d).ok()) << t;
  }
  auto renamed = Dash(1, "Old Name");
  ASSERT_TRUE(awaited.SaveDashboard(renamed).ok());
  renamed.Title = "Fresh Title";
  ASSERT_TRUE(awaited.SaveDashboard(renamed).ok());
  titles.push_back("Fresh Title");
  auto legacy = raw_->RunWrite(
      reql::Table(kDashboardsTable)
          .Insert(Term::Datum(
              bj::object{{"AccountId", 1}, {"Slug", "legacy-sums"}, {"Title", "Legacy SUMS"}})));
  ASSERT_TRUE(legacy.ok() && legacy->inserted == 1);
  titles.push_back("Legacy SUMS");

  // Every piece of every title in several letter cases, and texts found
  // nowhere; the whole-title match of each text is what a search must find.
  std::vector<std::string> queries = {"KELVIN K", "kelvin k",   "STRANGE", "sums",     "ςίσυφος",
                                      "σίσυφοσ",  "board 0042", "042",     "OLD NAME", "fresh",
                                      "é st",     "É ST",       "(prod",   "nope",     "zzz",
                                      "ab",       "a"};
  for (const auto& t : titles) {
    for (size_t at = 0; at + 3 <= t.size(); at += 2) queries.push_back(t.substr(at, 3));
  }
  for (const auto& q : queries) {
    RE2 re(TitlePattern(q));
    if (!re.ok()) continue;  // a piece cut inside a letter
    std::vector<std::string> want;
    for (const auto& t : titles) {
      if (RE2::PartialMatch(t, re)) want.push_back(t);
    }
    std::sort(want.begin(), want.end());
    auto hits = awaited.Query(q, 1);
    ASSERT_TRUE(hits.ok()) << q << ": " << hits.error().message();
    EXPECT_EQ(Titles(*hits), want) << q;
  }
}

TEST_F(StoreLiveTest, ADashboardWithTheEmptySlugIsNotStored) {
  auto store = StartStore();
  Awaited awaited(store.get());
  auto dash = Dash(1, "売上");
  dash.Slug.clear();
  Result<void> r = awaited.SaveDashboard(dash);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kInvalid);
  EXPECT_TRUE(Rows(kDashboardsTable).empty());
}

TEST_F(StoreLiveTest, SearchReadsOnlyTheSlugAndTheTitle) {
  auto store = StartStore();
  Awaited awaited(store.get());
  // Beside a slug and a title: a large body, and fields that no record
  // could be read from. A search never looks at them.
  bj::array rows;
  for (int i = 0; i < 2000; ++i) rows.push_back(bj::object{{"text", std::string(200, 'x')}});
  auto stored = raw_->RunWrite(reql::Table(kDashboardsTable)
                                   .Insert(Term::Datum(bj::object{{"AccountId", 4},
                                                                  {"Slug", "big-one"},
                                                                  {"Title", "Big One"},
                                                                  {"Tags", 5},
                                                                  {"CreatedDate", "yesterday"},
                                                                  {"Data", rows}})));
  ASSERT_TRUE(stored.ok() && stored->inserted == 1);
  auto hits = awaited.Query("big", 4);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Id, "big-one");
  EXPECT_EQ((*hits)[0].Title, "Big One");
  EXPECT_EQ((*hits)[0].Slug, "");
}

TEST_F(StoreLiveTest, LoginsLoadsSavesSearchesAndDeletesAnswerAwaited) {
  auto store = StartStore();
  boost::asio::io_context ctx{1};
  auto account = Account("async@example.com");
  ASSERT_TRUE(store->SaveUserAccount(account).ok());
  const std::string login = "async@example.com", missing = "nobody@example.com";
  auto found = AwaitOn(ctx, store->GetUserAccountLogin(login));
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->DatabaseId, account.DatabaseId);
  EXPECT_EQ(found->Password, account.Password);
  auto none = AwaitOn(ctx, store->GetUserAccountLogin(missing));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(none.error().message(), "Not found");

  auto one = Dash(account.DatabaseId, "Ops Board");
  auto two = Dash(account.DatabaseId, "Sales");
  ASSERT_TRUE(AwaitOn(ctx, store->SaveDashboard(one)).ok());
  ASSERT_TRUE(AwaitOn(ctx, store->SaveDashboard(two)).ok());
  EXPECT_FALSE(one.Id.empty());
  auto empty = Dash(account.DatabaseId, "売上");
  empty.Slug.clear();
  auto refused = AwaitOn(ctx, store->SaveDashboard(empty));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::kInvalid);

  const std::string slug = "Ops-Board", other_slug = "nothing";
  auto loaded = AwaitOn(ctx, store->GetDashboard(slug, account.DatabaseId));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Id, one.Id);
  EXPECT_EQ(json::Serialize(loaded->Data), R"({"rows":[1,{"x":"ü"}],"title":"Ops Board"})");
  auto absent = AwaitOn(ctx, store->GetDashboard(other_slug, account.DatabaseId));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), reql::kEmptyResult);
  auto elsewhere = AwaitOn(ctx, store->GetDashboard(slug, account.DatabaseId + 1));
  EXPECT_FALSE(elsewhere.ok());

  const std::string all = "", some = "OPS";
  for (const std::string* text : {&all, &some}) {
    auto hits = AwaitOn(ctx, store->Query(*text, account.DatabaseId));
    ASSERT_TRUE(hits.ok()) << hits.error().message();
    const std::vector<std::string> want = text == &all
                                              ? std::vector<std::string>{"Ops Board", "Sales"}
                                              : std::vector<std::string>{"Ops Board"};
    EXPECT_EQ(Titles(*hits), want);
  }
  auto nothing = AwaitOn(ctx, store->Query(all, account.DatabaseId + 1));
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());

  const std::string sales = "Sales";
  ASSERT_TRUE(AwaitOn(ctx, store->DeleteDashboard(sales, account.DatabaseId)).ok());
  auto gone = AwaitOn(ctx, store->DeleteDashboard(sales, account.DatabaseId));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), ErrorCode::kNotFound);
  EXPECT_FALSE(AwaitOn(ctx, store->GetDashboard(sales, account.DatabaseId)).ok());
}

// A rename keeps the address a dashboard had: the list of old slugs grows
// newest first, stays bounded and never holds the slug the dashboard has
// now; the renamed lookup finds it by any of them, within the account.
TEST_F(StoreLiveTest, ARenamedDashboardIsFoundByItsOldSlugs) {
  auto store = StartStore();
  Awaited awaited(store.get());
  auto first = Dash(1, "Name 0");
  ASSERT_TRUE(awaited.SaveDashboard(first).ok());
  const std::string key = first.Id;
  auto rename = [&](const std::string& title) {
    auto d = Dash(1, title);
    d.Id = key;
    ASSERT_TRUE(awaited.SaveDashboard(d).ok());
  };
  auto stored_old_slugs = [&] {
    std::vector<std::string> out;
    bj::value row = Row(kDashboardsTable, key);
    for (const auto& v : row.at("OldSlugs").as_array()) out.emplace_back(v.as_string());
    return out;
  };

  rename("Name 0");  // saved again unchanged: nothing to keep
  EXPECT_EQ(stored_old_slugs(), std::vector<std::string>{});
  for (int i = 1; i <= models::kMaxOldSlugs + 2; ++i) rename("Name " + std::to_string(i));
  std::vector<std::string> want;
  for (int i = models::kMaxOldSlugs + 1; i >= 2; --i) want.push_back("Name-" + std::to_string(i));
  EXPECT_EQ(stored_old_slugs(), want) << "newest first, the oldest two dropped";

  const std::string old_slug = "Name-5", current = "Name-12";
  auto got = awaited.GetRenamedDashboard(old_slug, 1);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Id, key);
  EXPECT_EQ(got->Slug, current);
  EXPECT_EQ(awaited.GetDashboard(old_slug, 1).error().code(), ErrorCode::kNotFound)
      << "a load takes the slug it has now only";
  const std::string dropped = "Name-1";
  EXPECT_EQ(awaited.GetRenamedDashboard(dropped, 1).error().code(), ErrorCode::kNotFound);
  EXPECT_FALSE(awaited.GetRenamedDashboard(old_slug, 2).ok()) << "another account";
  EXPECT_FALSE(awaited.GetRenamedDashboard(current, 1).ok()) << "the slug it has now is not old";

  // Back to an old name: it leaves the list, which keeps the one it had.
  rename("Name 5");
  want.erase(std::find(want.begin(), want.end(), old_slug));
  want.insert(want.begin(), current);
  EXPECT_EQ(stored_old_slugs(), want);

  EXPECT_EQ(awaited.GetDashboard(old_slug, 1)->Id, key);
}

// Documents stored before renames were kept have no "OldSlugs": they load,
// and their first rename starts the list.
TEST_F(StoreLiveTest, ADocumentWithoutOldSlugsLoadsAndStartsTheListOnARename) {
  auto store = StartStore();
  Awaited awaited(store.get());
  auto legacy = Dash(1, "Legacy");
  legacy.Id = "legacy-key";
  ASSERT_TRUE(awaited.SaveDashboard(legacy).ok());
  auto stripped = raw_->RunWrite(Term::Make(
      reql::TermType::kReplace,
      {reql::Table(kDashboardsTable).Get("legacy-key"),
       reql::Func({1}, Term::Make(reql::TermType::kWithout, {reql::Var(1), "OldSlugs"}))}));
  ASSERT_TRUE(stripped.ok() && stripped->replaced == 1);
  ASSERT_FALSE(Row(kDashboardsTable, "legacy-key").as_object().contains("OldSlugs"));
  auto got = awaited.GetDashboard("Legacy", 1);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->OldSlugs.empty());

  auto renamed = Dash(1, "Renamed");
  renamed.Id = "legacy-key";
  ASSERT_TRUE(awaited.SaveDashboard(renamed).ok());
  EXPECT_EQ(json::Serialize(Row(kDashboardsTable, "legacy-key").at("OldSlugs")), R"(["Legacy"])");
  EXPECT_EQ(awaited.GetRenamedDashboard("Legacy", 1)->Id, "legacy-key");
}

TEST_F(StoreLiveTest, DataSourcesStayWithinTheirAccount) {
  auto store = StartStore();
  boost::asio::io_context ctx{1};
  models::DataSource mine;
  mine.AccountId = 41;
  mine.Name = "Metrics";
  mine.Kind = "prometheus";
  mine.Url = "http://prom.example:9090";
  mine.Credential = {"basic", "", "reader", "s3cret"};
  ASSERT_TRUE(AwaitOn(ctx, store->SaveDataSource(mine)).ok());
  ASSERT_FALSE(mine.Id.empty());

  auto loaded = AwaitOn(ctx, store->GetDataSource(mine.Id, 41));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Name, "Metrics");
  EXPECT_EQ(loaded->Url, mine.Url);
  EXPECT_EQ(loaded->Credential.Type, "basic");
  EXPECT_EQ(loaded->Credential.User, "reader");
  EXPECT_EQ(loaded->Credential.Password, "s3cret");

  // Another account sees nothing, cannot overwrite the key, cannot delete.
  const std::string unknown = "no-such-key", too_long(200, 'k');
  for (const std::string* id : {static_cast<const std::string*>(&mine.Id), &unknown, &too_long}) {
    auto other = AwaitOn(ctx, store->GetDataSource(*id, 42));
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().code(), ErrorCode::kNotFound) << *id;
    auto dropped = AwaitOn(ctx, store->DeleteDataSource(*id, 42));
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().code(), ErrorCode::kNotFound) << *id;
  }
  models::DataSource intruder = mine;
  intruder.AccountId = 42;
  intruder.Url = "http://evil.example";
  auto taken = AwaitOn(ctx, store->SaveDataSource(intruder));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(AwaitOn(ctx, store->GetDataSource(mine.Id, 41))->Url, mine.Url);

  auto listed = AwaitOn(ctx, store->ListDataSources(41));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(AwaitOn(ctx, store->ListDataSources(42))->empty());

  mine.Name = "Renamed";
  ASSERT_TRUE(AwaitOn(ctx, store->SaveDataSource(mine)).ok());
  EXPECT_EQ(AwaitOn(ctx, store->GetDataSource(mine.Id, 41))->Name, "Renamed");
  ASSERT_TRUE(AwaitOn(ctx, store->DeleteDataSource(mine.Id, 41)).ok());
  EXPECT_EQ(AwaitOn(ctx, store->GetDataSource(mine.Id, 41)).error().code(), ErrorCode::kNotFound);
}

// Every save keeps the version it replaced, the last 50 of each
// dashboard, newest first; the versions are the account's alone; a save
// that changes nothing and a new dashboard keep nothing.
TEST_F(StoreLiveTest, EverySaveKeepsTheVersionItReplacedUpToFifty) {
  auto store = StartStore();
  Awaited awaited(store.get());
  boost::asio::io_context ctx;
  auto save = [&](int n) {
    auto d = Dash(1, "Kept");
    d.Id = "kept";
    d.Data = bj::object{{"title", "Kept"}, {"n", n}};
    (void)Logged([&] { ASSERT_TRUE(AwaitOn(ctx, store->SaveDashboard(d)).ok()); });
  };
  save(0);
  const std::string slug = "Kept";  // Dash() takes the title as the slug
  EXPECT_TRUE(AwaitOn(ctx, store->History(slug, 1))->empty()) << "a new dashboard replaced none";
  save(0);
  EXPECT_TRUE(AwaitOn(ctx, store->History(slug, 1))->empty()) << "an unchanged save replaced none";

  for (int n = 1; n <= 54; ++n) save(n);
  auto versions = AwaitOn(ctx, store->History(slug, 1));
  ASSERT_TRUE(versions.ok()) << versions.error().message();
  ASSERT_EQ(versions->size(), kHistoryKept);
  EXPECT_EQ(Rows(kHistoryTable).size(), kHistoryKept) << "the oldest are dropped, not just hidden";
  for (size_t i = 1; i < versions->size(); ++i) {
    EXPECT_GE((*versions)[i - 1].ReplacedAtMs, (*versions)[i].ReplacedAtMs);
  }
  // Newest first: the version the last save replaced held n = 53; the
  // oldest kept, n = 4.
  auto newest = AwaitOn(ctx, store->Version(slug, 1, versions->front().Version));
  ASSERT_TRUE(newest.ok()) << newest.error().message();
  EXPECT_EQ(newest->at("n"), 53);
  auto oldest = AwaitOn(ctx, store->Version(slug, 1, versions->back().Version));
  ASSERT_TRUE(oldest.ok());
  EXPECT_EQ(oldest->at("n"), 4);
  EXPECT_EQ(versions->front().Title, "Kept");

  // Another account sees neither the list nor a version.
  EXPECT_TRUE(AwaitOn(ctx, store->History(slug, 2)).error().Is(ErrorCode::kNotFound));
  auto other = Dash(2, "Kept");
  ASSERT_TRUE(awaited.SaveDashboard(other).ok());
  EXPECT_TRUE(AwaitOn(ctx, store->Version(slug, 2, versions->front().Version))
                  .error()
                  .Is(ErrorCode::kNotFound));
  // One more save: the oldest goes again.
  auto d = Dash(1, "Kept");
  d.Id = "kept";
  d.Data = bj::object{{"title", "Kept"}, {"n", 99}};
  (void)Logged([&] { ASSERT_TRUE(awaited.SaveDashboard(d).ok()); });
  auto after = AwaitOn(ctx, store->History(slug, 1));
  EXPECT_EQ(after->size(), kHistoryKept);
  EXPECT_EQ(AwaitOn(ctx, store->Version(slug, 1, after->front().Version))->at("n"), 54);
}

TEST_F(StoreLiveTest, ThePoolReusesIdleConnectionsAndReplacesBrokenOnes) {
  auto store = StartStore();
  Awaited awaited(store.get());
  CloseTheStartsConnection(*store);
  const size_t before = store->session->stats().opened;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(awaited.Query("", 1).ok());
  EXPECT_EQ(store->session->stats().opened, before + 1);
  EXPECT_EQ(store->session->stats().idle, 1u);

  ASSERT_TRUE(server_->Restart());
  auto hits = awaited.Query("", 1);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  EXPECT_EQ(store->session->stats().opened, before + 2);
  EXPECT_EQ(store->session->stats().open, 1u);
}

// The state letter of `pid` in /proc/<pid>/stat ('T' when stopped), '?'
// when it cannot be read.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t after_name = text.rfind(") ");
  return after_name != std::string::npos && after_name + 2 < text.size() ? text[after_name + 2]
                                                                         : '?';
}

// Succeeds once `pid` is in the stopped state; the bound is only there so
// that a stop that never takes hold fails, saying the state it saw.
::testing::AssertionResult WaitUntilStopped(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char state = ProcessState(pid);
  while (state != 'T' && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state = ProcessState(pid);
  }
  if (state == 'T') return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "process " << pid << " is still in state '" << state << "' 10 s after SIGSTOP";
}

TEST(StoreDeadlines, AStoppedServerFailsEachCallInTimeAndServesAgainWhenItResumes) {
  // In a process group of its own: see ProcessGroup.
  auto db =
      plexora::testing::DocServerProcess::Start({}, {}, {}, plexora::testing::ProcessGroup::kOwn);
  ASSERT_NE(db, nullptr);
  RethinkOptions options = plexora::testing::StoreOptionsFor(db->port());
  options.timeouts.query = std::chrono::seconds(1);
  options.timeouts.connect = std::chrono::seconds(1);
  // The store's log lines are noise while the test passes; the capture ends
  // with the test, also when an assertion ends it early, and shows then.
  ::testing::internal::CaptureStdout();
  struct EndsCapture {
    ~EndsCapture() { EndCapture(); }
  } end_capture;
  auto store = NewRethinkStore(RethinkCfg{"stalls"}, options);
  Awaited awaited(store.get());
  models::Dashboard dash;
  dash.AccountId = 1;
  dash.Title = dash.Slug = "kept";
  dash.Data = bj::object{{"title", "kept"}};
  Result<void> first = awaited.SaveDashboard(dash);
  for (int attempt = 0; attempt < 5 && !first.ok(); ++attempt) first = awaited.SaveDashboard(dash);
  ASSERT_TRUE(first.ok()) << first.error().message();
  CloseTheStartsConnection(*store);

  const pid_t pid = db->process().pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // kill() returns before the stop takes hold; a busy machine may let the
  // server answer one more query unless the test waits for it.
  ASSERT_TRUE(WaitUntilStopped(pid));
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  // The first call hangs on the idle connection's query, the next ones on
  // the handshake of a fresh connection (the kernel still accepts them).
  // A stopped process ends only by SIGKILL (or SIGHUP, see ProcessGroup),
  // which nothing here sends: if the server is gone, the calls' failures say
  // nothing about the store.
  auto server_gone = [&] {
    return ::testing::Message() << "the document server (pid " << pid
                                << ") ended while stopped, status " << db->process().Wait(0)
                                << " (128 + signal)";
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(db->process().running()) << server_gone();
    auto start = std::chrono::steady_clock::now();
    auto got = awaited.GetDashboard("kept", 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), ErrorCode::kUnavailable) << got.error().message();
    EXPECT_NE(got.error().message().find("no answer within 1 s"), std::string::npos)
        << got.error().message();
    models::Dashboard more = dash;
    more.Id.clear();
    auto saved = awaited.SaveDashboard(more);
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().message().find("no answer within 1 s"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(store->session->stats().open, 0u) << "a connection that timed out is dropped";
  }

  ASSERT_TRUE(db->process().running()) << server_gone();
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  auto got = awaited.GetDashboard("kept", 1);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(json::Serialize(got->Data), R"({"title":"kept"})");
}

TEST(StoreStart, TheWebServerEndsWithStatusTwoOnAServerThatNeverAnswersOrABadSetting) {
  // This peer takes connections but sends no handshake, so the web server runs into its time limit
  // and not into a refused connection.
  plexora::reql::testing::SilentPeer silent;
  auto db = plexora::testing::DocServerProcess::Start();
  ASSERT_NE(db, nullptr);
  const std::string live = "127.0.0.1:" + std::to_string(db->port());
  const std::string hung = "127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    std::map<std::string, std::string> env;
    // Compared as a piece of the output, so it may stop before the end of the message, as the
    // second case does after the address.
    std::string logged;  // after "[CRIT] Failed to connect to rethink database "
  };
  // The cases cover a silent server, a list in which no address answers, an empty entry that
  // spoils the list although its first address is live, and settings outside their range or with
  // extra text: "5s" is refused even though it starts with a number.
  const Case cases[] = {
      {{{"PLEXORA_DB_ADDRESS", hung}},
       "handshake with " + hung + ": read from the database server: no answer within 2 s"},
      {{{"PLEXORA_DB_ADDRESS", hung + "," + hung}, {"PLEXORA_DB_CONNECT_TIMEOUT", "0.1"}},
       "no database server answered: handshake with " + hung},
      {{{"PLEXORA_DB_ADDRESS", live + ",,"}}, "database address \"\" is not host:port"},
      {{{"PLEXORA_DB_TIMEOUT", "0"}},
       "PLEXORA_DB_TIMEOUT must be a number of seconds from 0.001 to 86400, not \"0\""},
      {{{"PLEXORA_DB_CONNECT_TIMEOUT", "5s"}},
       "PLEXORA_DB_CONNECT_TIMEOUT must be a number of seconds from 0.001 to 86400, not \"5s\""},
      {{{"PLEXORA_DB_REPLICAS", "0"}},
       "PLEXORA_DB_REPLICAS must be a whole number from 1 to 64, not \"0\""},
      {{{"PLEXORA_DB_SHARDS", "two"}},
       "PLEXORA_DB_SHARDS must be a whole number from 1 to 64, not \"two\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // The case's variables come on top of the live server's port, so the cases that leave the
    // address alone can fail only because of their bad setting.
    auto web = plexora::testing::WebServerProcess::Start(db->port(), c.env);
    // The limit is 10 seconds, well above the 2 seconds the first case has to wait for the silent
    // peer. Status 2 is the one a failed store start gives elsewhere in these tests.
    EXPECT_EQ(web->process().Wait(10000), 2);
    std::string out = web->process().Output();
    EXPECT_NE(out.find("[CRIT] Failed to connect to rethink database " + c.logged),
              std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace plexora::stores
