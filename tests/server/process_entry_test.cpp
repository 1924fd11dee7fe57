// The process as assembled by its entry: how it ends when the listener
// fails or the database is down, what it logs first, and the renderer's own
// time limit with a browser that never finishes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "fixtures/fake_phantom.h"
#include "fixtures/files.h"
#include "fixtures/http_client.h"
#include "fixtures/process.h"

namespace plexora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening socket on a free loopback port, held for the test's length.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::map<std::string, std::string> ServerEnv(const std::string& port, int db_port) {
  return {{"PORT", port},
          {"PLEXORA_DB_ADDRESS", "127.0.0.1:" + std::to_string(db_port)},
          {"PLEXORA_DATA", MakeTempDir("plexora-entry-data")},
          {"PLEXORA_SESSION_KEY", kTestSessionKey}};
}

std::string LogPath() { return MakeTempDir("plexora-entry-log") + "/server.log"; }

// Each text found in `out` after the one before it.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const auto& t : texts) {
    size_t found = out.find(t, at);
    ASSERT_NE(found, std::string::npos) << "\"" << t << "\" missing, or out of order, in:\n" << out;
    at = found + t.size();
  }
}

TEST(ProcessEntry, AFailedListenerIsLoggedPausedForAndEndsWithStatusOne) {
  auto db = DocServerProcess::Start();
  ASSERT_NE(db, nullptr);
  TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  const struct {
    std::string port;
    std::string error;  // after "ListenAndServe failed: "
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {std::to_string(taken.port()),
       "listen tcp :" + std::to_string(taken.port()) + ": bind: Address already in use"},
      {"not-a-port", "listen tcp: lookup tcp/not-a-port: unknown port"},
      {"99999", "listen tcp: address 99999: invalid port"},
      // The listener's own settings fail it the same way, after the port.
      {std::to_string(FreePort()),
       "PLEXORA_BODY_MEMORY: not a byte count (digits with an optional K, M or G): lots",
       {{"PLEXORA_BODY_MEMORY", "lots"}}},
      {std::to_string(FreePort()),
       "PLEXORA_TRUSTED_PROXIES: not an address or range: proxy",
       {{"PLEXORA_TRUSTED_PROXIES", "proxy"}}},
      {"not-a-port",
       "listen tcp: lookup tcp/not-a-port: unknown port",
       {{"PLEXORA_DIRECTORY_LISTING", "maybe"}}},
  };
  // The cases at once: each holds its process for the pause.
  std::vector<std::future<void>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c, &db] {
      SCOPED_TRACE("PORT=" + c.port);
      auto env = ServerEnv(c.port, db->port());
      env.insert(c.env.begin(), c.env.end());
      ChildProcess web({PLEXORA_SERVER_BIN}, env, LogPath());
      const std::string failed = "[EROR] ListenAndServe failed: ";
      auto deadline = Clock::now() + 20s;
      while (web.Output().find(failed) == std::string::npos && web.running() &&
             Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      const auto logged = Clock::now();
      const int status = web.Wait(10000);
      const auto paused = Clock::now() - logged;
      EXPECT_EQ(status, 1);
      // The line is seen soon after it is written (a busy machine may take
      // a while); the process must then stay for its two seconds.
      EXPECT_GE(paused, 1500ms);
      EXPECT_LT(paused, 5s);
      ExpectInOrder(web.Output(),
                    {"[INFO] Starting Plexora-Pro v.1-alpha", "[INFO] Initializing rethink storage",
                     "[INFO] Starting Http Listener on port " + c.port, failed + c.error + "\n"});
    }));
  }
  for (auto& r : runs) r.get();
}

TEST(ProcessEntry, AnEmptyMetricsTokenStopsTheStart) {
  const int port = FreePort();
  auto env = ServerEnv(std::to_string(port), 1);
  env["PLEXORA_METRICS_TOKEN"] = "";
  ChildProcess web({PLEXORA_SERVER_BIN}, env, LogPath());
  EXPECT_EQ(web.Wait(10000), 2);
  EXPECT_FALSE(PortAnswers(port));
  EXPECT_NE(web.Output().find("PLEXORA_METRICS_TOKEN is set but empty"), std::string::npos)
      << web.Output();
}

TEST(ProcessEntry, AnUnreachableDatabaseEndsWithStatusTwoBeforeAnyListener) {
  // A port nothing listens on, found by closing a listener.
  int db_port = 0;
  {
    TakenPort gone;
    db_port = gone.port();
  }
  ASSERT_NE(db_port, 0);
  const int port = FreePort();
  ChildProcess web({PLEXORA_SERVER_BIN}, ServerEnv(std::to_string(port), db_port), LogPath());
  bool listened = false;
  auto deadline = Clock::now() + 10s;
  while (web.running() && Clock::now() < deadline) {
    listened = listened || PortAnswers(port);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(web.Wait(5000), 2);
  EXPECT_FALSE(listened);
  const std::string out = web.Output();
  // The banner is the first line of all.
  EXPECT_EQ(out.find("] [INFO] Starting Plexora-Pro v.1-alpha\n"), out.find(']')) << out;
  ExpectInOrder(out, {"[INFO] Starting Plexora-Pro v.1-alpha",
                      "[CRIT] Failed to connect to rethink database connect to 127.0.0.1:" +
                          std::to_string(db_port) + ": Connection refused"});
  EXPECT_EQ(out.find("Starting Http Listener"), std::string::npos) << out;
}

TEST(ProcessEntry, ARenderThatNeverFinishesEndsAtTenSeconds) {
  auto db = DocServerProcess::Start();
  ASSERT_NE(db, nullptr);
  std::string home = MakeTempDir("plexora-home");
  fs::create_directory_symlink(fs::path(PLEXORA_SOURCE_DIR) / "views", fs::path(home) / "views");
  fs::create_directory_symlink(fs::path(PLEXORA_SOURCE_DIR) / "public", fs::path(home) / "public");
  ASSERT_TRUE(InstallFakePhantom(home + "/_vendor/phantomjs", home));
  WriteFile(home + "/mode", "block");  // until $ROOT/go, which never comes
  auto web = WebServerProcess::Start(db->port(),
                                     {{"PLEXORA_HOME", home}, {"PLEXORA_DATA", home + "/data"}});
  ASSERT_TRUE(web->process().running()) << web->process().Output();

  // The client would wait longer than the limit; the server must not.
  const auto asked = Clock::now();
  HttpConnection conn(web->port(), 30000);
  HttpReply r =
      conn.Send("GET", "/api/render?url=http://example.com/", {{"Cookie", SignedInCookie()}});
  const auto took = Clock::now() - asked;
  EXPECT_EQ(ReadFile(home + "/urls"), "http://example.com/\n") << "the stand-in never ran";
  EXPECT_EQ(r.status, 404u) << r.error;  // killed, so no image
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 14s);  // the kill and its reaping included
}

}  // namespace
}  // namespace plexora::testing
