// Who gets a connection to the document server: clients that never finish
// their handshake are closed after its deadline and bounded in number, and
// wrong passwords are answered ever more slowly. The server runs in this
// process, with a short deadline and a small bound.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "docserver/net/server.h"
#include "docserver/wire_client.h"
#include "fixtures/process.h"

namespace plexora::docserver {
namespace {

using namespace std::chrono_literals;
using testing::WireClient;
using Clock = std::chrono::steady_clock;

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plexora::testing::MakeTempDir("plexora-admission");
    ServerOptions options;
    options.port = 0;
    options.directory = dir_;
    options.initial_password = "right";
    options.workers = 2;
    options.handshake_timeout = 600ms;
    options.max_unauthenticated = 4;
    auto server = DocServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server).value();
    runner_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (runner_.joinable()) runner_.join();
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return server_->port(); }

  std::string dir_;
  std::unique_ptr<DocServer> server_;
  std::thread runner_;
};

TEST_F(Admission, SilentClientsAreClosedAtTheDeadlineAndMakeRoomForNewcomers) {
  std::vector<std::unique_ptr<WireClient>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<WireClient>(port()));
    ASSERT_TRUE(silent.back()->connected());
    // Accepted in this order, so the oldest is known.
    ASSERT_FALSE(silent.back()->Closed(50));
  }
  // The bound is reached: a newcomer that speaks gets in at once, and the
  // oldest silent one makes room for it.
  WireClient good(port());
  ASSERT_TRUE(good.Handshake(0x400c2d20, "right"));
  EXPECT_TRUE(silent[0]->Closed(300)) << "the oldest silent connection stayed";
  EXPECT_FALSE(silent[1]->Closed(50));

  // The other silent ones end at the deadline; the client that spoke is
  // served past it.
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->Closed(5000)) << i;
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(good.Query(1, R"([1,[24,[1,1]]])"), R"({"t":1,"r":[2]})");
}

TEST_F(Admission, WrongPasswordsAreAnsweredLaterAndLater) {
  std::vector<std::chrono::milliseconds> took;
  for (int i = 0; i < 6; ++i) {
    WireClient c(port());
    const auto asked = Clock::now();
    EXPECT_FALSE(c.Handshake(0x400c2d20, "wrong"));
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked));
  }
  // The first three come back at once; then 250 ms, 500 ms, 1 s.
  for (int i = 0; i < 3; ++i) EXPECT_LT(took[i], 200ms) << i;
  EXPECT_GE(took[3], 250ms);
  EXPECT_GE(took[4], 500ms);
  EXPECT_GE(took[5], 1000ms);
  // The right password is not held up by anything but its own address's
  // failures; a client that passes is served.
  WireClient good(port());
  ASSERT_TRUE(good.Handshake(0x400c2d20, "right"));
  EXPECT_EQ(good.Query(1, R"([1,[24,[1,1]]])"), R"({"t":1,"r":[2]})");
}

}  // namespace
}  // namespace plexora::docserver
