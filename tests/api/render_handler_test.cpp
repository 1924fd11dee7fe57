// GET /api/render through the whole pipeline, in memory, with a fake
// phantomjs in a temporary PhantomDir: the query rules, the refusals, the
// error page and the file reply.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/http_server.h"
#include "auth/session_test_support.h"
#include "components/phantom_renderer.h"
#include "fixtures/fake_phantom.h"
#include "fixtures/fake_store.h"
#include "fixtures/files.h"
#include "fixtures/process.h"
#include "http/engine_test_support.h"

namespace plexora::api {
namespace {

namespace fs = std::filesystem;
using components::getHash;
using components::PhantomRenderer;
using components::RenderLimits;
using http::testing::HeaderOf;
using http::testing::ServeOnce;

constexpr const char* kCacheControl = "max-age=0, public, must-revalidate, proxy-revalidate";

using plexora::testing::ReadFile;
using plexora::testing::WriteFile;

// What the reply carries: a small file goes in the body, a larger one is
// streamed by the connection from the file.
std::string BodyOf(Context& c) {
  if (c.file()) return ReadFile(c.file()->string());
  return c.response().body();
}

class RenderHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = plexora::testing::MakeTempDir("plexora-render-handler");
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(plexora::testing::InstallFakePhantom(root_ + "/phantom", root_));
    Build({});
  }
  void TearDown() override {
    WriteFile(root_ + "/go", "");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void Build(RenderLimits limits) {
    server_.reset();
    auto renderer = std::make_shared<PhantomRenderer>(root_ + "/png", root_ + "/phantom", limits);
    server_ = std::make_unique<HttpServer>("0", std::make_shared<plexora::testing::FakeStore>(),
                                           renderer);
    server_->BuildPipeline();
  }

  // As a signed-in browser's page asks: with its session cookie.
  std::unique_ptr<Context> Get(const std::string& target, http::testing::Headers h = {}) {
    h.push_back({"Cookie", auth::testing::CookieHeader({{"login", true}, {"accountId", 7}})});
    return ServeOnce(server_->router(), http::verb::get, target, h);
  }

  std::vector<std::string> Urls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(root_ + "/urls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string ImagePath(const std::string& url) const {
    return root_ + "/png/" + getHash(url) + ".png";
  }

  std::string root_;
  auth::testing::ScopedSessionStore sessions_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(RenderHandlerTest, OnlyASignedInVisitorGetsARender) {
  struct Case {
    const char* what;
    http::testing::Headers headers;
  };
  const std::vector<Case> cases = {
      {"no cookie", {}},
      {"logged out",
       {{"Cookie", auth::testing::CookieHeader({{"login", nullptr}, {"accountId", 7}})}}},
      {"forged", {{"Cookie", "plexora-session=bm90IGEgY29va2ll"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = ServeOnce(server_->router(), http::verb::get,
                           "/api/render?url=http://127.0.0.1:9/", c.headers);
    EXPECT_EQ(reply->status(), 401u);
    EXPECT_EQ(HeaderOf(*reply, "Location"), "");
    EXPECT_EQ(HeaderOf(*reply, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply->response().body(), "{\"error\":\"unauthorized\"}\n");
    EXPECT_FALSE(reply->file());
  }
  EXPECT_TRUE(Urls().empty()) << "no child may start for an anonymous request";
  EXPECT_FALSE(fs::exists(ImagePath("http://127.0.0.1:9/")));
}

TEST_F(RenderHandlerTest, ReadsTheFirstDecodableUrlOfTheQuery) {
  struct Case {
    const char* query;
    const char* url;
  };
  const std::vector<Case> cases = {
      {"url=http%3A%2F%2Fexample.com%2Fa%20b%3Fq%3D1%26r%3D2", "http://example.com/a b?q=1&r=2"},
      {"url=http://example.com/a+b", "http://example.com/a b"},
      {"url=http://first.example/&url=http://second.example/", "http://first.example/"},
      {"url=http://example.com/a;b=c", "http://example.com/a"},
      {"x=1&url=http://bad.example/%zz&url=http://ok.example/", "http://ok.example/"},
      {"other=1;url=http://example.com/%22quoted%22", "http://example.com/\"quoted\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = Get(std::string("/api/render?") + c.query);
    EXPECT_EQ(reply->status(), 200u);
    EXPECT_EQ(HeaderOf(*reply, "Content-Type"), "image/png");
    EXPECT_EQ(HeaderOf(*reply, "Cache-Control"), kCacheControl);
    EXPECT_EQ(BodyOf(*reply), std::string("\x89PNG\r\n\x1a\nimage of ") + c.url);
    EXPECT_TRUE(fs::exists(ImagePath(c.url)));
    ASSERT_FALSE(Urls().empty());
    EXPECT_EQ(Urls().back(), c.url);
  }
  EXPECT_EQ(Urls().size(), cases.size());
}

TEST_F(RenderHandlerTest, WithoutAUrlParameterAnswers500EmptyAndStartsNothing) {
  for (const char* target : {"/api/render", "/api/render?", "/api/render?urx=http://a/",
                             "/api/render?URL=http://a/", "/api/render?x=1&y"}) {
    SCOPED_TRACE(target);
    auto reply = Get(target);
    EXPECT_EQ(reply->status(), 500u);
    EXPECT_EQ(reply->response().body(), "");
    EXPECT_FALSE(reply->file());
    EXPECT_EQ(HeaderOf(*reply, "Cache-Control"), kCacheControl);
  }
  EXPECT_TRUE(Urls().empty());
}

TEST_F(RenderHandlerTest, RefusesUrlsThatAreNotHttpWith400) {
  for (const char* query : {"url=", "url=file:///etc/passwd", "url=data:text/html,hi",
                            "url=javascript:alert(1)", "url=chrome://settings", "url=garbage",
                            "url=file%3A%2F%2F%2Fetc%2Fshadow", "url=ftp://a/"}) {
    SCOPED_TRACE(query);
    auto reply = Get(std::string("/api/render?") + query);
    EXPECT_EQ(reply->status(), 400u);
    EXPECT_EQ(HeaderOf(*reply, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply->response().body(), "{\"error\":\"url must be an http or https URL\"}\n");
  }
  EXPECT_TRUE(Urls().empty()) << "no child may start for a refused URL";
  EXPECT_FALSE(fs::exists(root_ + "/png"));
}

TEST_F(RenderHandlerTest, NoImageIs404AndAnOlderImageIsSentInstead) {
  WriteFile(root_ + "/mode", "fail");
  auto none = Get("/api/render?url=http://example.com/none");
  EXPECT_EQ(none->status(), 404u);
  EXPECT_EQ(none->response().body(), "404 page not found");

  WriteFile(root_ + "/mode", "write");
  auto first = Get("/api/render?url=http://example.com/kept");
  ASSERT_EQ(first->status(), 200u);
  WriteFile(root_ + "/mode", "fail");
  auto again = Get("/api/render?url=http://example.com/kept");
  EXPECT_EQ(again->status(), 200u);
  EXPECT_EQ(ReadFile(ImagePath("http://example.com/kept")),
            "\x89PNG\r\n\x1a\nimage of http://example.com/kept");
  EXPECT_EQ(Urls().size(), 3u) << "every request runs the child again";
}

TEST_F(RenderHandlerTest, FileReplyHonoursConditionsAndRanges) {
  const std::string target = "/api/render?url=http://example.com/img";
  auto first = Get(target);
  ASSERT_EQ(first->status(), 200u);
  std::string modified = HeaderOf(*first, "Last-Modified");
  EXPECT_FALSE(modified.empty());
  EXPECT_EQ(HeaderOf(*first, "Accept-Ranges"), "bytes");
  EXPECT_EQ(BodyOf(*first), ReadFile(ImagePath("http://example.com/img")));

  // A failing run leaves the image and its time as they were.
  WriteFile(root_ + "/mode", "fail");
  auto unchanged = Get(target, {{"If-Modified-Since", modified}});
  EXPECT_EQ(unchanged->status(), 304u);
  auto part = Get(target, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part->status(), 206u);
  EXPECT_EQ(HeaderOf(*part, "Content-Range").rfind("bytes 0-3/", 0), 0u);
  auto beyond = Get(target, {{"Range", "bytes=100000-"}});
  EXPECT_EQ(beyond->status(), 416u);
}

TEST_F(RenderHandlerTest, ABusyRendererAnswers503) {
  RenderLimits limits;
  limits.max_running = 1;
  limits.time_limit = std::chrono::milliseconds(5000);
  limits.min_run = std::chrono::milliseconds(4800);  // so a slot is waited for 200 ms
  Build(limits);
  WriteFile(root_ + "/mode", "block");
  std::unique_ptr<Context> held;
  std::thread holder([&] { held = Get("/api/render?url=http://example.com/held"); });
  for (int i = 0; i < 2000 && Urls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(Urls().size(), 1u) << "the first render never started";

  auto busy = Get("/api/render?url=http://example.com/refused");
  WriteFile(root_ + "/go", "");
  holder.join();
  EXPECT_EQ(busy->status(), 503u);
  EXPECT_EQ(busy->response().body(), "{\"error\":\"renderer busy\"}\n");
  EXPECT_EQ(HeaderOf(*busy, "Retry-After"), "1");
  EXPECT_EQ(HeaderOf(*busy, "Cache-Control"), kCacheControl);
  EXPECT_EQ(held->status(), 200u);
  EXPECT_EQ(Urls().size(), 1u);
}

TEST_F(RenderHandlerTest, AStartFailureAnswersTheErrorPageAndRecordsWhy) {
  fs::remove(root_ + "/phantom/phantomjs");
  auto reply = Get("/api/render?url=http://example.com/");
  EXPECT_EQ(reply->status(), 500u);
  EXPECT_EQ(HeaderOf(*reply, "Content-Type"), "text/html");
  EXPECT_NE(reply->response().body().find("Rendering is unavailable"), std::string::npos)
      << reply->response().body();
  EXPECT_EQ(reply->response().body().find("[["), std::string::npos) << "the page is rendered";
  ASSERT_EQ(reply->errors().size(), 1u);
  EXPECT_NE(reply->errors()[0].text.find(root_ + "/phantom/phantomjs"), std::string::npos)
      << reply->errors()[0].text;

  // Without the page on disk the reply is still 500 text/html, empty, and the
  // failed lookup is recorded as well.
  fs::path saved = fs::current_path();
  fs::current_path(root_);
  auto bare = Get("/api/render?url=http://example.com/");
  fs::current_path(saved);
  EXPECT_EQ(bare->status(), 500u);
  EXPECT_EQ(HeaderOf(*bare, "Content-Type"), "text/html");
  EXPECT_EQ(bare->response().body(), "");
  ASSERT_EQ(bare->errors().size(), 2u);
  EXPECT_NE(bare->errors()[1].meta.find("error.html"), std::string::npos);
}

// Called directly, without the chain.
TEST_F(RenderHandlerTest, TheHandlerWritesNothingAfterItsErrorReply) {
  Context c(http::testing::MakeRequest(http::verb::get, "/api/render?url=file:///etc/passwd"),
            "127.0.0.1:40000");
  boost::asio::io_context io;
  boost::asio::co_spawn(io, server_->renderToPng(c), boost::asio::detached);
  io.run();
  EXPECT_TRUE(c.written());
  EXPECT_EQ(c.status(), 400u);
  EXPECT_FALSE(c.file()) << "no file may follow an error reply";
  EXPECT_TRUE(Urls().empty());
}

}  // namespace
}  // namespace plexora::api
