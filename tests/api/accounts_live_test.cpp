// The account endpoints and the guard over HTTP, against the real server and
// the document server: register, log in, see a guarded page, log out; races
// for one address; account ids across a restart of the web server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <csignal>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/cookie_codec.h"
#include "auth/session_store.h"
#include "fixtures/db_proxy.h"
#include "fixtures/http_client.h"
#include "fixtures/process.h"
#include "reql/pool.h"
#include "reql/write_result.h"
#include "stores/queries.h"

namespace plexora {
namespace {

namespace json = boost::json;
using testing::HttpReply;
using testing::HttpRequest;

constexpr const char* kJsonType = "application/json";

std::string Body(const std::string& email, const std::string& password) {
  return json::serialize(json::object{{"email", email}, {"password", password}});
}

std::string Reply(std::string_view status) {
  return R"({"status":")" + std::string(status) + "\"}\n";
}

// The values in a reply's session cookie, read with the key the server
// under test signs with; an error when there is none or it does not verify.
Result<auth::cookie::Values> SessionOf(const HttpReply& r) {
  std::string set_cookie = r.header("Set-Cookie");
  std::string prefix = std::string(auth::kSessionCookieName) + "=";
  if (set_cookie.rfind(prefix, 0) != 0) return Error("no session cookie in the reply");
  std::string value = set_cookie.substr(prefix.size(), set_cookie.find(';') - prefix.size());
  return auth::cookie::Decode(auth::kSessionCookieName, value, testing::kTestSessionKey,
                              std::time(nullptr));
}

class Stack {
 public:
  // A document server (a fresh directory unless given) and a web server on
  // it; with `proxied`, the web server reaches it through a DbProxy, with a
  // query deadline above any hold of a test.
  explicit Stack(std::unique_ptr<testing::DocServerProcess> db = testing::DocServerProcess::Start(),
                 bool proxied = false)
      : db_(std::move(db)) {
    if (!db_) return;
    if (proxied) {
      proxy_ = testing::DbProxy::Start(db_->port());
      if (!proxy_) return;
      web_env_ = {{"PLEXORA_DB_TIMEOUT", "300"}};
    }
    web_ = testing::WebServerProcess::Start(DbPort(), web_env_);
  }
  bool up() { return db_ && web_ && web_->process().running(); }
  std::string output() { return web_ ? web_->process().Output() : "no web server"; }
  int port() const { return web_->port(); }
  int db_port() const { return db_->port(); }
  testing::DbProxy& proxy() { return *proxy_; }

  // Ends the web server (the database stays) and starts a new one.
  bool RestartWeb() {
    web_->process().Stop(SIGTERM, 5000);
    web_ = testing::WebServerProcess::Start(DbPort(), web_env_);
    return up();
  }

  HttpReply Register(const std::string& email, const std::string& password) {
    return HttpRequest(port(), "POST", "/api/register/user", {{"Content-Type", kJsonType}},
                       Body(email, password));
  }
  HttpReply Login(const std::string& email, const std::string& password) {
    return HttpRequest(port(), "POST", "/login", {{"Content-Type", kJsonType}},
                       Body(email, password));
  }
  // The account id a successful login puts into the cookie; -1 on failure.
  int64_t IdOf(const std::string& email, const std::string& password) {
    HttpReply r = Login(email, password);
    EXPECT_EQ(r.status, 200u) << r.error << r.body;
    auto values = SessionOf(r);
    if (!values || !values->contains("accountId") || !values->at("accountId").is_int64()) return -1;
    return values->at("accountId").get_int64();
  }

 private:
  int DbPort() const { return proxy_ ? proxy_->port() : db_->port(); }

  std::unique_ptr<testing::DocServerProcess> db_;
  std::unique_ptr<testing::DbProxy> proxy_;
  std::map<std::string, std::string> web_env_;
  std::unique_ptr<testing::WebServerProcess> web_;
};

class AccountsLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new Stack(); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(stack_->up()) << stack_->output(); }

  static Stack* stack_;
};
Stack* AccountsLiveTest::stack_ = nullptr;

TEST_F(AccountsLiveTest, RegisterLoginVisitLogout) {
  Stack& s = *stack_;
  const int port = s.port();

  HttpReply visitor = HttpRequest(port, "GET", "/");
  EXPECT_EQ(visitor.status, 302u) << visitor.error;
  EXPECT_EQ(visitor.header("Location"), "/login");
  EXPECT_EQ(visitor.body, "");
  EXPECT_FALSE(visitor.has("Set-Cookie"));

  HttpReply reg = s.Register("flow@example.org", "open sesame");
  EXPECT_EQ(reg.status, 200u) << reg.error;
  EXPECT_EQ(reg.body, Reply("ok"));
  EXPECT_FALSE(reg.has("Set-Cookie"));

  HttpReply wrong = s.Login("flow@example.org", "open barley");
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(wrong.body, Reply("unauthorized"));
  EXPECT_FALSE(wrong.has("Set-Cookie"));

  HttpReply unknown = s.Login("nobody@example.org", "open sesame");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.body, Reply("some error"));
  EXPECT_FALSE(unknown.has("Set-Cookie"));

  HttpReply refused = HttpRequest(port, "POST", "/login", {{"Content-Type", "text/plain"}},
                                  Body("flow@example.org", "open sesame"));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, Reply("bad request"));

  HttpReply login = s.Login("flow@example.org", "open sesame");
  ASSERT_EQ(login.status, 200u) << login.error;
  EXPECT_EQ(login.body, Reply("you are logged in"));
  ASSERT_EQ(login.all("Set-Cookie").size(), 1u);
  EXPECT_NE(login.header("Set-Cookie").find("; Path=/; Expires="), std::string::npos);
  EXPECT_NE(login.header("Set-Cookie").find(" UTC; Max-Age=2592000"), std::string::npos);
  auto values = SessionOf(login);
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(values->at("login"), json::value(true));
  EXPECT_TRUE(values->at("accountId").is_int64());
  const std::string cookie = testing::CookieFromSetCookie(login.header("Set-Cookie"));

  for (const char* page : {"/", "/dashboard/"}) {
    HttpReply guarded = HttpRequest(port, "GET", page, {{"Cookie", cookie}});
    EXPECT_EQ(guarded.status, 200u) << page << " " << guarded.body;
    EXPECT_NE(guarded.header("Content-Type").find("text/html"), std::string::npos);
    auto renewed = SessionOf(guarded);
    ASSERT_TRUE(renewed.ok()) << page;
    EXPECT_EQ(*renewed, *values) << page;
  }

  HttpReply logout = HttpRequest(port, "POST", "/logout", {{"Cookie", cookie}});
  EXPECT_EQ(logout.status, 200u);
  EXPECT_EQ(logout.body, Reply("logged out"));
  auto after = SessionOf(logout);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->at("login").is_null());
  EXPECT_EQ(after->at("accountId"), values->at("accountId"));
  const std::string out_cookie = testing::CookieFromSetCookie(logout.header("Set-Cookie"));

  HttpReply again = HttpRequest(port, "GET", "/", {{"Cookie", out_cookie}});
  EXPECT_EQ(again.status, 302u);
  EXPECT_EQ(again.header("Location"), "/login");
  EXPECT_FALSE(again.has("Set-Cookie"));

  // A logout without any cookie still answers and sets one.
  HttpReply bare = HttpRequest(port, "POST", "/logout");
  EXPECT_EQ(bare.status, 200u);
  auto bare_values = SessionOf(bare);
  ASSERT_TRUE(bare_values.ok());
  EXPECT_EQ(*bare_values, (json::object{{"login", nullptr}}));
}

// A metric's value from /metrics; -1 when it is missing.
double MetricValue(int port, const std::string& name) {
  HttpReply m = HttpRequest(port, "GET", "/metrics");
  size_t at = m.body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(m.body.substr(at + name.size() + 2));
}

TEST_F(AccountsLiveTest, LoginsOfClientsThatHungUpAreDroppedAndTheQueueIsBounded) {
  Stack& s = *stack_;
  ASSERT_EQ(s.Register("flood@example.org", "pw flood").status, 200u);
  // Logins and registrations wait for the same hashing threads, so a flood
  // of either kind must not hold a genuine login back.
  for (const char* path : {"/login", "/api/register/user"}) {
    SCOPED_TRACE(path);
    const std::string body = Body("flood@example.org", "pw flood");
    const std::string request = "POST " + std::string(path) +
                                " HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kJsonType) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
    const double dropped_before = MetricValue(s.port(), "plexora_password_hashes_dropped_total");
    const double refused_before = MetricValue(s.port(), "plexora_password_hashes_refused_total");
    ASSERT_GE(dropped_before, 0);
    // Clients that send their request and hang up at once.
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(s.port()));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
      ::close(fd);
    }
    // A genuine login behind them is answered, and at least half of theirs
    // were never hashed (those that found the queue full were refused
    // instead). How many got a turn before their hang-up was seen depends
    // on how fast this build hashes: under ASan on a busy machine 55 of 200
    // did.
    EXPECT_EQ(s.Login("flood@example.org", "pw flood").status, 200u);
    const double dropped = MetricValue(s.port(), "plexora_password_hashes_dropped_total");
    const double refused = MetricValue(s.port(), "plexora_password_hashes_refused_total");
    EXPECT_GE(dropped - dropped_before + refused - refused_before, 100)
        << dropped << " " << refused;
  }

  // Clients that wait: beyond the hashes running and the queue, refused
  // at once with a hint when to come back.
  std::vector<HttpReply> replies(120);
  std::vector<std::thread> clients;
  for (auto& r : replies) {
    clients.emplace_back([&] { r = s.Login("flood@example.org", "pw flood"); });
  }
  for (auto& t : clients) t.join();
  int ok = 0, busy = 0;
  for (const auto& r : replies) {
    if (r.status == 200) ++ok;
    if (r.status == 503) {
      ++busy;
      EXPECT_EQ(r.header("Retry-After"), "1");
      EXPECT_EQ(r.body, Reply("too many logins at once, try again"));
    }
  }
  EXPECT_EQ(ok + busy, 120);
  EXPECT_GE(ok, 8);
  EXPECT_GE(busy, 1);

  // Registrations beyond the queue are told the same, and none of those is
  // stored: each address registered below either answers 200 and then logs
  // in, or 503 and stays free.
  std::vector<HttpReply> joined(120);
  clients.clear();
  for (size_t i = 0; i < joined.size(); ++i) {
    clients.emplace_back([&, i] {
      joined[i] = s.Register("wave-" + std::to_string(i) + "@example.org", "pw wave");
    });
  }
  for (auto& t : clients) t.join();
  int stored = 0, later = 0;
  for (size_t i = 0; i < joined.size(); ++i) {
    const std::string email = "wave-" + std::to_string(i) + "@example.org";
    if (joined[i].status == 200u) {
      ++stored;
    } else {
      ASSERT_EQ(joined[i].status, 503u) << joined[i].error << joined[i].body;
      ++later;
      EXPECT_EQ(joined[i].header("Retry-After"), "1");
      EXPECT_EQ(joined[i].body, Reply("too many registrations at once, try again"));
      EXPECT_EQ(s.Register(email, "pw wave").status, 200u)
          << "a refused registration left the address taken";
    }
  }
  EXPECT_GE(stored, 8);
  EXPECT_GE(later, 1);
}

TEST_F(AccountsLiveTest, RacingRegistrationsOfOneAddressLetExactlyOneWin) {
  Stack& s = *stack_;
  constexpr int kRacers = 12;
  std::vector<HttpReply> replies(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back(
        [&, i] { replies[i] = s.Register("race@example.org", "password-" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();

  int winner = -1;
  for (int i = 0; i < kRacers; ++i) {
    if (replies[i].status == 200u) {
      EXPECT_EQ(winner, -1) << "a second registration of the address succeeded";
      EXPECT_EQ(replies[i].body, Reply("ok"));
      winner = i;
    } else {
      EXPECT_EQ(replies[i].status, 409u) << replies[i].error << replies[i].body;
      EXPECT_EQ(replies[i].body, Reply("account already exists"));
    }
  }
  ASSERT_NE(winner, -1);
  // The stored account is the winner's: its password logs in, no other does.
  EXPECT_GT(s.IdOf("race@example.org", "password-" + std::to_string(winner)), 0);
  HttpReply loser =
      s.Login("race@example.org", "password-" + std::to_string((winner + 1) % kRacers));
  EXPECT_EQ(loser.status, 401u);
}

TEST_F(AccountsLiveTest, DifferentAddressesGetDistinctIds) {
  Stack& s = *stack_;
  constexpr int kAccounts = 6;
  std::vector<std::thread> threads;
  std::vector<unsigned> status(kAccounts);
  for (int i = 0; i < kAccounts; ++i) {
    threads.emplace_back([&, i] {
      status[i] = s.Register("many" + std::to_string(i) + "@example.org", "pw").status;
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> ids;
  for (int i = 0; i < kAccounts; ++i) {
    EXPECT_EQ(status[i], 200u) << i;
    int64_t id = s.IdOf("many" + std::to_string(i) + "@example.org", "pw");
    EXPECT_GT(id, 0);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kAccounts));
}

// One registration held by the proxy at a query of its own, a second one
// sent meanwhile: the claim of a login decides between them whatever the
// timing, which the races above can only hope to hit.
class HeldRegistrationLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = new Stack(testing::DocServerProcess::Start(), true); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(stack_->up()) << stack_->output();
    reql::PoolOptions o;
    o.addresses = {reql::Address{"127.0.0.1", static_cast<uint16_t>(stack_->db_port())}};
    o.database = "plexora";
    auto pool = reql::Pool::Open(o);
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    db_ = *pool;
  }

  // The stored accounts of a login, read from the database itself.
  json::array Accounts(const std::string& login) {
    auto rows = db_->RunAtom(stores::AccountByLoginTerm(login));
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.ok() && rows->is_array() ? rows->get_array() : json::array{};
  }
  json::value Claim(const std::string& login) {
    auto row = db_->RunAtom(reql::Table(stores::kLoginsTable).Get(stores::LoginClaimKey(login)));
    EXPECT_TRUE(row.ok()) << row.error().message();
    return row.ok() ? *row : json::value();
  }

  struct Case {
    const char* name;
    // The query the first registration is held at.
    reql::TermType type;
    std::string_view table;
    bool same_address;
    unsigned first_status, second_status;
  };

  // Registers `first` and holds it at the case's query; registers `second`
  // (`first` when empty) meanwhile; then lets the first go on, and checks
  // the answers and what each address holds.
  void Race(const Case& c, const std::string& first, std::string second) {
    if (second.empty()) second = first;
    Stack& s = *stack_;
    testing::DbProxy& proxy = s.proxy();
    proxy.HoldNext(testing::QueryOnTable(c.type, std::string(c.table)));
    std::future<HttpReply> first_reply =
        std::async(std::launch::async, [&] { return s.Register(first, "first-password"); });
    // Declared after the future, so it ends first: an early return must not
    // wait on a registration that is still held.
    struct ReleaseAtExit {
      testing::DbProxy& proxy;
      ~ReleaseAtExit() { proxy.Release(); }
    } release_at_exit{proxy};
    ASSERT_TRUE(proxy.WaitHeld(std::chrono::seconds(30)))
        << "the first registration never sent that query";

    HttpReply second_reply = s.Register(second, "second-password");
    EXPECT_TRUE(proxy.holding()) << "the first registration was let go early";
    EXPECT_EQ(second_reply.status, c.second_status) << second_reply.error << second_reply.body;
    proxy.Release();
    HttpReply first_done = first_reply.get();
    EXPECT_EQ(first_done.status, c.first_status) << first_done.error << first_done.body;
    for (const HttpReply* r : {&first_done, &second_reply}) {
      EXPECT_EQ(r->body, Reply(r->status == 200u ? "ok" : "account already exists"));
    }

    // Each address has one account, the successful registration's, under
    // the id its claim holds; the refused one's password logs nobody in.
    std::map<std::string, std::string> holders;  // login, password
    if (c.first_status == 200u) holders.emplace(first, "first-password");
    if (c.second_status == 200u) holders.emplace(second, "second-password");
    for (const auto& [login, password] : holders) {
      SCOPED_TRACE(login);
      json::array accounts = Accounts(login);
      ASSERT_EQ(accounts.size(), 1u) << json::serialize(accounts);
      auto id = reql::ToInt64(accounts[0].at("id"));
      ASSERT_TRUE(id.ok());
      json::value claim = Claim(login);
      ASSERT_TRUE(claim.is_object()) << "no claim for a stored account";
      const json::value* claimed = claim.as_object().if_contains("AccountId");
      ASSERT_NE(claimed, nullptr) << json::serialize(claim);
      auto claimed_id = reql::ToInt64(*claimed);
      EXPECT_TRUE(claimed_id.ok() && *claimed_id == *id) << json::serialize(claim);
      EXPECT_EQ(s.IdOf(login, password), *id);
      if (first == second) {
        const char* other = password == "first-password" ? "second-password" : "first-password";
        EXPECT_EQ(s.Login(login, other).status, 401u);
      }
    }
  }

  static Stack* stack_;
  std::shared_ptr<reql::Pool> db_;
};
Stack* HeldRegistrationLiveTest::stack_ = nullptr;

TEST_F(HeldRegistrationLiveTest, TheClaimOfALoginDecidesBetweenTwoRegistrations) {
  using reql::TermType;
  const Case cases[] = {
      // Its login claimed, no account id taken yet: the claim turns the
      // second registration away, and the first goes on as if alone.
      {"held at the account counter", TermType::kUpdate, stores::kMasterTable, true, 200, 409},
      // A claim is its own login's: another address is not kept waiting.
      {"held at the account counter, another address", TermType::kUpdate, stores::kMasterTable,
       false, 200, 200},
      // Its id reserved on the claim, its account not stored: that is also
      // what a registration cut off there leaves, so the second takes the
      // claim over and stores its account under that id, and the first loses
      // at the account's primary key.
      {"held at the account insert", TermType::kInsert, stores::kAccountsTable, true, 409, 200},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Race(c, "held-" + std::to_string(n) + "@example.org",
         c.same_address ? "" : "beside-" + std::to_string(n) + "@example.org");
    ++n;
  }
}

TEST(AccountsRestartLiveTest, IdsContinueAfterTheWebServerRestarts) {
  Stack s;
  ASSERT_TRUE(s.up()) << s.output();
  ASSERT_EQ(s.Register("first@example.org", "pw").status, 200u);
  ASSERT_EQ(s.Register("second@example.org", "pw").status, 200u);
  EXPECT_EQ(s.IdOf("first@example.org", "pw"), 1);
  EXPECT_EQ(s.IdOf("second@example.org", "pw"), 2);
  HttpReply cookie_holder = s.Login("first@example.org", "pw");
  const std::string cookie = testing::CookieFromSetCookie(cookie_holder.header("Set-Cookie"));

  ASSERT_TRUE(s.RestartWeb()) << s.output();
  ASSERT_EQ(s.Register("third@example.org", "pw").status, 200u);
  EXPECT_EQ(s.IdOf("third@example.org", "pw"), 3);
  // Accounts and their logins survive, and so does a cookie issued before.
  EXPECT_EQ(s.IdOf("first@example.org", "pw"), 1);
  EXPECT_EQ(s.Register("second@example.org", "again").status, 409u);
  EXPECT_EQ(HttpRequest(s.port(), "GET", "/", {{"Cookie", cookie}}).status, 200u);
}

TEST(SigningKeyLiveTest, AShortKeyStopsTheStartWithStatusTwo) {
  auto db = testing::DocServerProcess::Start();
  ASSERT_NE(db, nullptr);
  const std::string short_key = "only-31-bytes-of-signing-key!!!";
  auto web = testing::WebServerProcess::Start(db->port(), {{"PLEXORA_SESSION_KEY", short_key}});
  EXPECT_EQ(web->process().Wait(10000), 2);
  std::string out = web->process().Output();
  EXPECT_NE(out.find("PLEXORA_SESSION_KEY holds 31 bytes"), std::string::npos) << out;
  EXPECT_EQ(out.find(short_key), std::string::npos) << "the key must never be printed";
  EXPECT_FALSE(testing::PortAnswers(web->port()));
}

}  // namespace
}  // namespace plexora
