// The dashboard endpoints on an in-memory store: the save body's binding
// and checks, what is stored, the load and the search replies, and the
// routes behind the guard.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

#include "api/http_server.h"
#include "auth/session_test_support.h"
#include "base/json.h"
#include "fixtures/fake_store.h"
#include "http/engine_test_support.h"

namespace plexora::api {
namespace {

namespace json = boost::json;
using auth::testing::CookieHeader;
using auth::testing::RunToEnd;
using auth::testing::ScopedSessionStore;
using http::testing::MakeRequest;
using plexora::testing::FakeStore;
using Op = FakeStore::Op;

// Runs the save, load and search handlers on an in-memory store and checks status, reply text,
// recorded errors and what the store holds or was asked. The fixture calls a handler directly on a
// context it fills as the guard and the router would, so a test can hand in an account value that
// a real login would not give. The last test instead builds the pipeline and sends requests
// through the router with and without a session cookie. Replies are compared whole, so key order,
// number format and the closing newline all count.
constexpr int64_t kAccount = 7;
constexpr int64_t kOther = 8;
constexpr const char* kJson = "application/json";
// The save handler answers this text with two statuses: 400 when the body does not bind or the
// title gives no slug, and 500 when the store refuses or fails the save.
constexpr const char* kBadRequest = "{\"error\":\"bad request\"}\n";
constexpr const char* kNotFound = "{\"message\":\"Dashboard not found\"}\n";

// Builds a record to put straight into the store, past the save handler. The id and account are
// laid over what NewDashboard made from the title. The pairs in `extra` go into the Data object
// alone, so an extra "title" would change the reply of a load but not the record's Title.
models::Dashboard Stored(std::string id, int64_t account, std::string title,
                         json::object extra = {}) {
  models::Dashboard d = models::NewDashboard(title);
  d.Id = std::move(id);
  d.AccountId = account;
  // New keys are added behind those NewDashboard already set, which is why the load test expects
  // "title" first and the extras after it in the order given.
  for (auto& kv : extra) d.Data[kv.key()] = kv.value();
  return d;
}

class DashboardsTest : public ::testing::Test {
 protected:
  DashboardsTest() : store_(std::make_shared<FakeStore>()), server_("0", store_, nullptr) {}

  using Method = boost::asio::awaitable<void> (HttpServer::*)(Context&);

  // Runs one handler the way the guard leaves the context: "accountId" set
  // to `account` (not set at all when it is nullopt).
  std::unique_ptr<Context> Call(Method handler, http::verb method, const std::string& target,
                                std::optional<json::value> account = json::value(kAccount),
                                const std::string& content_type = {},
                                const std::string& body = {}) {
    // With an empty `content_type` no header is sent at all, which is what the "no content type"
    // case needs; an empty header value would be a different request.
    std::vector<std::pair<std::string, std::string>> headers;
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    // The context is handed back to the caller, since the status, body and errors are read from it
    // after the handler has ended.
    auto c = std::make_unique<Context>(MakeRequest(method, target, headers, body), "127.0.0.1:9");
    if (account) c->Set("accountId", *account);
    // The handler is a coroutine that takes the context by reference, so it has to be finished
    // before `c` is returned and the test reads it.
    RunToEnd([&] { return (server_.*handler)(*c); });
    return c;
  }

  // The account comes last and has a default, so most tests name only the type and the body. Pass
  // std::nullopt to leave "accountId" unset.
  std::unique_ptr<Context> Post(const std::string& content_type, const std::string& body,
                                std::optional<json::value> account = json::value(kAccount)) {
    return Call(&HttpServer::postDashboard, http::verb::post, "/api/dashboard", account,
                content_type, body);
  }

  // The slug arrives as the route parameter "id", as the router sets it.
  std::unique_ptr<Context> Load(const std::string& slug,
                                std::optional<json::value> account = json::value(kAccount)) {
    // Call offers no way to set a route parameter, and it has to be there before the handler runs,
    // so the context is built here. No router reads the target in these tests; the slug reaches
    // the handler through SetParam.
    auto c = std::make_unique<Context>(MakeRequest(http::verb::get, "/api/dashboards/" + slug),
                                       "127.0.0.1:9");
    c->SetParam("id", slug);
    if (account) c->Set("accountId", *account);
    RunToEnd([&] { return server_.getDashboard(*c); });
    return c;
  }

  std::unique_ptr<Context> Renamed(const std::string& slug,
                                   std::optional<json::value> account = json::value(kAccount)) {
    auto c = std::make_unique<Context>(MakeRequest(http::verb::get, "/api/renamed/" + slug),
                                       "127.0.0.1:9");
    c->SetParam("id", slug);
    if (account) c->Set("accountId", *account);
    RunToEnd([&] { return server_.renamedDashboard(*c); });
    return c;
  }

  // `query` is appended as it stands, so it carries its own "?" and its own escapes; "" asks for a
  // target without a query part.
  std::unique_ptr<Context> Search(const std::string& query,
                                  std::optional<json::value> account = json::value(kAccount)) {
    return Call(&HttpServer::search, http::verb::get, "/api/search/" + query, account);
  }

  // Declared before server_ because members are initialized in this order and server_ is given
  // store_ in its constructor. The test and the server share the one store, so the test can
  // prepare it and look into it afterwards.
  std::shared_ptr<FakeStore> store_;
  HttpServer server_;
};

TEST_F(DashboardsTest, SaveBodyBindingAndChecks) {
  struct Case {
    const char* label;
    std::string content_type;
    std::string body;
    unsigned status;
    std::string reply;  // "" for an empty body
    bool stored;
  };
  const Case kCases[] = {
      {"charset parameter, key in lower case", "application/json; charset=utf-8",
       R"({"dashboard": {"title": "x"}})", 200, "{\"slug\":\"x\",\"status\":\"success\"}\n", true},
      {"text/plain", "text/plain", R"({"dashboard": {"title": "x"}})", 400, kBadRequest, false},
      {"no content type", "", R"({"dashboard": {"title": "x"}})", 400, kBadRequest, false},
      {"malformed JSON", kJson, R"({"dashboard": {"title": )", 400, kBadRequest, false},
      {"array at the top", kJson, R"([{"dashboard": {"title": "x"}}])", 400, kBadRequest, false},
      {"top-level id a number", kJson, R"({"id": 5, "dashboard": {"title": "x"}})", 400,
       kBadRequest, false},
      {"dashboard a number", kJson, R"({"dashboard": 5})", 400, kBadRequest, false},
      {"well-formed XML binds no dashboard", "application/xml",
       "<cmd><Id>a</Id><Title>x</Title></cmd>", 500, "", false},
      {"XML that is not well-formed", "text/xml", "<cmd><Id>a</cmd>", 400, kBadRequest, false},
      {"form binds no dashboard", "application/x-www-form-urlencoded",
       "id=a&title=x&dashboard=%7B%22title%22%3A%22x%22%7D", 500, "", false},
      {"form that does not decode", "application/x-www-form-urlencoded", "id=%zz", 400, kBadRequest,
       false},
      {"dashboard id a number", kJson, R"({"dashboard": {"title": "x", "id": 5}})", 500, "", false},
      {"dashboard id an object", kJson, R"({"dashboard": {"title": "x", "id": {}}})", 500, "",
       false},
      {"no title", kJson, R"({"dashboard": {"name": "x"}})", 500, "", false},
      {"title a number", kJson, R"({"dashboard": {"title": 1}})", 500, "", false},
      {"title null", kJson, R"({"dashboard": {"title": null}})", 500, "", false},
      {"dashboard null", kJson, R"({"dashboard": null})", 500, "", false},
      {"no dashboard", kJson, R"({"id": "a", "title": "x"})", 500, "", false},
      {"null body", kJson, "null", 500, "", false},
      {"title without an ASCII letter or digit", kJson, R"({"dashboard": {"title": "売上"}})", 200,
       R"({"slug":"売上","status":"success"})"
       "\n",
       true},
      {"title of marks alone", kJson, R"({"dashboard": {"title": "«!?»"}})", 400, kBadRequest,
       false},
      {"empty title", kJson, R"({"dashboard": {"title": ""}})", 400, kBadRequest, false},
  };
  for (const auto& c : kCases) {
    size_t before = store_->dashboards().size();
    int calls_before = store_->calls(Op::kSaveDashboard);
    auto ctx = Post(c.content_type, c.body);
    EXPECT_EQ(ctx->status(), c.status) << c.label;
    EXPECT_EQ(ctx->response().body(), c.reply) << c.label;
    EXPECT_EQ(store_->dashboards().size(), before + (c.stored ? 1 : 0)) << c.label;
    EXPECT_EQ(store_->calls(Op::kSaveDashboard) - calls_before, c.stored ? 1 : 0) << c.label;
    if (c.status != 200) {
      EXPECT_EQ(ctx->errors().size(), 1u) << c.label;
    }
  }
}

TEST_F(DashboardsTest, ATitleThatGivesTheEmptySlugIsRefusedWithItsReason) {
  auto ctx = Post(kJson, R"({"dashboard": {"title": "«!?…»"}})");
  EXPECT_EQ(ctx->status(), 400u);
  EXPECT_EQ(ctx->response().body(), kBadRequest);
  ASSERT_EQ(ctx->errors().size(), 1u);
  EXPECT_EQ(ctx->errors()[0].text,
            "the dashboard's title has no letter or digit, so its slug would be empty");
  EXPECT_EQ(store_->calls(Op::kSaveDashboard), 0);
}

TEST_F(DashboardsTest, ATitleOverAThousandCharactersIsRefusedWithItsReason) {
  // Characters, not bytes: a thousand two-byte letters are taken.
  std::string at_cap = "a";
  for (int i = 1; i < 1000; ++i) at_cap += "é";
  EXPECT_EQ(Post(kJson, R"({"dashboard": {"title": ")" + at_cap + R"("}})")->status(), 200u);
  EXPECT_EQ(store_->calls(Op::kSaveDashboard), 1);
  auto ctx = Post(kJson, R"({"dashboard": {"title": ")" + at_cap + R"(x"}})");
  EXPECT_EQ(ctx->status(), 400u);
  const char* why = "the dashboard's title is longer than 1000 characters";
  EXPECT_EQ(ctx->response().body(),
            std::string(R"({"error":"bad request","message":")") + why + "\"}\n");
  ASSERT_EQ(ctx->errors().size(), 1u);
  EXPECT_EQ(ctx->errors()[0].text, why);
  EXPECT_EQ(store_->calls(Op::kSaveDashboard), 1);
}

TEST_F(DashboardsTest, UnfitAccountIdEndsTheRequestBeforeTheStore) {
  // The handlers take the id only as a JSON integer. json::value(kAccount) holds one, since
  // kAccount is an int64_t, but 7.0 holds a double and "7" a string, so both are refused although
  // they spell the same account.
  const std::optional<json::value> kUnfit[] = {std::nullopt, json::value(nullptr), json::value("7"),
                                               json::value(7.0), json::value(true)};
  const std::string body = R"({"dashboard": {"title": "x"}})";
  for (const auto& account : kUnfit) {
    // nullopt has no value to serialize, so it gets a label of its own.
    std::string label = account ? plexora::json::Serialize(*account) : "absent";
    auto post = Post(kJson, body, account);
    EXPECT_EQ(post->status(), 500u) << label;
    EXPECT_EQ(post->response().body(), "") << label;
    auto load = Load("x", account);
    EXPECT_EQ(load->status(), 500u) << label;
    EXPECT_EQ(load->response().body(), "") << label;
    auto search = Search("?q=x", account);
    EXPECT_EQ(search->status(), 500u) << label;
    EXPECT_EQ(search->response().body(), "") << label;
  }
  // The counts run from the start of the test, so zero here covers all five account values for
  // each of the three handlers.
  EXPECT_EQ(store_->calls(Op::kSaveDashboard), 0);
  EXPECT_EQ(store_->calls(Op::kGetDashboard), 0);
  EXPECT_EQ(store_->calls(Op::kQuery), 0);
  // The binding still comes first: a body that does not bind is a 400 even
  // without an account.
  EXPECT_EQ(Post("text/plain", body, std::nullopt)->status(), 400u);
}

TEST_F(DashboardsTest, SaveStoresTheRecordAroundTheDashboardObject) {
  const std::string body =
      R"x({"id": "top-level-key", "title": "ignored", "Dashboard": {"title": "CPU/Memory (prod)",)x"
      R"x( "n": 42, "f": 1.5, "big": 1e21, "rows": [{"panels": [1, [2, 3]]}], "u": "\u00e9\u65e5"}})x";
  auto ctx = Post(kJson, body);
  ASSERT_EQ(ctx->status(), 200u);
  EXPECT_EQ(ctx->response().body(), "{\"slug\":\"cpumemory-prod\",\"status\":\"success\"}\n");

  auto all = store_->dashboards();
  ASSERT_EQ(all.size(), 1u);
  const models::Dashboard& d = all[0];
  EXPECT_EQ(d.Id, "fake-1");  // made by the store: the top-level "id" is not used
  // "CPU/Memory (prod)" loses its slash and parentheses, goes to lower case and has its blank
  // turned into a hyphen, giving cpumemory-prod.
  EXPECT_EQ(d.Slug, "cpumemory-prod");
  EXPECT_EQ(d.Title, "CPU/Memory (prod)");
  EXPECT_EQ(d.AccountId, kAccount);
  // The user id is kept as text, so account 7 becomes "7".
  EXPECT_EQ(d.LastModifiedByUserId, "7");
  EXPECT_TRUE(d.Tags.empty());
  EXPECT_FALSE(d.CreatedDate.IsZero());
  EXPECT_LE(d.LastModifiedByDate, d.CreatedDate);
  // Data is the dashboard object as sent, with its key order kept and no id added, although the
  // record itself has one. 1e21 is written as 1e+21, and the escaped characters come out as UTF-8.
  EXPECT_EQ(plexora::json::Serialize(d.Data),
            "{\"title\":\"CPU/Memory (prod)\",\"n\":42,\"f\":1.5,\"big\":1e+21,"
            "\"rows\":[{\"panels\":[1,[2,3]]}],\"u\":\"\u00e9\u65e5\"}");
}

// Follows the document key through four kinds of save: none given, the account's own, another
// account's, and a store that fails. The steps build on each other, so the counts at the end
// depend on all of them.
TEST_F(DashboardsTest, SaveKeysNewAndReplacedDocuments) {
  // "id" null: a new document; saved twice: two documents, one slug.
  ASSERT_EQ(Post(kJson, R"({"dashboard": {"title": "Twice", "id": null}})")->status(), 200u);
  ASSERT_EQ(Post(kJson, R"({"dashboard": {"title": "Twice"}})")->status(), 200u);
  auto all = store_->dashboards();
  ASSERT_EQ(all.size(), 2u);
  // The slug is not unique: two saves under one title share it and differ only in the id made by
  // the store.
  EXPECT_NE(all[0].Id, all[1].Id);
  EXPECT_EQ(all[0].Slug, "twice");
  EXPECT_EQ(all[1].Slug, "twice");

  // A text "id" is the key: the stored document is replaced in place.
  std::string key = all[0].Id;
  auto replaced = Post(kJson, R"({"dashboard": {"title": "Renamed", "id": ")" + key + "\"}}");
  EXPECT_EQ(replaced->response().body(), "{\"slug\":\"renamed\",\"status\":\"success\"}\n");
  // `all` is a copy from before the replacement, so it has to be fetched again. The size must
  // still be 2, as a save under a known key adds nothing.
  all = store_->dashboards();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& d : all) {
    if (d.Id == key) {
      EXPECT_EQ(d.Title, "Renamed");
      // The key also stays inside the dashboard object, so a client that loads it and saves it
      // again replaces the same document.
      EXPECT_EQ(d.Data.at("id"), key.c_str());
    }
  }

  // Another account's key: the store refuses, the reply says so, and the
  // document stays as it was.
  store_->PutDashboard(Stored("theirs", kOther, "Theirs"));
  auto foreign = Post(kJson, R"({"dashboard": {"title": "Mine now", "id": "theirs"}})");
  EXPECT_EQ(foreign->status(), 500u);
  EXPECT_EQ(foreign->response().body(), kBadRequest);
  // The refused save must change neither the owner nor the title of the document it named.
  for (const auto& d : store_->dashboards()) {
    if (d.Id == "theirs") {
      EXPECT_EQ(d.AccountId, kOther);
      EXPECT_EQ(d.Title, "Theirs");
    }
  }

  // The store's own error text goes to the error list, and the client sees the same general body
  // as for a refused key.
  store_->SetFault(Op::kSaveDashboard, Error("connection reset"));
  auto failed = Post(kJson, R"({"dashboard": {"title": "x"}})");
  EXPECT_EQ(failed->status(), 500u);
  EXPECT_EQ(failed->response().body(), kBadRequest);
  ASSERT_EQ(failed->errors().size(), 1u);
  EXPECT_EQ(failed->errors()[0].text, "connection reset");
  // Two documents from the saves under "Twice" and the one put in for the other account; the
  // refused and the failed save added none.
  EXPECT_EQ(store_->dashboards().size(), 3u);
}

TEST_F(DashboardsTest, LoadAnswersTheDashboardObjectOfTheAccount) {
  // 42.0 goes in as a double and has to come out as 42, while 1.5 keeps its fraction and 1e21 its
  // exponent.
  store_->PutDashboard(Stored("k1", kAccount, "My First Dashboard!",
                              {{"id", "k1"}, {"n", 42.0}, {"rows", json::array{1.5, 1e21}}}));
  store_->PutDashboard(Stored("k2", kOther, "Secret"));

  auto mine = Load("my-first-dashboard");
  EXPECT_EQ(mine->status(), 200u);
  EXPECT_EQ(mine->response().body(),
            "{\"title\":\"My First Dashboard!\",\"id\":\"k1\",\"n\":42,\"rows\":[1.5,1e+21]}\n");
  EXPECT_EQ(http::testing::HeaderOf(*mine, "Content-Type"), "application/json; charset=utf-8");

  // A slug that belongs to another account gets the very reply of a slug that does not exist, so
  // the reply does not give away that the dashboard is there.
  struct Case {
    const char* label;
    std::string slug;
  } const kMisses[] = {
      {"another account's slug", "secret"}, {"no such slug", "nothing"}, {"empty slug", ""}};
  for (const auto& c : kMisses) {
    auto miss = Load(c.slug);
    EXPECT_EQ(miss->status(), 404u) << c.label;
    EXPECT_EQ(miss->response().body(), kNotFound) << c.label;
  }

  // On a load, a store error gives the same 404 as a miss; a delete in that state answers 500, as
  // the route test below checks.
  store_->SetFault(Op::kGetDashboard, Error("connection refused"));
  auto failed = Load("my-first-dashboard");
  EXPECT_EQ(failed->status(), 404u);
  EXPECT_EQ(failed->response().body(), kNotFound);
}

// The load stays by the slug a dashboard has now; the renamed lookup tells
// where an old slug leads, within the account only.
TEST_F(DashboardsTest, AnOldSlugLeadsToTheRenamedDashboardOfTheAccountOnly) {
  auto renamed = Stored("k1", kAccount, "Sales 2025");
  renamed.OldSlugs = {"sales", "sales-2024"};
  store_->PutDashboard(renamed);
  auto theirs = Stored("k2", kOther, "Secret Now");
  theirs.OldSlugs = {"secret"};
  store_->PutDashboard(theirs);

  auto found = Renamed("sales-2024");
  EXPECT_EQ(found->status(), 200u);
  EXPECT_EQ(found->response().body(), "{\"slug\":\"sales-2025\"}\n");
  EXPECT_EQ(Load("sales-2024")->status(), 404u) << "a load takes the slug it has now only";

  for (const std::string slug : {"secret", "sales-2025", "nothing", ""}) {
    auto miss = Renamed(slug);
    EXPECT_EQ(miss->status(), 404u) << slug;
    EXPECT_EQ(miss->response().body(), kNotFound) << slug;
  }
  store_->SetFault(Op::kGetRenamedDashboard, Error("connection refused"));
  EXPECT_EQ(Renamed("sales")->status(), 404u);
  EXPECT_EQ(Renamed("sales", std::nullopt)->status(), 500u);
}

// In a hit, "id" carries the slug and "slug" is an empty string. The replies are compared whole,
// so the order of the hits is checked as well.
TEST_F(DashboardsTest, SearchAnswersHitsOfTheAccount) {
  store_->PutDashboard(Stored("a", kAccount, "Alpha a.b( Stats"));
  store_->PutDashboard(Stored("b", kAccount, "Beta"));
  store_->PutDashboard(Stored("c", kOther, "Alpha of another"));

  // The query is decoded first and then looked for in the title as plain text, without regard to
  // case. "b(+stats" becomes "b( stats" and is found in "Alpha a.b( Stats"; neither the dot nor
  // the open parenthesis acts as a pattern character.
  struct Case {
    const char* label;
    std::string query;
    std::string reply;
  } const kCases[] = {
      {"no q: every dashboard", "",
       "[{\"id\":\"alpha-ab-stats\",\"title\":\"Alpha a.b( Stats\",\"slug\":\"\"},"
       "{\"id\":\"beta\",\"title\":\"Beta\",\"slug\":\"\"}]\n"},
      {"empty q", "?q=",
       "[{\"id\":\"alpha-ab-stats\",\"title\":\"Alpha a.b( Stats\",\"slug\":\"\"},"
       "{\"id\":\"beta\",\"title\":\"Beta\",\"slug\":\"\"}]\n"},
      {"decoded, pattern characters literal", "?q=a.b%28",
       "[{\"id\":\"alpha-ab-stats\",\"title\":\"Alpha a.b( Stats\",\"slug\":\"\"}]\n"},
      {"plus is a blank", "?q=b(+stats",
       "[{\"id\":\"alpha-ab-stats\",\"title\":\"Alpha a.b( Stats\",\"slug\":\"\"}]\n"},
      {"the first value counts", "?q=beta&q=alpha",
       "[{\"id\":\"beta\",\"title\":\"Beta\",\"slug\":\"\"}]\n"},
      {"nothing matched: an empty array", "?q=gamma", "[]\n"},
      {"other names ignored", "?x=alpha&q=BETA",
       "[{\"id\":\"beta\",\"title\":\"Beta\",\"slug\":\"\"}]\n"},
  };
  for (const auto& c : kCases) {
    auto ctx = Search(c.query);
    EXPECT_EQ(ctx->status(), 200u) << c.label;
    EXPECT_EQ(ctx->response().body(), c.reply) << c.label;
  }
  // An account without dashboards gets an empty array, not null or a 404.
  auto none = Search("", json::value(99));
  EXPECT_EQ(none->response().body(), "[]\n");
}

TEST_F(DashboardsTest, SearchStoreErrorIsLoggedAndFails) {
  store_->SetFault(Op::kQuery, Error("index AccountId missing"));
  // Log lines go to standard output, so the capture has to be in place before the search runs.
  http::testing::CaptureFd out(STDOUT_FILENO);
  auto ctx = Search("?q=x");
  std::string logged = out.Text();
  EXPECT_EQ(ctx->status(), 500u);
  EXPECT_EQ(ctx->response().body(), "{\"message\":\"Failed\"}\n");
  // The expected text starts in the middle of the line, which leaves whatever precedes the level
  // free to vary.
  EXPECT_NE(logged.find("] [EROR] Store query error: index AccountId missing\n"), std::string::npos)
      << logged;
}

// The three routes as the pipeline registers them: the guard runs first.
TEST(DashboardRoutes, TheGuardRunsBeforeEachHandler) {
  // Declared first and so destroyed last, after the server whose requests use these sessions.
  ScopedSessionStore sessions;
  auto store = std::make_shared<FakeStore>();
  store->PutDashboard(Stored("k", kAccount, "Seen"));
  HttpServer server("0", store, nullptr);
  // The fixture tests skip the router; these requests go through it, so the pipeline has to be
  // built before the first one.
  server.BuildPipeline();

  // The order matters: the post creates "new", the first delete removes it, and the second finds
  // nothing and gets 404.
  struct Case {
    http::verb method;
    const char* target;
    const char* body;
    unsigned logged_in_status;
    const char* logged_in_reply;
  } const kCases[] = {
      {http::verb::get, "/api/dashboards/seen", "", 200, "{\"title\":\"Seen\"}\n"},
      {http::verb::get, "/api/search/?q=SEE", "", 200,
       "[{\"id\":\"seen\",\"title\":\"Seen\",\"slug\":\"\"}]\n"},
      {http::verb::post, "/api/dashboard", R"({"dashboard":{"title":"New"}})", 200,
       "{\"slug\":\"new\",\"status\":\"success\"}\n"},
      {http::verb::delete_, "/api/dashboards/new", "", 200, "{\"status\":\"deleted\"}\n"},
      {http::verb::delete_, "/api/dashboards/new", "", 404,
       "{\"message\":\"Dashboard not found\"}\n"},
  };
  const std::string cookie = CookieHeader({{"login", true}, {"accountId", kAccount}});
  for (const auto& c : kCases) {
    // The anonymous request goes first on purpose. If the guard let the delete through, the
    // document would be gone and the logged-in delete would get 404 instead of 200.
    auto anonymous = http::testing::ServeOnce(server.router(), c.method, c.target,
                                              {{"Content-Type", kJson}}, c.body);
    EXPECT_EQ(anonymous->status(), 302u) << c.target;
    EXPECT_EQ(http::testing::HeaderOf(*anonymous, "Location"), "/login") << c.target;

    auto in = http::testing::ServeOnce(server.router(), c.method, c.target,
                                       {{"Content-Type", kJson}, {"Cookie", cookie}}, c.body);
    EXPECT_EQ(in->status(), c.logged_in_status) << c.target;
    EXPECT_EQ(in->response().body(), c.logged_in_reply) << c.target;
  }
  // Only the logged-in save and delete reached the store.
  ASSERT_EQ(store->dashboards().size(), 1u);
  EXPECT_EQ(store->dashboards()[0].Title, "Seen");

  // A store that fails is not "not found".
  store->SetFault(FakeStore::Op::kDeleteDashboard, Error("connection lost"));
  auto failed = http::testing::ServeOnce(server.router(), http::verb::delete_,
                                         "/api/dashboards/seen", {{"Cookie", cookie}});
  EXPECT_EQ(failed->status(), 500u);
  EXPECT_EQ(failed->response().body(), "{\"message\":\"Failed\"}\n");

  // Logged in, but the session holds no account id.
  const std::string no_account = CookieHeader({{"login", true}});
  // The guard asks only for the login, so this request passes it; the handler then ends it with an
  // empty 500, as in the tests of unfit account ids.
  auto ctx = http::testing::ServeOnce(server.router(), http::verb::get, "/api/dashboards/seen",
                                      {{"Cookie", no_account}});
  EXPECT_EQ(ctx->status(), 500u);
  EXPECT_EQ(ctx->response().body(), "");
}

}  // namespace
}  // namespace plexora::api
