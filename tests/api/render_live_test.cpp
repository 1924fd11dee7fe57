// GET /api/render over HTTP against the real server binary, run in a
// working directory of its own whose _vendor/phantomjs holds a fake
// phantomjs, so what the renderer starts (or does not start) can be seen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "components/phantom_renderer.h"
#include "fixtures/fake_phantom.h"
#include "fixtures/files.h"
#include "fixtures/http_client.h"
#include "fixtures/process.h"

namespace plexora {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::HttpRequest;

constexpr const char* kCacheControl = "max-age=0, public, must-revalidate, proxy-revalidate";

using plexora::testing::ReadFile;
using plexora::testing::WriteFile;

class RenderLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::DocServerProcess::Start();
    ASSERT_TRUE(db_) << "the document server did not start";
    work_ = testing::MakeTempDir("plexora-render-live");
    ASSERT_FALSE(work_.empty());
    ASSERT_TRUE(plexora::testing::InstallFakePhantom(work_ + "/_vendor/phantomjs", work_));
    fs::copy(fs::path(PLEXORA_SOURCE_DIR) / "views", work_ + "/views", fs::copy_options::recursive);

    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = testing::FreePort();
      web_ = std::make_unique<testing::ChildProcess>(
          std::vector<std::string>{PLEXORA_SERVER_BIN},
          std::map<std::string, std::string>{
              {"PORT", std::to_string(port)},
              {"PLEXORA_DB_ADDRESS", "127.0.0.1:" + std::to_string(db_->port())},
              {"PLEXORA_SESSION_KEY", testing::kTestSessionKey},
          },
          work_ + ".log", work_);
      for (int i = 0; i < 500 && web_->running(); ++i) {
        if (testing::PortAnswers(port)) {
          port_ = port;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_NE(port_, 0) << "the web server did not start:\n" << (web_ ? web_->Output() : "");
  }

  void TearDown() override {
    WriteFile(work_ + "/go", "");  // lets any blocked fake end
    web_.reset();
    db_.reset();
    std::error_code ec;
    fs::remove_all(work_, ec);
    fs::remove(work_ + ".log", ec);
  }

  // As the app's pages ask: signed in.
  HttpReply Get(const std::string& target, testing::HttpHeaders headers = {}) {
    headers.push_back({"Cookie", testing::SignedInCookie()});
    return HttpRequest(port_, "GET", target, headers);
  }
  int Starts() const {
    std::string urls = ReadFile(work_ + "/urls");
    return static_cast<int>(std::count(urls.begin(), urls.end(), '\n'));
  }
  void Mode(const std::string& mode) { WriteFile(work_ + "/mode", mode); }

  std::unique_ptr<testing::DocServerProcess> db_;
  std::unique_ptr<testing::ChildProcess> web_;
  std::string work_;
  int port_ = 0;
};

TEST_F(RenderLiveTest, ServesTheImageThen304WhileItIsUnchanged) {
  const std::string target = "/api/render?url=http%3A%2F%2Fexample.com%2Fpage%3Fa%3D1";
  HttpReply first = Get(target);
  ASSERT_EQ(first.status, 200u) << first.error << first.body;
  EXPECT_EQ(first.header("Content-Type"), "image/png");
  EXPECT_EQ(first.body, "\x89PNG\r\n\x1a\nimage of http://example.com/page?a=1");
  EXPECT_EQ(first.header("Content-Length"), std::to_string(first.body.size()));
  EXPECT_EQ(first.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(first.header("Cache-Control"), kCacheControl);
  const std::string modified = first.header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_TRUE(fs::exists(work_ + "/data/png/" + components::getHash("http://example.com/page?a=1") +
                         ".png"))
      << "the image lands in data/png, which the server made";

  // The next run fails, so the image and its time stay as they were.
  Mode("fail");
  HttpReply again = Get(target, {{"If-Modified-Since", modified}});
  EXPECT_EQ(again.status, 304u);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.header("Cache-Control"), kCacheControl);
  EXPECT_EQ(Starts(), 2);

  HttpReply fresh = Get("/api/render?url=http://example.com/never-written");
  EXPECT_EQ(fresh.status, 404u);
  EXPECT_EQ(fresh.body, "404 page not found");

  // The child's output reached the server's standard output, whole lines.
  std::string log = web_->Output();
  EXPECT_NE(log.find("PhantomRenderer::renderToPng url http://example.com/page?a=1\n"),
            std::string::npos);
  EXPECT_NE(log.find("\nfake phantomjs says hello\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nfake phantomjs complains\n"), std::string::npos) << log;
}

TEST_F(RenderLiveTest, RefusesOtherSchemesWith400AndStartsNothing) {
  for (const char* query : {"url=file%3A%2F%2F%2Fetc%2Fpasswd", "url=data:text/html,%3Ch1%3Ehi",
                            "url=javascript:alert(1)", "url=chrome://settings",
                            "url=", "url=%C3%BF%00garbage", "url=FILE:///etc/passwd"}) {
    SCOPED_TRACE(query);
    HttpReply r = Get(std::string("/api/render?") + query);
    EXPECT_EQ(r.status, 400u) << r.error;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, "{\"error\":\"url must be an http or https URL\"}\n");
    EXPECT_EQ(r.header("Cache-Control"), kCacheControl);
  }
  EXPECT_EQ(Starts(), 0);
}

TEST_F(RenderLiveTest, WithoutUrlAnswers500Empty) {
  HttpReply r = Get("/api/render");
  EXPECT_EQ(r.status, 500u) << r.error;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Cache-Control"), kCacheControl);
  EXPECT_EQ(Starts(), 0);
}

// The server's bound and its 10-second limit are fixed, so this one takes
// about 9 seconds: the extra request waits that long for a slot.
TEST_F(RenderLiveTest, BeyondTheBoundARequestGets503) {
  Mode("block");
  const size_t bound = components::DefaultMaxRunning();
  std::vector<HttpReply> held(bound);
  std::vector<std::thread> holders;
  for (size_t i = 0; i < bound; ++i) {
    holders.emplace_back(
        [&, i] { held[i] = Get("/api/render?url=http://example.com/held/" + std::to_string(i)); });
  }
  for (int i = 0; i < 2000 && Starts() < static_cast<int>(bound); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(Starts(), static_cast<int>(bound)) << "the held renders did not all start";

  HttpReply busy = Get("/api/render?url=http://example.com/one-too-many");
  WriteFile(work_ + "/go", "");
  for (auto& t : holders) t.join();
  EXPECT_EQ(busy.status, 503u) << busy.error;
  EXPECT_EQ(busy.body, "{\"error\":\"renderer busy\"}\n");
  EXPECT_EQ(busy.header("Cache-Control"), kCacheControl);
  for (const HttpReply& r : held) EXPECT_EQ(r.status, 200u) << r.error;
  EXPECT_EQ(Starts(), static_cast<int>(bound)) << "the refused request started no child";
}

}  // namespace
}  // namespace plexora
