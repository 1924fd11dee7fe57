// The renderer with the real phantomjs stand-in and Chromium, rendering
// pages that the test serves itself on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "components/phantom_renderer.h"
#include "components/png_decode.h"
#include "components/render_start.h"
#include "fixtures/files.h"
#include "fixtures/process.h"

namespace plexora::components {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using plexora::testing::ReadFile;

using plexora::testing::Start;

std::string SolidPage(const std::string& css_colour) {
  return "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:" +
         css_colour + "}</style></head><body></body></html>";
}

// A tiny HTTP server on 127.0.0.1: every request gets the page for its
// path (or a 404), one thread per connection so a browser's spare
// connections never hold up the real one. With `hang`, requests are read
// and never answered.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages, bool hang = false)
      : pages_(std::move(pages)), hang_(hang) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~PageServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    if (hang_) {
      // Hold the connection until the server goes away.
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    auto it = pages_.find(path);
    std::string status = it == pages_.end() ? "404 Not Found" : "200 OK";
    std::string body = it == pages_.end() ? "" : it->second;
    std::string reply = "HTTP/1.1 " + status +
                        "\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  }

  std::map<std::string, std::string> pages_;
  bool hang_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

class ChromiumRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    images_dir_ = testing::MakeTempDir("plexora-chromium-render");
    ASSERT_FALSE(images_dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(images_dir_, ec);
  }

  // Every pixel of the image at `path` is within 2 of `rgb` on each channel.
  void ExpectSolid(const std::string& path, std::array<int, 3> rgb) {
    std::string why;
    auto png = testing::DecodePng(ReadFile(path), &why);
    ASSERT_TRUE(png) << path << ": " << why;
    ASSERT_EQ(png->width, 100u);
    ASSERT_EQ(png->height, 100u);
    int off = 0;
    for (uint32_t y = 0; y < png->height; ++y) {
      for (uint32_t x = 0; x < png->width; ++x) {
        auto px = png->rgb(x, y);
        for (int c = 0; c < 3; ++c) off += std::abs(px[c] - rgb[c]) > 2;
      }
    }
    auto centre = png->rgb(50, 50);
    EXPECT_EQ(off, 0) << "centre pixel " << centre[0] << "," << centre[1] << "," << centre[2];
  }

  std::string images_dir_;
  const std::string phantom_dir_ = std::string(PLEXORA_SOURCE_DIR) + "/_vendor/phantomjs";
};

TEST_F(ChromiumRenderTest, RendersAServedPageToA100By100PngOfItsColour) {
  PageServer server({{"/green", SolidPage("rgb(18, 171, 52)")}});
  PhantomRenderer renderer(images_dir_, phantom_dir_);
  asio::io_context io;
  auto f = Start(io, renderer, server.url("/green"));
  io.run();
  auto got = f.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, images_dir_ + "/" + getHash(server.url("/green")) + ".png");
  ASSERT_TRUE(fs::exists(*got)) << "the stand-in wrote no image";
  ExpectSolid(*got, {18, 171, 52});
}

TEST_F(ChromiumRenderTest, RendersTwoPagesAtOnceIntoTheirOwnFiles) {
  PageServer server({{"/red", SolidPage("#ff0000")}, {"/blue", SolidPage("#0000ff")}});
  PhantomRenderer renderer(images_dir_, phantom_dir_);
  asio::io_context io;
  auto red = Start(io, renderer, server.url("/red"));
  auto blue = Start(io, renderer, server.url("/blue"));
  io.run();
  auto red_path = red.get();
  auto blue_path = blue.get();
  ASSERT_TRUE(red_path.ok() && blue_path.ok());
  ExpectSolid(*red_path, {255, 0, 0});
  ExpectSolid(*blue_path, {0, 0, 255});
}

// True while some process that is still alive (not a zombie) has `token`
// in its command line.
bool AnyLiveProcessMentions(const std::string& token) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(e.path().string() + "/cmdline");
    if (cmdline.find(token) == std::string::npos) continue;
    std::string stat = ReadFile(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && !stat.empty()) return true;
  }
  return false;
}

TEST_F(ChromiumRenderTest, TheTimeLimitKillsChromiumToo) {
  RenderLimits limits;
  // Chromium gives up on a page 5 s after it starts to load it, and then
  // exits by itself; a kill at 4 s is ours whenever Chromium has asked for
  // the page by then. On a machine too busy for Chromium to get that far,
  // the run counts for nothing and is tried again.
  limits.time_limit = std::chrono::milliseconds(4000);
  PhantomRenderer renderer(images_dir_, phantom_dir_, limits);
  bool exercised = false;
  for (int attempt = 0; attempt < 3 && !exercised; ++attempt) {
    PageServer server({}, /*hang=*/true);
    const std::string token =
        "never-answered-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    bool lives_on = true;
    asio::io_context io;
    auto f = Start(io, renderer, server.url("/" + token), [&] {
      // SIGKILL is not refused, but a dying process takes a moment to be done.
      for (int i = 0; i < 100 && lives_on; ++i) {
        lives_on = AnyLiveProcessMentions(token);
        if (lives_on) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    io.run();
    auto got = f.get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    exercised = server.requests() >= 1;
    EXPECT_FALSE(lives_on) << "a process of the killed render lives on";
    EXPECT_FALSE(fs::exists(*got));
    EXPECT_TRUE(fs::is_empty(images_dir_)) << "no temporary file may be left";
  }
  EXPECT_TRUE(exercised) << "Chromium never asked for the page before the limit";
}

// The stand-in on its own, as PhantomJS would be run: any size, exactly.
TEST_F(ChromiumRenderTest, TheStandInWritesExactlyTheSizeAskedFor) {
  PageServer server({{"/purple", SolidPage("rgb(120, 40, 200)")}});
  struct Size {
    int width, height;
  };
  for (Size size : {Size{120, 80}, Size{33, 250}}) {
    const std::string png = images_dir_ + "/out-" + std::to_string(size.width) + ".png";
    testing::ChildProcess run(
        {phantom_dir_ + "/phantomjs", phantom_dir_ + "/render.js", "url=" + server.url("/purple"),
         "width=" + std::to_string(size.width), "height=" + std::to_string(size.height),
         "png=" + png},
        {}, images_dir_ + "/run.log");
    ASSERT_EQ(run.Wait(20000), 0) << run.Output();
    std::string why;
    auto image = testing::DecodePng(ReadFile(png), &why);
    ASSERT_TRUE(image) << why;
    EXPECT_EQ(image->width, static_cast<uint32_t>(size.width));
    EXPECT_EQ(image->height, static_cast<uint32_t>(size.height));
    EXPECT_EQ(image->rgb(size.width / 2, size.height / 2), (std::array<int, 3>{120, 40, 200}));
  }
}

// The profiles of browsers that were killed outright are swept once they
// are old, when a browser starts. The run gets a temporary directory and a
// browser of its own, so renders elsewhere (an earlier test's warm browser
// among them) do not show up here.
TEST_F(ChromiumRenderTest, TheStandInCleansUpProfiles) {
  const fs::path tmp = fs::path(images_dir_) / "tmp";
  const fs::path stale = tmp / "plexora-chromium-profile-stale";
  const fs::path young = tmp / "plexora-chromium-profile-young";
  const fs::path other = tmp / "someone-elses-old-directory";
  for (const fs::path& dir : {stale / "Default", young, other}) fs::create_directories(dir);
  for (const fs::path& dir : {stale, other}) {
    fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  PageServer server({{"/", SolidPage("white")}});
  testing::ChildProcess run(
      {phantom_dir_ + "/phantomjs", phantom_dir_ + "/render.js", "url=" + server.url("/"),
       "width=100", "height=100", "png=" + images_dir_ + "/out.png"},
      {{"TMPDIR", tmp.string()}, {"PLEXORA_RENDER_DIR", images_dir_ + "/render"}},
      images_dir_ + "/run.log");
  ASSERT_EQ(run.Wait(20000), 0) << run.Output();
  EXPECT_TRUE(fs::exists(images_dir_ + "/out.png"));
  std::set<std::string> left;
  int warm = 0;
  for (const auto& e : fs::directory_iterator(tmp)) {
    const std::string name = e.path().filename().string();
    // The warm browser that rendered stays for the next render, with its
    // profile (named after its live pid) or, when it runs as another user,
    // a directory of its own.
    const std::string prefix = "plexora-chromium-profile-";
    size_t digits = name.rfind(prefix, 0) == 0 ? name.find_first_not_of("0123456789", prefix.size())
                                               : std::string::npos;
    bool live_profile = digits != std::string::npos && digits > prefix.size() &&
                        name[digits] == '-' &&
                        fs::exists("/proc/" + name.substr(prefix.size(), digits - prefix.size()));
    if (live_profile || name.rfind("plexora-browser-", 0) == 0) {
      ++warm;
      continue;
    }
    left.insert(name);
  }
  EXPECT_LE(warm, 1);
  // The stale profile is swept, the young one may be in use, a directory of
  // another kind is none of the stand-in's business.
  EXPECT_EQ(left, (std::set<std::string>{"plexora-chromium-profile-young",
                                         "someone-elses-old-directory"}));
}

TEST_F(ChromiumRenderTest, TheStandInRefusesBadArguments) {
  const std::string png = images_dir_ + "/bad.png";
  const std::vector<std::vector<std::string>> cases = {
      {"url=file:///etc/passwd", "width=100", "height=100", "png=" + png},
      {"url=javascript:alert(1)", "width=100", "height=100", "png=" + png},
      {"url=http://127.0.0.1:1/", "width=0", "height=100", "png=" + png},
      {"url=http://127.0.0.1:1/", "width=100", "height=1e3", "png=" + png},
      {"url=http://127.0.0.1:1/", "width=100", "height=100"},
      {"width=100", "height=100", "png=" + png},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {phantom_dir_ + "/phantomjs", phantom_dir_ + "/render.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ChildProcess run(argv, {}, images_dir_ + "/run.log");
    EXPECT_EQ(run.Wait(20000), 2) << args[0] << " " << args[1] << "\n" << run.Output();
    EXPECT_NE(run.Output().find("render.js: "), std::string::npos) << run.Output();
    EXPECT_FALSE(fs::exists(png));
  }
}

}  // namespace
}  // namespace plexora::components
