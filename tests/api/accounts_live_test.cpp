// The account endpoints and the guard over HTTP, against the real server and
// the document server: register, log in, see a guarded page, log out; races
// for one address; account ids across a restart of the web server.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <csignal>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/cookie_codec.h"
#include "auth/session_store.h"
#include "fixtures/http_client.h"
#include "fixtures/process.h"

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
  // A document server (a fresh directory unless given) and a web server on it.
  explicit Stack(std::unique_ptr<testing::DocServerProcess> db = testing::DocServerProcess::Start())
      : db_(std::move(db)) {
    if (db_) web_ = testing::WebServerProcess::Start(db_->port());
  }
  bool up() { return db_ && web_ && web_->process().running(); }
  std::string output() { return web_ ? web_->process().Output() : "no web server"; }
  int port() const { return web_->port(); }

  // Ends the web server (the database stays) and starts a new one.
  bool RestartWeb() {
    web_->process().Stop(SIGTERM, 5000);
    web_ = testing::WebServerProcess::Start(db_->port());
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
  std::unique_ptr<testing::DocServerProcess> db_;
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
