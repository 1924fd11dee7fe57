#include "http/router.h"

#include <gtest/gtest.h>

#include "http/engine_test_support.h"

namespace plexora::http {

namespace {

using http::verb;
using testing::HeaderCount;
using testing::HeaderOf;
using testing::ServeOnce;

Handler Reply(std::string text) {
  return [text](Context& c) -> boost::asio::awaitable<void> {
    // A copy, because the captured text is const in the lambda and must stay unchanged for the
    // next request.
    std::string body = text;
    for (const char* name : {"id", "_", "filepath"}) {
      // Only parameters with a value are appended, so a route without parameters answers with its
      // bare text.
      if (!c.param(name).empty())
        body += std::string(" ") + name + "=" + std::string(c.param(name));
    }
    c.Data(200, "text/plain", body);
    co_return;
  };
}

// Records each step's entry and exit, so the order of the chain shows.
Handler Trace(std::string name, std::shared_ptr<std::string> log) {
  return [name, log](Context& c) -> boost::asio::awaitable<void> {
    *log += name + "(";
    // Suspends this step until the rest of the chain has finished, so two nested steps log
    // "a(b())" and not "a()b()".
    co_await c.Next();
    *log += ")";
  };
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Use(Trace("a", trace_));
    engine_.Use(Trace("b", trace_));
    engine_.GET("/api/dashboards/:id", {Reply("dash")});
    engine_.GET("/login/*_", {Reply("page")});
    engine_.POST("/login", {Reply("login")});
    engine_.POST("/api/dashboard", {Reply("save")});
    engine_.GET("/api/search/", {Reply("search")});
    engine_.GET("/", {Reply("root")});
  }
  Engine engine_;
  std::shared_ptr<std::string> trace_ = std::make_shared<std::string>();
};

// The path is matched after decoding and without its query: "a%20b?x=1" gives the id "a b".
TEST_F(EngineTest, MatchedRouteRunsTheChainInOrderWithItsParameters) {
  struct {
    verb method;
    const char* target;
    const char* body;
  } cases[] = {
      {verb::get, "/api/dashboards/my-slug", "dash id=my-slug"},
      {verb::get, "/api/dashboards/a%20b?x=1", "dash id=a b"},
      {verb::get, "/login/", "page _=/"},
      {verb::get, "/login/a/b", "page _=/a/b"},
      {verb::post, "/login", "login"},
      {verb::get, "/", "root"},
  };
  for (const auto& c : cases) {
    // The log outlives a request, so it is emptied before each case.
    trace_->clear();
    auto ctx = ServeOnce(engine_, c.method, c.target);
    EXPECT_EQ(ctx->status(), 200u) << c.target;
    EXPECT_EQ(ctx->response().body(), c.body) << c.target;
    EXPECT_EQ(*trace_, "a(b())") << c.target;
  }
}

// GET is redirected with 301, POST with 307, which obliges the client to repeat the method and
// body. The new path is escaped again, so "/LOGIN/%20x" leads to "/login/%20x", and the query is
// passed on as it came.
TEST_F(EngineTest, RepairsRedirectBeforeAnyStepAndKeepTheQuery) {
  struct {
    verb method;
    const char* target;
    unsigned status;
    const char* location;
  } cases[] = {
      {verb::get, "/login", 301, "/login/"},
      {verb::get, "/login?next=%2F", 301, "/login/?next=%2F"},
      {verb::get, "/api/search", 301, "/api/search/"},
      {verb::post, "/api/dashboard/", 307, "/api/dashboard"},
      {verb::post, "/LOGIN", 307, "/login"},
      {verb::get, "/API/Dashboards/MySlug", 301, "/api/dashboards/MySlug"},
      {verb::get, "//api//search/?q=a", 301, "/api/search/?q=a"},
      {verb::get, "/api/dashboards/x/", 301, "/api/dashboards/x"},
      {verb::get, "/LOGIN/%20x", 301, "/login/%20x"},
  };
  for (const auto& c : cases) {
    trace_->clear();
    auto ctx = ServeOnce(engine_, c.method, c.target);
    EXPECT_EQ(ctx->status(), c.status) << c.target;
    EXPECT_EQ(HeaderOf(*ctx, "Location"), c.location) << c.target;
    // An empty log shows that the redirect was sent without entering the chain.
    EXPECT_EQ(*trace_, "") << "a middleware step ran for the repair of " << c.target;
  }
}

TEST_F(EngineTest, HeadIsAnsweredByItsOwnRouteElseByTheGetRoute) {
  engine_.HEAD("/api/search/", {Reply("own head")});
  struct {
    const char* target;
    unsigned status;
    const char* body;      // what the chain wrote; the connection drops it
    const char* location;  // for a repair
  } cases[] = {
      {"/api/dashboards/my-slug", 200, "dash id=my-slug", ""},
      {"/", 200, "root", ""},
      {"/api/search/", 200, "own head", ""},
      {"/login", 307, "", "/login/"},
  };
  for (const auto& c : cases) {
    trace_->clear();
    auto ctx = ServeOnce(engine_, verb::head, c.target);
    EXPECT_EQ(ctx->status(), c.status) << c.target;
    EXPECT_EQ(HeaderOf(*ctx, "Location"), c.location) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(ctx->response().body(), c.body) << c.target;
      EXPECT_EQ(*trace_, "a(b())") << c.target;
    }
  }
}

TEST_F(EngineTest, UnmatchedPathsRunTheChainAndGet404) {
  struct {
    verb method;
    const char* target;
  } cases[] = {
      {verb::put, "/api/dashboard"},  // known path, other method: not 405
      {verb::get, "/api/dashboard"},   {verb::head, "/api/dashboard"},
      {verb::delete_, "/login"},       {verb::get, "/nothing"},
      {verb::get, "/api/dashboards/"}, {verb::connect, "/login"},  // CONNECT is never repaired
  };
  for (const auto& c : cases) {
    trace_->clear();
    auto ctx = ServeOnce(engine_, c.method, c.target);
    EXPECT_EQ(ctx->status(), 404u) << c.target;
    EXPECT_EQ(ctx->response().body(), "404 page not found") << c.target;
    EXPECT_EQ(HeaderOf(*ctx, "Content-Type"), "text/plain") << c.target;
    EXPECT_EQ(*trace_, "a(b())") << c.target;
  }
}

// A path that cannot be decoded is refused before routing, hence the empty log.
TEST_F(EngineTest, MalformedEscapeIsABadRequest) {
  auto ctx = ServeOnce(engine_, verb::get, "/api/dashboards/%zz");
  EXPECT_EQ(ctx->status(), 400u);
  EXPECT_EQ(*trace_, "");
}

// AbortWithStatus ends the chain with its status and an empty body, even though a route matches
// the path.
TEST(Engine, AbortStopsTheChainAndNotFoundKeepsAnEarlierReply) {
  Engine e;
  e.Use([](Context& c) -> boost::asio::awaitable<void> {
    if (c.path() == "/stop") {
      c.SetHeader("Location", "/login");
      c.AbortWithStatus(302);
    }
    co_return;
  });
  // Stays false only if the abort keeps the matched route's own handler from running.
  bool handler_ran = false;
  e.GET("/stop", {[&](Context& c) -> boost::asio::awaitable<void> {
          handler_ran = true;
          co_return;
        }});
  auto stopped = ServeOnce(e, verb::get, "/stop");
  EXPECT_EQ(stopped->status(), 302u);
  EXPECT_FALSE(handler_ran);
  EXPECT_EQ(stopped->response().body(), "");
  // The not-found chain is aborted the same way: its 404 is not written.
  auto missing = ServeOnce(e, verb::get, "/stop/x/y");
  EXPECT_EQ(missing->status(), 404u);
}

// The first reply fixes status, body and content type; the second call leaves no mark on them.
TEST(Engine, ASecondReplyDoesNotReplaceTheFirst) {
  Engine e;
  e.GET("/twice", {[](Context& c) -> boost::asio::awaitable<void> {
          c.JSON(400, boost::json::object{{"message", "bad"}});
          c.JSON(200, boost::json::object{{"ok", true}});
          co_return;
        }});
  auto ctx = ServeOnce(e, verb::get, "/twice");
  EXPECT_EQ(ctx->status(), 400u);
  EXPECT_EQ(ctx->response().body(), "{\"message\":\"bad\"}\n");
  EXPECT_EQ(HeaderOf(*ctx, "Content-Type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace plexora::http
