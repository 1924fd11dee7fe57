// The dashboard endpoints over HTTP against the real server and the
// document server: accounts registered and logged in through the account
// endpoints, then saves, loads and searches as the browser makes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/http_client.h"
#include "fixtures/process.h"
#include "fixtures/web_stack_suite.h"

namespace plexora {
namespace {

namespace json = boost::json;
using testing::HttpHeaders;
using testing::HttpReply;
using testing::HttpRequest;

// Runs a real document server and a web server on top of it and checks the dashboard endpoints by
// HTTP alone. Both processes start once for the whole suite and are shared by its tests, so stored
// documents outlive the test that made them. What keeps the tests apart is the account: each one
// registers its own e-mail addresses and sends the session cookie it gets back with its saves,
// loads, searches and deletes. A new test therefore needs addresses that no other test here uses.
constexpr const char* kJsonType = "application/json";

class DashboardsLiveTest : public testing::WebStackSuite {
 protected:
  // A new account, logged in; its session cookie ("name=value").
  static std::string NewAccount(const std::string& email) {
    // Registering and logging in take the same JSON, so one body serves both calls.
    const std::string body = json::serialize(json::object{{"email", email}, {"password", "pw"}});
    HttpReply reg = HttpRequest(web_->port(), "POST", "/api/register/user",
                                {{"Content-Type", kJsonType}}, body);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    // After a failure the helper goes on and may return an empty cookie.
    EXPECT_EQ(reg.status, 200u) << reg.error << reg.body;
    HttpReply login =
        HttpRequest(web_->port(), "POST", "/login", {{"Content-Type", kJsonType}}, body);
    EXPECT_EQ(login.status, 200u) << login.error << login.body;
    std::string cookie = testing::CookieFromSetCookie(login.header("Set-Cookie"));
    EXPECT_FALSE(cookie.empty());
    return cookie;
  }

  // `body` is sent as it stands, and `type` can be changed, so the refusal test can use this for
  // forms, XML and broken JSON too.
  static HttpReply Save(const std::string& cookie, const std::string& body,
                        const std::string& type = kJsonType) {
    return HttpRequest(web_->port(), "POST", "/api/dashboard",
                       {{"Content-Type", type}, {"Cookie", cookie}}, body);
  }
  // Saves {"dashboard": dashboard} and expects it to succeed.
  static std::string SaveOk(const std::string& cookie, const json::object& dashboard) {
    HttpReply r = Save(cookie, json::serialize(json::object{{"dashboard", dashboard}}));
    EXPECT_EQ(r.status, 200u) << r.error << r.body;
    // parse throws when the body is not JSON; GoogleTest then reports the exception as a failure
    // of the running test.
    json::value v = json::parse(r.body);
    EXPECT_EQ(v.at("status"), "success");
    return std::string(v.at("slug").as_string());
  }
  static HttpReply Load(const std::string& cookie, const std::string& slug) {
    return HttpRequest(web_->port(), "GET", "/api/dashboards/" + slug, {{"Cookie", cookie}});
  }
  // The hits of a search, sorted for comparison, as "id|title|slug".
  static std::vector<std::string> Search(const std::string& cookie, const std::string& query) {
    // Nothing is escaped here, so `query` brings its own "?" and percent codes.
    HttpReply r = HttpRequest(web_->port(), "GET", "/api/search/" + query, {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 200u) << r.error << r.body;
    std::vector<std::string> hits;
    json::value v = json::parse(r.body);
    for (const auto& h : v.as_array()) {
      const json::object& o = h.as_object();
      // A hit has exactly the three members read below; a fourth would fail here.
      EXPECT_EQ(o.size(), 3u);
      // The slug member arrives empty, so a hit reads like "beta-board|BETA board|" with nothing
      // after the last bar.
      hits.push_back(std::string(o.at("id").as_string()) + "|" +
                     std::string(o.at("title").as_string()) + "|" +
                     std::string(o.at("slug").as_string()));
    }
    // Sorting takes the server's order out of the comparison, so the expected lists must be
    // written in sorted order.
    std::sort(hits.begin(), hits.end());
    return hits;
  }
};

TEST_F(DashboardsLiveTest, SaveThenLoadGivesBackTheSameObject) {
  const std::string cookie = NewAccount("same-object@example.org");
  // Keys in sorted order at every level, numbers in their shortest text (f16
  // is one a plain Boost.JSON reader gets one unit off): the reply must be
  // this text byte for byte.
  const std::string dashboard =
      "{\"big\":1e+21,\"f\":1.5,\"f16\":90869470.91848643,\"flags\":[true,false,null],\"n\":42,"
      "\"neg\":-0.001,"
      "\"rows\":[[1,[2,{\"deep\":{\"x\":[]}}]],{}],\"small\":1e-7,"
      "\"text\":\"\u65e5\u672c\u8a9e \U0001F600 \\\"quoted\\\" \\\\ tab\\t\","
      "\"title\":\"Live \u00dcn\u00efc\u00f6d\u00e9 Board\"}";
  // The dashboard is spliced in as text. Building it with a JSON library here could reorder keys
  // or rewrite numbers before the server ever saw them.
  HttpReply saved = Save(cookie, "{\"dashboard\":" + dashboard + "}");
  ASSERT_EQ(saved.status, 200u) << saved.error << saved.body;
  // The slug drops letters outside ASCII without a replacement: the middle word of the title keeps
  // only n, c and d, which gives live-ncd-board.
  EXPECT_EQ(saved.body, "{\"slug\":\"live-ncd-board\",\"status\":\"success\"}\n");

  HttpReply loaded = Load(cookie, "live-ncd-board");
  ASSERT_EQ(loaded.status, 200u) << loaded.body;
  EXPECT_EQ(loaded.header("Content-Type"), "application/json; charset=utf-8");
  // The reply is the saved text plus one newline, with nothing added to the object on its way
  // through the database.
  EXPECT_EQ(loaded.body, dashboard + "\n");
}

TEST_F(DashboardsLiveTest, ADeeplyNestedObjectComesBackWhole) {
  const std::string cookie = NewAccount("deep@example.org");
  // As deep as a save body may nest, so deeper still inside a stored
  // document and the database's reply.
  const std::string dashboard =
      "{\"d\":" + std::string(60, '[') + "1" + std::string(60, ']') + ",\"title\":\"Deep\"}";
  // The body is 62 levels deep: the outer object, the dashboard object and 60 arrays. One more
  // array in the test would go past what the comment above gives as the limit.
  HttpReply saved = Save(cookie, "{\"dashboard\":" + dashboard + "}");
  ASSERT_EQ(saved.status, 200u) << saved.error << saved.body;
  HttpReply loaded = Load(cookie, "deep");
  ASSERT_EQ(loaded.status, 200u) << loaded.body;
  EXPECT_EQ(loaded.body, dashboard + "\n");
}

TEST_F(DashboardsLiveTest, SavesWithoutAKeyAddDocumentsAndAKeyReplacesInPlace) {
  const std::string cookie = NewAccount("keys@example.org");
  EXPECT_EQ(SaveOk(cookie, {{"title", "Twice Saved"}, {"n", 1}}), "twice-saved");
  // A null "id" counts as no key, so this adds a second document and does not replace the first.
  EXPECT_EQ(SaveOk(cookie, {{"title", "Twice Saved"}, {"n", 2}, {"id", nullptr}}), "twice-saved");
  EXPECT_EQ(Search(cookie, "?q=Twice"),
            (std::vector<std::string>{"twice-saved|Twice Saved|", "twice-saved|Twice Saved|"}));
  HttpReply one = Load(cookie, "twice-saved");
  ASSERT_EQ(one.status, 200u);
  double n = json::parse(one.body).at("n").to_number<double>();
  // Two documents share the slug and a load answers one of them. Which one is not fixed, so both
  // values of n are accepted.
  EXPECT_TRUE(n == 1 || n == 2) << one.body;

  // A top-level "id" is not the key: this adds a third document.
  HttpReply top = Save(cookie, R"({"id": "not-a-key", "dashboard": {"title": "Twice Saved"}})");
  EXPECT_EQ(top.status, 200u) << top.body;
  // The three documents are told apart only by their number, as they have the same title and slug.
  EXPECT_EQ(Search(cookie, "?q=Twice").size(), 3u);

  // The dashboard's own "id" is the key: the second save replaces the first.
  EXPECT_EQ(SaveOk(cookie, {{"title", "Keyed One"}, {"id", "live-key-1"}}), "keyed-one");
  EXPECT_EQ(SaveOk(cookie, {{"title", "Keyed Two"}, {"id", "live-key-1"}, {"v", 2}}), "keyed-two");
  // One hit under the new title shows that the second save replaced the title and slug of the
  // first and left no copy behind.
  EXPECT_EQ(Search(cookie, "?q=Keyed"), std::vector<std::string>{"keyed-two|Keyed Two|"});
  EXPECT_EQ(Load(cookie, "keyed-one").status, 404u);
  HttpReply two = Load(cookie, "keyed-two");
  ASSERT_EQ(two.status, 200u);
  // Compared as parsed values, because Boost.JSON ignores the order of keys when it compares
  // objects, so the order in the reply does not matter here.
  EXPECT_EQ(json::parse(two.body), json::parse(R"({"title":"Keyed Two","id":"live-key-1","v":2})"));
}

TEST_F(DashboardsLiveTest, AnotherAccountsDashboardsStayOutOfReach) {
  const std::string owner = NewAccount("owner@example.org");
  const std::string other = NewAccount("other@example.org");
  EXPECT_EQ(SaveOk(owner, {{"title", "Private Plans"}, {"id", "owner-key"}, {"secret", 7}}),
            "private-plans");

  HttpReply peek = Load(other, "private-plans");
  EXPECT_EQ(peek.status, 404u);
  EXPECT_EQ(peek.body, "{\"message\":\"Dashboard not found\"}\n");
  EXPECT_TRUE(Search(other, "?q=Private").empty());

  // The key exists but belongs to the owner. The store refuses the save, which shows as a 500 with
  // the general error text.
  HttpReply hijack = Save(other, R"({"dashboard": {"title": "Mine Now", "id": "owner-key"}})");
  EXPECT_EQ(hijack.status, 500u);
  EXPECT_EQ(hijack.body, "{\"error\":\"bad request\"}\n");

  // The owner's object must be untouched, including the "secret" member, which the refused save
  // did not have.
  HttpReply still = Load(owner, "private-plans");
  ASSERT_EQ(still.status, 200u);
  EXPECT_EQ(json::parse(still.body),
            json::parse(R"({"title":"Private Plans","id":"owner-key","secret":7})"));
  // Looked up under both accounts: the refused save must neither rename the owner's document nor
  // leave a new one with the other account.
  EXPECT_EQ(Load(other, "mine-now").status, 404u);
  EXPECT_EQ(Load(owner, "mine-now").status, 404u);
}

TEST_F(DashboardsLiveTest, DeleteTakesOnlyTheSessionsOwnDashboard) {
  const std::string owner = NewAccount("deleter@example.org");
  const std::string other = NewAccount("intruder@example.org");
  EXPECT_EQ(SaveOk(owner, {{"title", "Old Plans"}, {"id", "old-key"}}), "old-plans");
  // The lambda needs no capture, since web_ is a static member.
  auto del = [](const std::string& cookie, const std::string& slug) {
    return HttpRequest(web_->port(), "DELETE", "/api/dashboards/" + slug, {{"Cookie", cookie}});
  };

  // A slug owned by someone else and one that does not exist must give the same reply, so a delete
  // cannot be used to find out which dashboards others have.
  for (std::string slug : {"old-plans", "no-such-dashboard"}) {
    HttpReply refused = del(other, slug);
    EXPECT_EQ(refused.status, 404u) << slug;
    EXPECT_EQ(refused.body, "{\"message\":\"Dashboard not found\"}\n") << slug;
  }
  ASSERT_EQ(Load(owner, "old-plans").status, 200u) << "another account cannot delete it";

  HttpReply gone = del(owner, "old-plans");
  EXPECT_EQ(gone.status, 200u) << gone.body;
  EXPECT_EQ(gone.body, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(Load(owner, "old-plans").status, 404u);
  // An empty query lists everything the account has, so this shows the document is gone and not
  // just unreachable by its slug.
  EXPECT_TRUE(Search(owner, "").empty());
  // Deleting again is a 404, not a second success.
  EXPECT_EQ(del(owner, "old-plans").status, 404u);

  // Without a session the guard sends the caller to the login page.
  HttpReply anonymous = HttpRequest(web_->port(), "DELETE", "/api/dashboards/old-plans", {});
  EXPECT_EQ(anonymous.status, 302u);
}

TEST_F(DashboardsLiveTest, SearchMatchesTitlesLiterallyInAnyLetterCase) {
  const std::string cookie = NewAccount("search@example.org");
  HttpReply empty = HttpRequest(web_->port(), "GET", "/api/search/", {{"Cookie", cookie}});
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "[]\n");

  SaveOk(cookie, {{"title", "Alpha a.b( Stats"}});
  SaveOk(cookie, {{"title", "axb( lookalike"}});
  SaveOk(cookie, {{"title", "BETA board"}});
  const std::vector<std::string> all = {"alpha-ab-stats|Alpha a.b( Stats|",
                                        "axb-lookalike|axb( lookalike|", "beta-board|BETA board|"};
  struct Case {
    const char* query;
    std::vector<std::string> hits;
  } const kCases[] = {
      {"", all},
      {"?q=", all},
      {"?q=a.b%28", {"alpha-ab-stats|Alpha a.b( Stats|"}},
      {"?q=a.b(", {"alpha-ab-stats|Alpha a.b( Stats|"}},
      {"?q=b(", {"alpha-ab-stats|Alpha a.b( Stats|", "axb-lookalike|axb( lookalike|"}},
      {"?q=beta", {"beta-board|BETA board|"}},
      {"?q=ALPHA+A", {"alpha-ab-stats|Alpha a.b( Stats|"}},
      {"?q=.*", {}},
      {"?q=[", {}},
      {"?q=board&q=alpha", {"beta-board|BETA board|"}},
      {"?q=nothing", {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(Search(cookie, c.query), c.hits) << c.query;

  // Asked for, each hit also says when it was last saved (epoch ms, to the
  // second the record keeps); the plain reply above keeps its three keys.
  const int64_t before_ms = (std::time(nullptr) - 1) * 1000;
  SaveOk(cookie, {{"title", "Gamma chart"}});
  HttpReply dated =
      HttpRequest(web_->port(), "GET", "/api/search/?q=gamma&with=modified", {{"Cookie", cookie}});
  ASSERT_EQ(dated.status, 200u) << dated.body;
  const json::array hits = json::parse(dated.body).as_array();
  ASSERT_EQ(hits.size(), 1u) << dated.body;
  const json::object& hit = hits[0].as_object();
  EXPECT_EQ(hit.size(), 4u);
  EXPECT_EQ(hit.at("id"), "gamma-chart");
  const int64_t at = hit.at("modifiedAt").to_number<int64_t>();
  EXPECT_GE(at, before_ms);
  EXPECT_LE(at, (std::time(nullptr) + 1) * 1000);
  EXPECT_EQ(at % 1000, 0);
}

// The same split as in the handler: 400 with the error text when the body cannot be read as its
// type, and 500 with an empty body when it can be read but gives no usable dashboard. The sound
// XML and the broken XML show the two side by side.
TEST_F(DashboardsLiveTest, RefusalsOverTheWire) {
  const std::string cookie = NewAccount("refusals@example.org");
  struct Case {
    const char* label;
    std::string type;
    std::string body;
    unsigned status;
    std::string reply;
  } const kCases[] = {
      {"text/plain", "text/plain", R"({"dashboard": {"title": "x"}})", 400,
       "{\"error\":\"bad request\"}\n"},
      {"malformed", kJsonType, R"({"dashboard": )", 400, "{\"error\":\"bad request\"}\n"},
      {"dashboard id a number", kJsonType, R"({"dashboard": {"title": "Refused", "id": 5}})", 500,
       ""},
      {"no title", kJsonType, R"({"dashboard": {"name": "Refused"}})", 500, ""},
      {"form", "application/x-www-form-urlencoded", "title=Refused", 500, ""},
      {"xml", "application/xml", "<c><Title>Refused</Title></c>", 500, ""},
      {"broken xml", "text/xml", "<c><Title>Refused</c>", 400, "{\"error\":\"bad request\"}\n"},
  };
  for (const auto& c : kCases) {
    HttpReply r = Save(cookie, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.error;
    EXPECT_EQ(r.body, c.reply) << c.label;
  }
  // The account is new and nothing it sent was accepted, so any hit at all would come from a
  // refused save.
  EXPECT_TRUE(Search(cookie, "").empty()) << "nothing refused may be stored";

  // Without a session the guard answers before any handler.
  HttpReply anonymous =
      HttpRequest(web_->port(), "POST", "/api/dashboard", {{"Content-Type", kJsonType}},
                  R"({"dashboard":{"title":"x"}})");
  // The body would be a valid save, so the redirect can only come from the missing session.
  EXPECT_EQ(anonymous.status, 302u);
  EXPECT_EQ(anonymous.header("Location"), "/login");
}

}  // namespace
}  // namespace plexora
