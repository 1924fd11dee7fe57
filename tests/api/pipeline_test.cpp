// The whole pipeline as ListenAndServe builds it: the route table with its
// guard and pages, the index page's failures, the listener's bind error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "api/http_server.h"
#include "fixtures/process.h"
#include "http/connection.h"
#include "http/engine_test_support.h"

namespace plexora::api {
namespace {

namespace fs = std::filesystem;
using http::verb;
using http::testing::HeaderCount;
using http::testing::HeaderOf;
using http::testing::ServeOnce;
namespace testing = http::testing;

// The whole pipeline as ListenAndServe builds it, without a socket.
class RouteTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new HttpServer("0", nullptr, nullptr);
    server_->BuildPipeline();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static HttpServer* server_;
};
HttpServer* RouteTable::server_ = nullptr;

TEST_F(RouteTable, EdgeCasesOfTheTable) {
  constexpr const char* kCache = "max-age=0, public, must-revalidate, proxy-revalidate";
  struct {
    verb method;
    const char* target;
    unsigned status;
    const char* location;  // "" when none
    bool cache_header;
  } cases[] = {
      // Repairs: no middleware, so no cache header.
      {verb::get, "/login", 301, "/login/", false},
      {verb::get, "/dashboard", 301, "/dashboard/", false},
      {verb::get, "/api/search", 301, "/api/search/", false},
      {verb::post, "/api/dashboard/", 307, "/api/dashboard", false},
      {verb::get, "/API/Render?url=x", 301, "/api/render?url=x", false},
      {verb::get, "/public", 301, "/public/", false},
      {verb::head, "/img", 307, "/img/", false},
      // The guard's redirect and the not-found handling run the chain.
      {verb::get, "/", 302, "/login", true},
      {verb::get, "/dashboard/", 302, "/login", true},
      {verb::get, "/dashboard/some-slug", 302, "/login", true},
      {verb::get, "/api/search/?q=x", 302, "/login", true},
      {verb::put, "/api/dashboard", 404, "", true},
      // HEAD is answered wherever GET is.
      {verb::head, "/", 302, "/login", true},
      {verb::head, "/login/", 200, "", true},
      {verb::head, "/api/search/?q=x", 302, "/login", true},
      {verb::head, "/metrics", 200, "", true},
      {verb::head, "/api/render?url=http://a/", 401, "", true},
      {verb::head, "/api/dashboard", 404, "", true},
      {verb::get, "/logout", 404, "", true},
      // The open pages.
      {verb::get, "/login/", 200, "", true},
      {verb::get, "/register/anything", 200, "", true},
      {verb::get, "/login/deep/path?x=1", 200, "", true},
  };
  for (const auto& c : cases) {
    auto ctx = ServeOnce(server_->router(), c.method, c.target);
    EXPECT_EQ(ctx->status(), c.status) << c.target;
    EXPECT_EQ(HeaderOf(*ctx, "Location"), c.location) << c.target;
    EXPECT_EQ(HeaderCount(*ctx, "Cache-Control"), c.cache_header ? 1u : 0u) << c.target;
    if (c.cache_header) {
      EXPECT_EQ(HeaderOf(*ctx, "Cache-Control"), kCache) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(ctx->response().body(), "404 page not found") << c.target;
    }
    if (c.status == 302) {
      EXPECT_EQ(ctx->response().body(), "") << c.target;
    }
  }
}

TEST_F(RouteTable, IndexPageIsTheRenderedShell) {
  auto ctx = ServeOnce(server_->router(), verb::get, "/login/");
  EXPECT_EQ(HeaderOf(*ctx, "Content-Type"), "text/html");
  const std::string& body = ctx->response().body();
  EXPECT_NE(body.find("<div id=\"app\"></div>"), std::string::npos) << body;
  // The code comes from its versioned address, kept by browsers for a year.
  std::smatch script;
  ASSERT_TRUE(std::regex_search(body, script, std::regex("src=\"(/app/~[0-9a-f]{12}/main\\.js)\"")))
      << body;
  auto code = ServeOnce(server_->router(), verb::get, script[1].str());
  EXPECT_EQ(code->status(), 200u);
  EXPECT_EQ(HeaderOf(*code, "Cache-Control"), "public, max-age=31536000, immutable");
  auto plain = ServeOnce(server_->router(), verb::get, "/app/main.js");
  EXPECT_EQ(HeaderOf(*plain, "Cache-Control"),
            "max-age=0, public, must-revalidate, proxy-revalidate");
  EXPECT_EQ(body.find("[["), std::string::npos) << "an action was left unrendered";
  EXPECT_TRUE(ctx->errors().empty());
  // Only the server's own scripts and styles run; the shell has no inline
  // script for the policy to break.
  std::string policy = HeaderOf(*ctx, "Content-Security-Policy");
  for (const char* directive :
       {"default-src 'self'", "script-src 'self';", "style-src 'self';",
        "img-src 'self' data: blob: http: https:;", "connect-src 'self' http: https:;",
        "object-src 'none'", "frame-ancestors 'self'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
  }
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_EQ(HeaderOf(*ctx, "Referrer-Policy"), "same-origin");
  std::regex inline_script("<script(?![^>]*\\bsrc=)[^>]*>");
  EXPECT_FALSE(std::regex_search(body, inline_script)) << body;
}

// Runs the real pipeline in a scratch working directory whose
// views/index.html is `page` (or is missing when `page` is null).
class IndexInDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::current_path();
    dir_ = plexora::testing::MakeTempDir("plexora-views");
  }
  void TearDown() override {
    fs::current_path(saved_);
    fs::remove_all(dir_);
  }
  std::unique_ptr<Context> GetLoginPage(const char* page, std::string* log_text) {
    if (page != nullptr) {
      fs::create_directories(fs::path(dir_) / "views");
      std::ofstream(fs::path(dir_) / "views/index.html") << page;
    }
    fs::current_path(dir_);
    HttpServer server("0", nullptr, nullptr);
    server.BuildPipeline();
    fs::current_path(saved_);
    http::testing::CaptureFd out(STDOUT_FILENO);
    auto c = ServeOnce(server.router(), http::verb::get, "/login/");
    *log_text = out.Text();
    return c;
  }
  fs::path saved_;
  std::string dir_;
};

TEST_F(IndexInDirectory, APageReadingThePrivateTitleAnswers500AndRecordsTheError) {
  std::string log_text;
  auto c = GetLoginPage("<html>\n<title>[[.title]]</title>", &log_text);
  EXPECT_EQ(c->status(), 500u);
  EXPECT_EQ(c->response().body(), "");
  ASSERT_EQ(c->errors().size(), 1u);
  EXPECT_NE(c->errors()[0].text.find("title is an unexported field"), std::string::npos);
  EXPECT_TRUE(
      std::regex_match(c->errors()[0].meta,
                       std::regex("name: index\\.html, data: indexViewModel\\{Assets:"
                                  "\"/app/~[0-9a-f]{12}\" Vendor:\"/public/~[0-9a-f]{12}/vendor\" "
                                  "title:\"Welcome to Plexora-Pro\"\\}")))
      << c->errors()[0].meta;
  EXPECT_NE(log_text.find(" 500 \x1b[0m|"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("Error #01: template: index.html:2:"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("     Meta: name: index.html"), std::string::npos) << log_text;
}

TEST_F(IndexInDirectory, AMissingPageIsNotFatalButEveryRequestFails) {
  std::string log_text;
  auto c = GetLoginPage(nullptr, &log_text);
  EXPECT_EQ(c->status(), 500u);
  ASSERT_EQ(c->errors().size(), 1u);
  EXPECT_NE(c->errors()[0].text.find("\"index.html\" is undefined"), std::string::npos);
}

TEST_F(IndexInDirectory, AnUnparsablePageIsNotFatalButEveryRequestFails) {
  std::string log_text;
  auto c = GetLoginPage("<p>[[.x</p>", &log_text);
  EXPECT_EQ(c->status(), 500u);
  ASSERT_EQ(c->errors().size(), 1u);
  EXPECT_NE(c->errors()[0].text.find("unclosed action"), std::string::npos) << c->errors()[0].text;
}

TEST(Pipeline, ListenAndServeOnATakenPortReturnsTheBindError) {
  auto taken = http::Listener::Open("0");
  ASSERT_TRUE(taken) << taken.error().message();
  const int port_ = (*taken)->port();
  HttpServer server(std::to_string(port_), nullptr, nullptr);
  http::testing::CaptureFd out(STDOUT_FILENO);
  auto start = std::chrono::steady_clock::now();
  Error err = server.ListenAndServe();
  auto spent = std::chrono::steady_clock::now() - start;
  std::string text = out.Text();
  EXPECT_LT(spent, std::chrono::seconds(5));
  EXPECT_EQ(err.message(),
            "listen tcp :" + std::to_string(port_) + ": bind: Address already in use");
  EXPECT_NE(text.find("[INFO] Starting Http Listener on port " + std::to_string(port_) + "\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace plexora::api
