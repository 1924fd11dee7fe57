// Request bodies over real sockets: a body is read only when the matched
// route takes one and its guard let the request through, the bytes held for
// bodies stay under the process-wide limit, and every reply carries the
// headers every reply must carry.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures/http_client.h"
#include "fixtures/process.h"
#include "http/connection.h"
#include "http/engine_test_support.h"
#include "http/middleware.h"
#include "http/static_files.h"

namespace plexora::http {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kLimit = 1 << 20;  // the body memory of this suite's server

// One client connection with a receive timeout, for requests sent in pieces.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // One reply: its head, then as many body bytes as its Content-Length
  // says. Empty when nothing came within the timeout.
  std::string Reply() {
    for (;;) {
      size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = pending_.substr(0, end + 4);
        size_t length = 0;
        if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
          length = std::stoul(head.substr(at + 16));
        }
        if (head.rfind("HTTP/1.1 100 ", 0) == 0) length = 0;
        if (pending_.size() >= end + 4 + length) {
          std::string reply = pending_.substr(0, end + 4 + length);
          pending_.erase(0, end + 4 + length);
          return reply;
        }
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

std::string Post(const std::string& path, uint64_t length, const std::string& extra = {}) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + extra + "\r\n";
}

class Bodies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(plexora::testing::MakeTempDir("plexora-bodies"));
    std::ofstream(*dir_ + "/small.txt") << "small";
    engine_ = new Engine();
    engine_->Use(Recovery());
    engine_->Use(AccessLog());
    engine_->Use(CacheHeadersMiddleware());
    MountStatic(*engine_, "/public", *dir_);
    Handler size = [](Context& c) -> boost::asio::awaitable<void> {
      c.Data(200, "text/plain", std::to_string(c.body().size()));
      co_return;
    };
    // A step in the guard's manner: only "X-Pass: yes" gets through.
    Handler guard = [](Context& c) -> boost::asio::awaitable<void> {
      if (c.header("X-Pass") != "yes") {
        c.SetHeader("Location", "/login");
        c.AbortWithStatus(302);
      }
      co_return;
    };
    engine_->POST("/echo", {size});
    engine_->POST("/guarded", {guard, size});
    engine_->Handle(verb::post, "/bodiless", {size}, false);
    engine_->GET("/ok", {size});

    auto l = Listener::Open("0");
    ASSERT_TRUE(l) << l.error().message();
    SetBodyMemoryLimit(kLimit);
    listener_ = l->release();
    port_ = listener_->port();
    thread_ = new std::thread([] { (void)listener_->Serve(*engine_, 2); });
  }
  static void TearDownTestSuite() {
    listener_->Stop();
    thread_->join();
    SetBodyMemoryLimit(kDefaultBodyMemory);
    delete thread_;
    delete listener_;
    delete engine_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  // Waits until the bodies held come to `bytes`, for a second at most.
  static bool HeldBecomes(uint64_t bytes) {
    for (int i = 0; i < 100 && BodyMemoryHeld() != bytes; ++i) std::this_thread::sleep_for(10ms);
    return BodyMemoryHeld() == bytes;
  }
  static inline std::string* dir_ = nullptr;
  static inline Engine* engine_ = nullptr;
  static inline Listener* listener_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(Bodies, AnsweredBeforeTheBodyWhenNobodyReadsIt) {
  // Each request announces a body and sends none of it: only a route that
  // takes a body, past its guard, may wait for it. The others answer at
  // once and then skip the body as it comes, keeping the connection.
  struct Case {
    std::string request;
    const char* status_line;
  };
  const Case cases[] = {
      {Post("/nowhere", 5'000'000), "HTTP/1.1 404 "},
      {Post("/guarded", 5'000'000), "HTTP/1.1 302 "},
      {Post("/bodiless", 5'000'000), "HTTP/1.1 200 "},
      {"GET /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", "HTTP/1.1 200 "},
      {"GET /public/small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n",
       "HTTP/1.1 200 "},
      {Post("/echo/", 5'000'000), "HTTP/1.1 307 "},  // a repair
  };
  for (const Case& k : cases) {
    Raw conn(port_);
    ASSERT_TRUE(conn.connected());
    conn.Send(k.request);
    std::string reply = conn.Reply();
    EXPECT_EQ(reply.rfind(k.status_line, 0), 0u) << k.request << " -> " << reply;
    EXPECT_EQ(BodyMemoryHeld(), 0u) << k.request;
    conn.Send(std::string(5'000'000, 'x'));
    conn.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string next = conn.Reply();
    EXPECT_EQ(next.rfind("HTTP/1.1 200 ", 0), 0u) << "after " << k.request << " -> " << next;
    EXPECT_NE(next.find("\r\n\r\n0"), std::string::npos) << next;
  }
}

TEST_F(Bodies, ContinueOnlyWhenTheBodyIsWanted) {
  Raw refused(port_);
  refused.Send(Post("/guarded", 3, "Expect: 100-continue\r\n"));
  std::string reply = refused.Reply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 302 ", 0), 0u) << reply;
  // The client waited for a 100 it never got: the connection cannot go on.
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;

  Raw wanted(port_);
  wanted.Send(Post("/guarded", 3, "X-Pass: yes\r\nExpect: 100-continue\r\n"));
  EXPECT_EQ(wanted.Reply().rfind("HTTP/1.1 100 Continue", 0), 0u);
  wanted.Send("abc");
  reply = wanted.Reply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 1), "3");
}

TEST_F(Bodies, HeldBytesStayUnderTheLimit) {
  ASSERT_TRUE(HeldBecomes(0));
  // More than the limit at once: refused before any of it is read.
  Raw big(port_);
  big.Send(Post("/echo", kLimit + 1));
  std::string reply = big.Reply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply;

  // One body in flight holds its share; a second that does not fit beside
  // it is refused, and fits again once the first is done.
  const uint64_t part = kLimit * 6 / 10;
  Raw first(port_);
  first.Send(Post("/echo", part, "X-Pass: yes\r\n"));
  first.Send(std::string(part / 2, 'a'));
  ASSERT_TRUE(HeldBecomes(part)) << BodyMemoryHeld();
  Raw second(port_);
  second.Send(Post("/guarded", part, "X-Pass: yes\r\n"));
  reply = second.Reply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply;
  // A guarded request that fails its guard costs nothing, even now.
  Raw stranger(port_);
  stranger.Send(Post("/guarded", part));
  reply = stranger.Reply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 302 ", 0), 0u) << reply;

  first.Send(std::string(part - part / 2, 'a'));
  reply = first.Reply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), std::to_string(part));
  ASSERT_TRUE(HeldBecomes(0)) << BodyMemoryHeld();

  // Chunked bodies are counted as their buffer grows.
  Raw chunked(port_);
  chunked.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string piece(256 * 1024, 'c');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  for (int i = 0; i < 8; ++i) chunked.Send(size_line + piece + "\r\n");
  reply = chunked.Reply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply.substr(0, 200);
  EXPECT_TRUE(HeldBecomes(0)) << BodyMemoryHeld();

  Raw again(port_);
  again.Send(Post("/echo", part) + std::string(part, 'b'));
  reply = again.Reply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
}

TEST_F(Bodies, EveryReplyForbidsSniffing) {
  const std::string requests[] = {
      "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n",                // a handler
      "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n",           // not found
      "GET /OK HTTP/1.1\r\nHost: x\r\n\r\n",                // a repair
      "GET /public/small.txt HTTP/1.1\r\nHost: x\r\n\r\n",  // a file
      Post("/guarded", 0),                                  // a guard's redirect
      Post("/echo", 20 << 20),                              // too large
      Post("/echo", kLimit + 1),                            // over the body memory
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",              // not a URL
  };
  for (const std::string& request : requests) {
    Raw conn(port_);
    conn.Send(request);
    std::string reply = conn.Reply();
    ASSERT_FALSE(reply.empty()) << request;
    EXPECT_NE(reply.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos)
        << request << " -> " << reply;
  }
}

TEST(ByteCount, DigitsWithAnOptionalBinaryUnit) {
  struct Case {
    const char* text;
    uint64_t bytes;  // 0: refused
  };
  const Case cases[] = {{"1000", 1000},
                        {"64M", 64ull << 20},
                        {"512k", 512ull << 10},
                        {"2G", 2ull << 30},
                        {"", 0},
                        {"M", 0},
                        {"-5", 0},
                        {"1.5M", 0},
                        {"10 M", 0},
                        {"99999999999G", 0}};
  for (const Case& k : cases) {
    auto got = ParseByteCount(k.text);
    if (k.bytes == 0) {
      EXPECT_FALSE(got) << k.text;
    } else {
      ASSERT_TRUE(got) << k.text;
      EXPECT_EQ(*got, k.bytes) << k.text;
    }
  }
}

}  // namespace
}  // namespace plexora::http
