// The built server as operators run it: --help and --version, the asset and
// data directories, and the stop on SIGTERM and SIGINT.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "fixtures/fake_phantom.h"
#include "fixtures/files.h"
#include "fixtures/http_client.h"
#include "fixtures/process.h"

namespace plexora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string TempLog(const std::string& name) {
  return (fs::path(MakeTempDir("plexora-ops-log")) / name).string();
}

TEST(CommandLine, HelpAndVersionPrintWithoutStarting) {
  // An unreachable database: a server that started would end with status 2.
  const std::map<std::string, std::string> env = {{"PLEXORA_DB_ADDRESS", "127.0.0.1:1"}};
  struct {
    const char* arg;
    int status;
    std::vector<std::string> shows;
  } cases[] = {
      {"--version", 0, {"v.1-alpha"}},
      {"--help",
       0,
       {"Usage: plexora", "PORT", "PLEXORA_HOME", "PLEXORA_DATA", "PLEXORA_SESSION_KEY",
        "PLEXORA_DB_ADDRESS", "PLEXORA_METRICS_TOKEN"}},
      {"--bogus", 2, {"unknown argument \"--bogus\"", "Usage: plexora"}},
  };
  for (const auto& c : cases) {
    ChildProcess p({PLEXORA_SERVER_BIN, c.arg}, env, TempLog("cli.log"));
    EXPECT_EQ(p.Wait(5000), c.status) << c.arg;
    std::string out = p.Output();
    for (const auto& s : c.shows) EXPECT_NE(out.find(s), std::string::npos) << c.arg << ": " << s;
    EXPECT_EQ(out.find("Starting Plexora-Pro"), std::string::npos) << c.arg;
  }
}

TEST(CommandLine, HelpListsEverySettingOfTheReadme) {
  ChildProcess p({PLEXORA_SERVER_BIN, "--help"}, {}, TempLog("help.log"));
  ASSERT_EQ(p.Wait(5000), 0);
  const std::string help = p.Output();
  const std::string readme = ReadFile(std::string(PLEXORA_SOURCE_DIR) + "/README.md");
  std::regex row("^\\| `([A-Z_]+)` \\|", std::regex::multiline);
  int rows = 0;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), row);
       it != std::sregex_iterator(); ++it, ++rows) {
    EXPECT_NE(help.find("  " + (*it)[1].str() + " "), std::string::npos) << (*it)[1];
  }
  EXPECT_GE(rows, 10);
}

class OpsLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = DocServerProcess::Start().release(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static inline DocServerProcess* db_ = nullptr;
};

TEST_F(OpsLive, AssetsFromHomeAndStateUnderData) {
  // Started from a directory of its own, and told to look elsewhere for
  // both: the assets in a copy, the data under a relative path. Served from
  // there, big files too.
  std::string home = MakeTempDir("plexora-home");
  fs::copy(fs::path(PLEXORA_SOURCE_DIR) / "views", fs::path(home) / "views",
           fs::copy_options::recursive);
  fs::create_directories(fs::path(home) / "public");
  WriteFile(home + "/public/where.txt", "the home's copy");
  std::string start = MakeTempDir("plexora-start");
  std::string data = start + "/state";
  ASSERT_EQ(std::getenv("PLEXORA_SESSION_KEY"), nullptr);
  const int port = FreePort();
  ChildProcess web({PLEXORA_SERVER_BIN},
                   {{"PORT", std::to_string(port)},
                    {"PLEXORA_DB_ADDRESS", "127.0.0.1:" + std::to_string(db_->port())},
                    {"PLEXORA_HOME", home},
                    {"PLEXORA_DATA", "state"}},
                   TempLog("home.log"), start);
  for (int i = 0; i < 500 && !PortAnswers(port) && web.running(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(PortAnswers(port)) << web.Output();

  HttpReply file = HttpRequest(port, "GET", "/public/where.txt");
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.body, "the home's copy");

  // Clients that hang up in the middle of a big file (sent from the file
  // by the kernel, not through the socket layer's own writes) leave the
  // server running: the broken pipe is an error of that reply alone.
  WriteFile(home + "/public/big.bin", "x");
  fs::resize_file(home + "/public/big.bin", 32 << 20);
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string get = "GET /public/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    char some[1000];
    ASSERT_GT(::recv(fd, some, sizeof some, MSG_WAITALL), 0);
    linger reset{1, 0};  // a reset rather than an orderly close
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  EXPECT_EQ(HttpRequest(port, "GET", "/public/where.txt").status, 200u) << web.Output();
  ASSERT_TRUE(web.running()) << web.Output();

  HttpReply page = HttpRequest(port, "GET", "/login/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // No key in the environment: it is made under the data directory.
  EXPECT_EQ(fs::file_size(data + "/session.key"), 32u);
  EXPECT_EQ(fs::status(data + "/session.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(home + "/data"));
  EXPECT_EQ(web.Stop(SIGTERM), 128 + SIGTERM);
}

// Whether any process runs the program at `path`.
bool Running(const std::string& path) {
  DIR* proc = ::opendir("/proc");
  bool found = false;
  while (struct dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmdline = ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmdline.find(path) != std::string::npos) found = true;
  }
  ::closedir(proc);
  return found;
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket at a path
// of its own.
class NotifySocket {
 public:
  NotifySocket() : path_(MakeTempDir("plexora-notify") + "/notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The next datagram, or "" after `timeout`.
  std::string Next(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Readiness, BothServersTellTheServiceManagerWhenTheyListenAndWhenTheyStop) {
  NotifySocket db_notes;
  ASSERT_TRUE(db_notes.bound());
  auto db = DocServerProcess::Start({}, {}, {{"NOTIFY_SOCKET", db_notes.path()}});
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db_notes.Next(10s), "READY=1");

  NotifySocket web_notes;
  ASSERT_TRUE(web_notes.bound());
  const int port = FreePort();
  ChildProcess web({PLEXORA_SERVER_BIN},
                   {{"PORT", std::to_string(port)},
                    {"PLEXORA_DB_ADDRESS", "127.0.0.1:" + std::to_string(db->port())},
                    {"PLEXORA_DATA", MakeTempDir("plexora-ready-data")},
                    {"PLEXORA_SESSION_KEY", kTestSessionKey},
                    {"NOTIFY_SOCKET", web_notes.path()}},
                   TempLog("ready.log"));
  ASSERT_EQ(web_notes.Next(20s), "READY=1") << web.Output();
  // Ready means the port takes connections now, not soon.
  EXPECT_TRUE(PortAnswers(port));
  EXPECT_EQ(HttpRequest(port, "GET", "/api/health").status, 200u);
  EXPECT_EQ(web.Stop(SIGTERM, 15000), 128 + SIGTERM);
  EXPECT_EQ(web_notes.Next(5s), "STOPPING=1");
  EXPECT_TRUE(db->process().Stop(SIGTERM, 15000) == 0);
  EXPECT_EQ(db_notes.Next(5s), "STOPPING=1");
}

// A start against a prepared database is refused every create, which is
// no fault of anyone's.
TEST_F(OpsLive, AStartOnAPreparedDatabaseCountsNoDatabaseErrors) {
  auto first = WebServerProcess::Start(db_->port());
  ASSERT_TRUE(first->process().running()) << first->process().Output();
  first.reset();
  auto again = WebServerProcess::Start(db_->port());
  ASSERT_TRUE(again->process().running()) << again->process().Output();
  HttpReply page = HttpRequest(again->port(), "GET", "/metrics");
  ASSERT_EQ(page.status, 200u) << page.error;
  for (const char* kind : {"connect", "exchange", "server"}) {
    const std::string series = std::string("plexora_db_errors_total{kind=\"") + kind + "\"} ";
    const size_t at = page.body.find(series);
    ASSERT_NE(at, std::string::npos) << page.body;
    EXPECT_EQ(page.body.substr(at + series.size(), 2), "0\n") << series;
  }
}

TEST_F(OpsLive, StopEndsRendersAnswersTheRequestAndEndsByTheSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::string home = MakeTempDir("plexora-home");
    fs::create_directory_symlink(fs::path(PLEXORA_SOURCE_DIR) / "views", fs::path(home) / "views");
    fs::create_directory_symlink(fs::path(PLEXORA_SOURCE_DIR) / "public",
                                 fs::path(home) / "public");
    const std::string fake_dir = home + "/_vendor/phantomjs";
    ASSERT_TRUE(InstallFakePhantom(fake_dir, home));
    WriteFile(home + "/mode", "block");  // until $ROOT/go, which never comes
    auto web = WebServerProcess::Start(db_->port(),
                                       {{"PLEXORA_HOME", home}, {"PLEXORA_DATA", home + "/data"}});
    ASSERT_TRUE(web->process().running()) << web->process().Output();

    auto render = std::async(std::launch::async, [&] {
      return HttpRequest(web->port(), "GET", "/api/render?url=http://example.com/",
                         {{"Cookie", SignedInCookie()}});
    });
    for (int i = 0; i < 500 && ReadFile(home + "/urls").empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ReadFile(home + "/urls"), "http://example.com/\n");
    ASSERT_TRUE(Running(fake_dir + "/phantomjs"));

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(web->process().Stop(sig, 15000), 128 + sig) << web->process().Output();
    // Ended as at the time limit (no image, so the file reply's 404), long
    // before the 10 s the render would have had.
    HttpReply r = render.get();
    EXPECT_EQ(r.status, 404u) << r.error;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
    EXPECT_FALSE(Running(fake_dir + "/phantomjs"));
    std::string out = web->process().Output();
    EXPECT_NE(out.find("Stopping on signal"), std::string::npos) << out;
    // The log queue was written out before the end.
    EXPECT_NE(out.find("[INFO] Stopped"), std::string::npos) << out;
    EXPECT_EQ(out.find("ListenAndServe failed"), std::string::npos) << out;
  }
}

// A connection that has sent a request's head and holds back its body.
class HeldRequest {
 public:
  HeldRequest(int port, const std::string& head) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~HeldRequest() { ::close(fd_); }
  bool ok() const { return ok_; }
  void Send(const std::string& bytes) {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Everything until the server closes (or 10 s pass).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(OpsLive, StopWaitsForARequestInProgressAndASecondSignalDoesNot) {
  const std::string body = R"({"email":"nobody@example.com","password":"pw"})";
  const std::string head =
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  {
    // Finished after the signal: answered, then the process ends by it.
    auto web = WebServerProcess::Start(db_->port());
    HeldRequest held(web->port(), head);
    ASSERT_TRUE(held.ok());
    std::this_thread::sleep_for(300ms);  // the head is read; the handler waits for the body
    ::kill(web->process().pid(), SIGTERM);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(web->process().running()) << "did not wait for the request in progress";
    EXPECT_EQ(HttpRequest(web->port(), "GET", "/api/health").status, 0u) << "still accepting";
    held.Send(body);
    std::string reply = held.ReadAll();
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;  // no such account
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_EQ(web->process().Wait(5000), 128 + SIGTERM);
  }
  {
    // Never finished: a second signal a moment later ends the wait.
    auto web = WebServerProcess::Start(db_->port());
    HeldRequest held(web->port(), head);
    ASSERT_TRUE(held.ok());
    std::this_thread::sleep_for(300ms);
    ::kill(web->process().pid(), SIGTERM);
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(web->process().running());
    const auto second = std::chrono::steady_clock::now();
    ::kill(web->process().pid(), SIGTERM);
    EXPECT_EQ(web->process().Wait(5000), 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - second, 3s);  // not the 10 s drain
  }
}

}  // namespace
}  // namespace plexora::testing
