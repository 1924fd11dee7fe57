// The account endpoints on an in-memory store: body reading, register,
// login and logout, and what each writes into the session cookie.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <memory>
#include <string>

#include "api/http_server.h"
#include "auth/login_throttle.h"
#include "auth/password.h"
#include "auth/session_test_support.h"
#include "base/log.h"
#include "fixtures/fake_store.h"

namespace plexora::api {
namespace {

namespace json = boost::json;
using auth::testing::CookieHeader;
using auth::testing::RunToEnd;
using auth::testing::ScopedSessionStore;
using auth::testing::SetCookies;
using auth::testing::ValuesOf;
using http::testing::MakeRequest;
using plexora::testing::FakeStore;
using Op = FakeStore::Op;

constexpr const char* kJson = "application/json";
constexpr const char* kEmail = "ada@example.org";
constexpr const char* kPassword = "analytical engine";
// A double would round this to 9007199254740992, so a login that passed the id through a
// floating-point number on its way into the cookie would fail the exact comparison in the login
// test.
constexpr int64_t kBigId = 9007199254740993;  // 2^53 + 1, beyond a double's exact range

// Builds the whole expected body, closing newline included, because the tests compare bodies for
// equality. The status goes in unescaped, so it must hold no quote or backslash: "ok" gives
// {"status":"ok"} and a newline.
std::string Reply(std::string_view status) {
  return R"({"status":")" + std::string(status) + "\"}\n";
}

class AccountsTest : public ::testing::Test {
 protected:
  AccountsTest() : store_(std::make_shared<FakeStore>()), server_("0", store_, nullptr) {
    auth::SetLoginThrottle(std::make_unique<auth::LoginThrottle>(
        auth::LoginThrottle::Limits{}, [clock = now_] { return *clock; }));
  }
  ~AccountsTest() override { auth::SetLoginThrottle(std::make_unique<auth::LoginThrottle>()); }

  // Puts an account straight into the store, without the register handler. The password must be
  // hashed here, since login verifies against a stored hash. A failed ASSERT leaves only this
  // helper, not the calling test, which would then go on without the account.
  void SeedAccount(const std::string& login = kEmail, int64_t id = kBigId) {
    models::UserAccount a;
    a.DatabaseId = id;
    a.UserName = a.Login = a.Email = login;
    auto hash = auth::password::Hash(kPassword);
    ASSERT_TRUE(hash.ok());
    a.Password = *hash;
    store_->PutAccount(a);
  }

  using Method = boost::asio::awaitable<void> (HttpServer::*)(Context&);

  std::unique_ptr<Context> Call(Method handler, const std::string& content_type,
                                const std::string& body, const std::string& cookie = {},
                                const std::string& peer = "127.0.0.1:9") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    auto c = std::make_unique<Context>(MakeRequest(http::verb::post, "/x", headers, body), peer);
    RunToEnd([&] { return (server_.*handler)(*c); });
    return c;
  }

  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1));
  // Members are built in this order and destroyed in reverse: the store exists before the server
  // receives it, and the session store outlives the server.
  ScopedSessionStore sessions_;
  std::shared_ptr<FakeStore> store_;
  HttpServer server_;
};

// Sends each body through one of the two handlers and checks the reply, the recorded error and
// whether the store was reached. The cases share one store, so an added case that registers
// successfully needs an address of its own; a repeated one would get 409.
TEST_F(AccountsTest, BodyReadingRules) {
  SeedAccount();
  // The closing brace is left off on purpose: a case appends "}" to end the object, or further
  // members such as ,"remember":true} to extend it.
  const std::string ok_login = R"({"email":"ada@example.org","password":"analytical engine")";
  struct Case {
    std::string label;
    bool login;  // else register
    std::string content_type;
    std::string body;
    unsigned want_status;
    std::string want_reply;
    // Also selects the checks in the loop: an empty text means the body is accepted and must lead
    // to one store call, any other text means it is refused before the store.
    std::string want_error;  // the recorded text; empty when none is recorded
  };
  const std::string bad = Reply("bad request");
  const std::string in = Reply("you are logged in");
  const Case cases[] = {
      {"text/plain holding JSON", true, "text/plain", ok_login + "}", 400, bad,
       "unknown content-type: text/plain"},
      {"xml", true, "application/xml", "<x/>", 400, bad, "unknown content-type: application/xml"},
      {"no content type", true, "", ok_login + "}", 400, bad, "unknown content-type: "},
      {"charset parameter", true, "application/json; charset=utf-8", ok_login + "}", 200, in, ""},
      {"type cut at a blank", true, "application/json charset=utf-8", ok_login + "}", 200, in, ""},
      {"letter case of the type counts", true, "Application/JSON", ok_login + "}", 400, bad,
       "unknown content-type: Application/JSON"},
      {"form body", true, "application/x-www-form-urlencoded", "email=ada%40example.org&password=x",
       400, bad, "Required Email"},
      {"no password", true, kJson, R"({"email":"ada@example.org"})", 400, bad, "Required Password"},
      {"empty password", true, kJson, R"({"email":"ada@example.org","password":""})", 400, bad,
       "Required Password"},
      {"null password", true, kJson, R"({"email":"ada@example.org","password":null})", 400, bad,
       "Required Password"},
      {"email checked first", true, kJson, "{}", 400, bad, "Required Email"},
      {"null top", true, kJson, "null", 400, bad, "Required Email"},
      {"remember as text", true, kJson, ok_login + R"(,"remember":"yes"})", 400, bad,
       R"(invalid JSON: "remember" must be a boolean, not a text)"},
      {"remember true", true, kJson, ok_login + R"(,"remember":true})", 200, in, ""},
      {"remember false", true, kJson, ok_login + R"(,"remember":false})", 200, in, ""},
      {"remember null", true, kJson, ok_login + R"(,"remember":null})", 200, in, ""},
      {"remember absent", true, kJson, ok_login + "}", 200, in, ""},
      {"remember2 as text", false, kJson,
       R"({"email":"new@example.org","password":"pw","remember2":"x"})", 400, bad,
       R"(invalid JSON: "remember2" must be a boolean, not a text)"},
      {"remember2 true", false, kJson,
       R"({"email":"new@example.org","password":"pw","remember2":true})", 200, Reply("ok"), ""},
      {"number for a text", true, kJson, R"({"email":5,"password":"x"})", 400, bad,
       R"(invalid JSON: "email" must be a text, not a number)"},
      {"keys in another letter case", true, kJson,
       R"({"EMAIL":"ada@example.org","PassWord":"analytical engine"})", 200, in, ""},
      {"exact key before a case-folded one", true, kJson,
       R"({"Email":"nobody@example.org","email":"ada@example.org","password":"analytical engine"})",
       200, in, ""},
      {"case-folded duplicate is still type-checked", true, kJson, ok_login + R"(,"EMAIL":1})", 400,
       bad, R"(invalid JSON: "EMAIL" must be a text, not a number)"},
      {"unknown keys ignored", true, kJson, ok_login + R"(,"extra":[1,{"a":2}]})", 200, in, ""},
      {"array at the top", true, kJson, "[" + ok_login + "}]", 400, bad,
       "invalid JSON: the body must be an object, not an array"},
      {"string at the top", true, kJson, R"("ada")", 400, bad,
       "invalid JSON: the body must be an object, not a text"},
      {"garbage after the first value", true, kJson, ok_login + "} trailing {[", 200, in, ""},
      {"second object after the first", true, kJson, ok_login + R"(}{"password":"wrong"})", 200, in,
       ""},
      {"empty body", true, kJson, "", 400, bad, "invalid JSON: the body is empty"},
      {"cut-off JSON", true, kJson, R"({"email":"ada@)", 400, bad, "invalid JSON: incomplete JSON"},
      {"not JSON", true, kJson, "email=ada", 400, bad, "invalid JSON: syntax error"},
  };
  for (const auto& c : cases) {
    // The store's counters run on across the cases, so each case is judged by the difference.
    // Adding both operations lets one check serve login and register, and would also catch a
    // handler that used both.
    int calls_before =
        store_->calls(Op::kGetUserAccountLogin) + store_->calls(Op::kSaveUserAccount);
    auto ctx = Call(c.login ? &HttpServer::loginPost : &HttpServer::registerUserPost,
                    c.content_type, c.body);
    int calls = store_->calls(Op::kGetUserAccountLogin) + store_->calls(Op::kSaveUserAccount) -
                calls_before;
    EXPECT_EQ(ctx->status(), c.want_status) << c.label;
    EXPECT_EQ(ctx->response().body(), c.want_reply) << c.label;
    if (c.want_error.empty()) {
      EXPECT_TRUE(ctx->errors().empty()) << c.label;
      // Login makes one lookup and register one save. A lookup before the save would make this 2:
      // whether a login is taken is left to the save itself.
      EXPECT_EQ(calls, 1) << c.label;
    } else {
      // Must be fatal, because the next lines index the first error.
      ASSERT_EQ(ctx->errors().size(), 1u) << c.label;
      EXPECT_EQ(ctx->errors()[0].text, c.want_error) << c.label;
      EXPECT_EQ(ctx->errors()[0].meta, "Operation aborted") << c.label;
      EXPECT_EQ(calls, 0) << c.label << ": a refused body must not reach the store";
      EXPECT_TRUE(SetCookies(*ctx).empty()) << c.label;
    }
  }
}

TEST_F(AccountsTest, RegisterStoresTheAccountAsSentWithAHashedPassword) {
  const std::string email = " Grace.Hopper@Example.ORG ";  // kept exactly, blanks and case
  auto ctx = Call(&HttpServer::registerUserPost, kJson,
                  json::serialize(json::object{{"email", email}, {"password", "cobol"}}));
  EXPECT_EQ(ctx->status(), 200u);
  EXPECT_EQ(ctx->response().body(), Reply("ok"));
  EXPECT_EQ(ctx->response()[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_TRUE(SetCookies(*ctx).empty());

  // A copy taken now, so the reference into it stays valid while the second registration adds to
  // the store.
  auto accounts = store_->accounts();
  ASSERT_EQ(accounts.size(), 1u);
  const models::UserAccount& a = accounts[0];
  EXPECT_EQ(a.DatabaseId, 1);
  EXPECT_EQ(a.UserName, email);
  EXPECT_EQ(a.Login, email);
  EXPECT_EQ(a.Email, email);
  EXPECT_NE(a.Password, "cobol");
  // Searching backwards from position 0 can match only at the start, so 0 means the prefix is
  // there and npos that it is not.
  EXPECT_EQ(a.Password.rfind("$argon2id$", 0), 0u);
  // Argon2 hashes are salted, so the stored text cannot be compared with a fresh hash of the same
  // password; it has to be verified.
  EXPECT_TRUE(auth::password::Verify(a.Password, "cobol"));
  // The request carries none of these, so they must be stored at their zero values.
  EXPECT_EQ(a.NextDashboardId, 0);
  EXPECT_EQ(a.UsingAccountId, 0);
  EXPECT_TRUE(a.GrantedAccess.empty());
  EXPECT_TRUE(a.CreatedOn.IsZero());
  EXPECT_TRUE(a.ModifiedOn.IsZero());

  // Another address gets the next id.
  auto second =
      Call(&HttpServer::registerUserPost, kJson, R"({"email":"other@example.org","password":"x"})");
  EXPECT_EQ(second->status(), 200u);
  ASSERT_EQ(store_->accounts().size(), 2u);
  EXPECT_EQ(store_->accounts()[1].DatabaseId, 2);
}

TEST_F(AccountsTest, RegisterRefusesATakenLoginAndReportsStoreFailures) {
  const std::string body = R"({"email":"dup@example.org","password":"first"})";
  EXPECT_EQ(Call(&HttpServer::registerUserPost, kJson, body)->status(), 200u);

  auto again = Call(&HttpServer::registerUserPost, kJson,
                    R"({"email":"dup@example.org","password":"second"})");
  EXPECT_EQ(again->status(), 409u);
  EXPECT_EQ(again->response().body(), Reply("account already exists"));
  ASSERT_EQ(store_->accounts().size(), 1u);
  // The first password still verifies, so the refused registration did not overwrite the stored
  // hash.
  EXPECT_TRUE(auth::password::Verify(store_->accounts()[0].Password, "first"));

  // Unlike a taken login, which gives 409, this error must give 500. Its text belongs in the log
  // only; the client gets a general message.
  store_->SetFault(Op::kSaveUserAccount,
                   Error("Failed to get new value after incrementing account id"));
  // Flushed before the capture so that earlier lines stay out of it, and again before reading so
  // that the expected line is in it.
  log::Flush();
  ::testing::internal::CaptureStdout();
  auto failed = Call(&HttpServer::registerUserPost, kJson,
                     R"({"email":"late@example.org","password":"do-not-log-me"})");
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed->status(), 500u);
  EXPECT_EQ(failed->response().body(), Reply("failed to create account"));
  // The text starts in the middle of the line, leaving what precedes the level unchecked, and ends
  // with the newline so that nothing may follow the error.
  EXPECT_NE(out.find("] [EROR] Failed to create user account, email: late@example.org, error: "
                     "Failed to get new value after incrementing account id\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("do-not-log-me"), std::string::npos);
  EXPECT_EQ(store_->accounts().size(), 1u);
}

// Starts from a cookie of a logged-out session with another account's id, 3. Login must replace
// both values, yet keep the unrelated "theme" key.
TEST_F(AccountsTest, LoginWritesTheSessionOnlyOnSuccess) {
  SeedAccount();
  const std::string body = R"({"email":"ada@example.org","password":"analytical engine"})";
  // Whatever the browser held before, a login overwrites both values.
  auto ok = Call(&HttpServer::loginPost, kJson, body,
                 CookieHeader({{"login", nullptr}, {"accountId", int64_t{3}}, {"theme", "dark"}}));
  EXPECT_EQ(ok->status(), 200u);
  EXPECT_EQ(ok->response().body(), Reply("you are logged in"));
  auto cookies = SetCookies(*ok);
  ASSERT_EQ(cookies.size(), 1u);
  // 30 days in seconds: 30 * 86400 = 2592000.
  EXPECT_NE(cookies[0].find("; Max-Age=2592000"), std::string::npos);
  auto values = ValuesOf(cookies[0]);
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(values->at("login"), json::value(true));
  // get_int64 requires that the value really holds an int64, so the kind is asserted first.
  ASSERT_TRUE(values->at("accountId").is_int64());
  EXPECT_EQ(values->at("accountId").get_int64(), kBigId);
  EXPECT_EQ(values->at("theme"), json::value("dark"));

  struct Case {
    std::string label;
    std::string body;
    unsigned want_status;
    std::string want_reply;
  };
  // Only a wrong password for an existing account gives 401. An address that differs in letter
  // case counts as unknown, because the lookup is exact.
  const Case failures[] = {
      {"wrong password", R"({"email":"ada@example.org","password":"difference engine"})", 401,
       Reply("unauthorized")},
      {"unknown address", R"({"email":"bob@example.org","password":"analytical engine"})", 400,
       Reply("some error")},
      {"login differs in case", R"({"email":"ADA@example.org","password":"analytical engine"})",
       400, Reply("some error")},
  };
  for (const auto& c : failures) {
    auto ctx = Call(&HttpServer::loginPost, kJson, c.body);
    EXPECT_EQ(ctx->status(), c.want_status) << c.label;
    EXPECT_EQ(ctx->response().body(), c.want_reply) << c.label;
    EXPECT_TRUE(SetCookies(*ctx).empty()) << c.label;
    // Failures after the body was read are not recorded on the context, unlike the refused bodies
    // above.
    EXPECT_TRUE(ctx->errors().empty()) << c.label;
  }

  // Set last, so the cases above meet a working store. An unavailable store gets the same reply as
  // an unknown address.
  store_->SetFault(Op::kGetUserAccountLogin, Error("connection refused", ErrorCode::kUnavailable));
  auto down = Call(&HttpServer::loginPost, kJson, body);
  EXPECT_EQ(down->status(), 400u);
  EXPECT_EQ(down->response().body(), Reply("some error"));
  EXPECT_TRUE(SetCookies(*down).empty());
}

TEST_F(AccountsTest, RepeatedFailuresAreAnswered429UntilTheWaitIsOver) {
  SeedAccount();
  const std::string wrong = R"({"email":"ada@example.org","password":"difference engine"})";
  const std::string right = R"({"email":"ada@example.org","password":"analytical engine"})";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Call(&HttpServer::loginPost, kJson, wrong)->status(), 401u) << i;
  }
  // Now even the right password waits, from any address, and no hash runs.
  for (const char* peer : {"127.0.0.1:9", "192.0.2.1:5"}) {
    auto held = Call(&HttpServer::loginPost, kJson, right, {}, peer);
    EXPECT_EQ(held->status(), 429u) << peer;
    EXPECT_EQ(held->response().body(), Reply("too many attempts"));
    EXPECT_EQ(http::testing::HeaderOf(*held, "Retry-After"), "1");
    EXPECT_TRUE(SetCookies(*held).empty());
  }
  *now_ += std::chrono::seconds(1);
  EXPECT_EQ(Call(&HttpServer::loginPost, kJson, right)->status(), 200u);
  // The success cleared the account: one more mistake is just a mistake.
  EXPECT_EQ(Call(&HttpServer::loginPost, kJson, wrong)->status(), 401u);
  EXPECT_EQ(Call(&HttpServer::loginPost, kJson, right)->status(), 200u);
}

TEST_F(AccountsTest, AnOutageIsLoggedAndNotCountedAsAGuess) {
  SeedAccount();
  const std::string body = R"({"email":"ada@example.org","password":"analytical engine"})";
  store_->SetFault(Op::kGetUserAccountLogin, Error("connect to 127.0.0.1:28015: Connection refused",
                                                   ErrorCode::kUnavailable));
  log::Flush();
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 8; ++i) {
    auto down = Call(&HttpServer::loginPost, kJson, body);
    EXPECT_EQ(down->status(), 400u);
    EXPECT_EQ(down->response().body(), Reply("some error"));
  }
  log::Flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("] [EROR] Login failed: the account lookup failed: connect to "
                     "127.0.0.1:28015: Connection refused\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("ada@example.org"), std::string::npos) << "no login in the log";
  store_->ClearFault(Op::kGetUserAccountLogin);
  EXPECT_EQ(Call(&HttpServer::loginPost, kJson, body)->status(), 200u);
}

// Logout sets "login" to null instead of removing the key, and leaves the account id in place. A
// cookie that does not verify counts as an empty session, so it ends like no cookie at all.
TEST_F(AccountsTest, LogoutEmptiesLoginAndKeepsAccountId) {
  struct Case {
    std::string label;
    std::string cookie;
    json::object want;
  };
  const Case cases[] = {
      {"no cookie", "", {{"login", nullptr}}},
      {"logged in",
       CookieHeader({{"login", true}, {"accountId", int64_t{7}}}),
       {{"login", nullptr}, {"accountId", int64_t{7}}}},
      {"refused cookie", "plexora-session=forged", {{"login", nullptr}}},
  };
  for (const auto& c : cases) {
    auto ctx = Call(&HttpServer::logoutPost, "", "", c.cookie);
    EXPECT_EQ(ctx->status(), 200u) << c.label;
    EXPECT_EQ(ctx->response().body(), Reply("logged out")) << c.label;
    auto cookies = SetCookies(*ctx);
    // A cookie is written even when the request brought none.
    ASSERT_EQ(cookies.size(), 1u) << c.label;
    auto values = ValuesOf(cookies[0]);
    ASSERT_TRUE(values.ok()) << c.label;
    EXPECT_EQ(*values, c.want) << c.label;
    // The comparison above does not stop the test when it fails, and at() throws on an absent key,
    // so its presence is asserted first.
    ASSERT_TRUE(values->contains("login")) << c.label;
    EXPECT_TRUE(values->at("login").is_null()) << c.label;
  }
}

}  // namespace
}  // namespace plexora::api
