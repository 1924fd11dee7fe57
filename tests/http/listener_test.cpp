// The listener and the chain over real sockets: an in-process server on a
// free loopback port with the real middleware and a few test routes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "fixtures/http_client.h"
#include "fixtures/process.h"
#include "http/connection.h"
#include "http/engine_test_support.h"
#include "http/middleware.h"
#include "http/static_files.h"

namespace plexora::http {
namespace {

namespace fs = std::filesystem;
using plexora::testing::HttpConnection;
using plexora::testing::HttpReply;
using plexora::testing::HttpRequest;

// Compared as a whole string, so a change in the order or spacing of the directives fails the
// tests too.
constexpr const char* kCache = "max-age=0, public, must-revalidate, proxy-revalidate";

// Sends `bytes` on a fresh connection, half-closes nothing, and reads until
// the server closes or two seconds pass.
std::string RawExchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The returned text matches none of the status lines the callers look for, so a failed connect
  // shows up as a failed expectation with a readable reason.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // The limit applies to each recv call, so the two seconds start again whenever bytes arrive.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; without it SIGPIPE would end the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // Only the sending stops here. A server may refuse a large body and close before all of it is
    // sent, and its reply must still be read below.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed, a negative value a timeout or an error. Either way the caller
    // gets what arrived until then.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Handler Text(std::string body) {
  // The body is captured by copy because the handler runs long after this call returns. The
  // coroutine reads it through the lambda object, so that object must outlive the coroutine's run.
  return [body](Context& c) -> boost::asio::awaitable<void> {
    c.Data(200, "text/plain", body);
    co_return;
  };
}

// One server shared by the whole suite, so its state is static. Plain pointers let
// TearDownTestSuite choose the order of destruction.
class Live : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(plexora::testing::MakeTempDir("plexora-live"));
    big_ = new std::string();
    // Byte i is 'a' + i % 26, so a slice taken from a wrong offset shows other letters unless it
    // is off by a multiple of 26. Offset 100000, for example, holds 'e', as 100000 % 26 is 4.
    for (int i = 0; i < 300000; ++i) *big_ += static_cast<char>('a' + i % 26);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server can read it.
    std::ofstream(fs::path(*dir_) / "big.txt", std::ios::binary) << *big_;
    std::ofstream(fs::path(*dir_) / "small.txt") << "small";

    engine_ = new Engine();
    engine_->Use(Recovery());
    engine_->Use(AccessLog());
    engine_->Use(CacheHeadersMiddleware());
    MountStatic(*engine_, "/public", *dir_);
    engine_->GET("/ok", {[](Context& c) -> boost::asio::awaitable<void> {
                   c.JSON(200, boost::json::object{{"status", "success"}});
                   co_return;
                 }});
    engine_->GET("/boom", {[](Context& c) -> boost::asio::awaitable<void> {
                   throw std::logic_error("handler met a value of the wrong type");
                   // Never reached, but it makes the lambda a coroutine: the throw then happens
                   // when the handler is awaited, not when it is called.
                   co_return;
                 }});
    // A step in the guard's manner: redirect and stop the chain.
    engine_->GET("/guarded", {[](Context& c) -> boost::asio::awaitable<void> {
                                c.SetHeader("Location", "/login");
                                // This call is what must keep the next handler from running;
                                // co_return alone only ends this one. A body of "never" in the
                                // reply would show that the chain went on.
                                c.AbortWithStatus(302);
                                co_return;
                              },
                              Text("never")});
    // Answers with the client's address and port, which lets a test tell whether two requests came
    // over the same connection.
    engine_->GET("/peer", {[](Context& c) -> boost::asio::awaitable<void> {
                   c.Data(200, "text/plain", c.peer_address());
                   co_return;
                 }});
    // Answers with the number of body bytes received, not with the bytes themselves.
    engine_->POST("/echo", {[](Context& c) -> boost::asio::awaitable<void> {
                    c.Data(200, "text/plain", std::to_string(c.body().size()));
                    co_return;
                  }});

    // Port 0 leaves the choice of a free port to the system; the real number is read back from the
    // listener below.
    auto l = Listener::Open("0");
    ASSERT_TRUE(l) << l.error().message();
    listener_ = l->release();
    port_ = listener_->port();
    thread_ = new std::thread([] { serve_error_ = new Error(listener_->Serve(*engine_, 4)); });
  }
  static void TearDownTestSuite() {
    // The order matters: the server thread uses the listener and the engine and writes
    // serve_error_, so it must be stopped and joined before any of them is deleted.
    listener_->Stop();
    thread_->join();
    delete thread_;
    delete listener_;
    delete engine_;
    delete serve_error_;
    fs::remove_all(*dir_);
    delete dir_;
    delete big_;
  }
  static inline std::string* dir_ = nullptr;
  static inline std::string* big_ = nullptr;
  static inline Engine* engine_ = nullptr;
  static inline Listener* listener_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline Error* serve_error_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(Live, CacheHeaderOnChainRepliesButNotOnRouterRedirects) {
  struct {
    const char* target;
    unsigned status;
    const char* location;
    // Whether the reply comes from the middleware chain. The last two rows are redirects by the
    // router itself, which repair a trailing slash or the letter case and keep the query.
    bool cache;
  } cases[] = {
      {"/ok", 200, "", true},
      {"/nothing", 404, "", true},
      {"/guarded", 302, "/login", true},
      {"/public/small.txt", 200, "", true},
      {"/ok/", 301, "/ok", false},
      {"/OK?x=1", 301, "/ok?x=1", false},
  };
  for (const auto& c : cases) {
    HttpReply r = HttpRequest(port_, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.error;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    // Counting the header lines also catches a header that was added twice, which a look at its
    // value alone could miss.
    EXPECT_EQ(r.all("Cache-Control").size(), c.cache ? 1u : 0u) << c.target;
    if (c.cache) {
      EXPECT_EQ(r.header("Cache-Control"), kCache) << c.target;
    }
    EXPECT_FALSE(r.header("Date").empty()) << c.target;
  }
  HttpReply missing = HttpRequest(port_, "GET", "/nothing");
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(missing.header("Content-Type"), "text/plain");
  EXPECT_EQ(HttpRequest(port_, "GET", "/guarded").body, "");
}

TEST_F(Live, ThrowingHandlerAnswers500WithAPanicLineAndNoAccessEntry) {
  testing::CaptureFd out(STDOUT_FILENO);
  testing::CaptureFd err(STDERR_FILENO);
  HttpReply boom = HttpRequest(port_, "GET", "/boom");
  // The access entry of this second request proves that the capture works, so that the absence of
  // /boom from the same text means something.
  HttpReply ok = HttpRequest(port_, "GET", "/ok");
  // Text() puts the real descriptors back before the expectations run, so their failure messages
  // are not swallowed by the capture.
  std::string stderr_text = err.Text();
  std::string stdout_text = out.Text();
  EXPECT_EQ(boom.status, 500u) << boom.error;
  EXPECT_EQ(boom.body, "");
  EXPECT_EQ(boom.header("Content-Length"), "0");
  EXPECT_TRUE(std::regex_search(
      stderr_text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d PANIC: std::logic_error: )"
                              R"(handler met a value of the wrong type\n)")))
      << stderr_text;
  EXPECT_EQ(stdout_text.find("/boom"), std::string::npos) << stdout_text;
  EXPECT_TRUE(
      std::regex_search(stdout_text, std::regex("\\[PLEXORA\\] .*\x1b\\[97;42m 200 .* GET /ok\n")))
      << stdout_text;
  EXPECT_EQ(ok.status, 200u);
}

TEST_F(Live, KeepAliveServesManyRequestsOnOneConnection) {
  HttpConnection conn(port_);
  HttpReply first = conn.Send("GET", "/peer");
  HttpReply second = conn.Send("GET", "/peer");
  // Placed between two GETs on purpose: if the server sent the file's 5 bytes after the head, they
  // would be taken for the start of the third reply.
  HttpReply head = conn.Send("HEAD", "/public/small.txt");
  HttpReply third = conn.Send("GET", "/peer");
  ASSERT_EQ(first.status, 200u) << first.error;
  EXPECT_EQ(second.body, first.body) << "the second request came on another connection";
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("Content-Length"), "5");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(third.body, first.body) << "a HEAD reply carried a body into the stream";

  HttpReply closing = conn.Send("GET", "/peer", {{"Connection", "close"}});
  EXPECT_EQ(closing.header("Connection"), "close");
  // A request after the close needs a new connection, which comes from another client port and so
  // gets another /peer body.
  HttpReply after = conn.Send("GET", "/peer");
  EXPECT_NE(after.body, first.body) << "the connection stayed open after Connection: close";

  std::string http10 = RawExchange(port_, "GET /ok HTTP/1.0\r\n\r\n");
  EXPECT_EQ(http10.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << http10;
}

TEST_F(Live, BodiesUpToTenMebibytesAndNoMore) {
  // The limit clients rely on, written out rather than taken from the code.
  constexpr size_t kTenMiB = 10 * 1024 * 1024;
  auto chunked = [](size_t total) {
    std::string out =
        "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece(1 << 20, 'c');
    char size_line[32];
    for (size_t left = total; left > 0;) {
      size_t n = std::min(left, piece.size());
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      out += size_line;
      out.append(piece, 0, n);
      out += "\r\n";
      left -= n;
    }
    // The chunk of size zero ends the body; without it the server would go on waiting for more.
    return out + "0\r\n\r\n";
  };
  // Both framings are tried at the limit and one byte above it, since a Content-Length gives the
  // size away in the head while a chunked body's total shows only as it arrives.
  const struct {
    const char* name;
    size_t size;
    bool is_chunked;
    const char* status;
  } cases[] = {
      {"ten MiB", kTenMiB, false, "200"},
      {"ten MiB and one byte", kTenMiB + 1, false, "413"},
      {"ten MiB in chunks", kTenMiB, true, "200"},
      {"ten MiB and one byte in chunks", kTenMiB + 1, true, "413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connection: close lets RawExchange return when the server is done instead of waiting for its
    // timeout.
    std::string request =
        c.is_chunked ? chunked(c.size)
                     : "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'b');
    std::string reply = RawExchange(port_, request);
    EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u)
        << reply.substr(0, 200);
    if (std::string_view(c.status) == "200") {
      // The count right after the blank line, 10485760 here, shows that the handler got the entire
      // body.
      EXPECT_NE(reply.find("\r\n\r\n" + std::to_string(c.size)), std::string::npos)
          << reply.substr(0, 200);
    }
  }
}

TEST_F(Live, ContinueIsSentForAnnouncedBodies) {
  // The body follows at once, without waiting for the interim reply. The 100 must still come
  // first, with the final reply directly behind it.
  std::string reply =
      RawExchange(port_,
                  "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
                  "Connection: close\r\n\r\nabc");
  EXPECT_EQ(reply.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << reply;
}

TEST_F(Live, MalformedRequestsGet400) {
  // In turn: no valid request line, an unsupported HTTP version, and a well-formed request whose
  // target has a broken percent escape.
  for (const char* bad :
       {"GARBAGE\r\n\r\n", "GET /ok HTTP/9.9\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    std::string reply = RawExchange(port_, bad);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << bad << " -> " << reply;
  }
}

TEST_F(Live, LargeFilesAreStreamedWholeAndInRanges) {
  // All requests share one connection, so a reply with too many or too few bytes would spoil the
  // one after it. The small file is fetched after the HEAD and the 304 to show this.
  HttpConnection conn(port_);
  HttpReply whole = conn.Send("GET", "/public/big.txt");
  ASSERT_EQ(whole.status, 200u) << whole.error;
  EXPECT_EQ(whole.body.size(), big_->size());
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing 300000 bytes.
  EXPECT_TRUE(whole.body == *big_);
  EXPECT_EQ(whole.header("Content-Type"), "text/plain; charset=utf-8");
  HttpReply part = conn.Send("GET", "/public/big.txt", {{"Range", "bytes=100000-250000"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.header("Content-Range"), "bytes 100000-250000/300000");
  // Both ends of a byte range are included: 250000 - 100000 + 1 = 150001 bytes.
  EXPECT_TRUE(part.body == big_->substr(100000, 150001));
  HttpReply head = conn.Send("HEAD", "/public/big.txt");
  EXPECT_EQ(head.header("Content-Length"), "300000");
  HttpReply after = conn.Send("GET", "/public/small.txt");
  EXPECT_EQ(after.body, "small");
  HttpReply not_modified =
      conn.Send("GET", "/public/big.txt", {{"If-Modified-Since", whole.header("Last-Modified")}});
  EXPECT_EQ(not_modified.status, 304u);
  EXPECT_EQ(not_modified.body, "");
  EXPECT_EQ(conn.Send("GET", "/public/small.txt").body, "small");
}

// Text made of digits is checked against the port range, even when it is too long for a 32-bit
// integer. Anything else, "-1" included, is looked up as a service name, hence the two kinds of
// message.
TEST(ResolvePort, NumbersServiceNamesAndErrors) {
  struct {
    const char* port;
    int want;  // -1: an error
    const char* message;
  } cases[] = {
      {"3838", 3838, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"http", 80, ""},
      {"65536", -1, "listen tcp: address 65536: invalid port"},
      {"123456789012", -1, "listen tcp: address 123456789012: invalid port"},
      {"no-such-service", -1, "listen tcp: lookup tcp/no-such-service: unknown port"},
      {"-1", -1, "listen tcp: lookup tcp/-1: unknown port"},
  };
  for (const auto& c : cases) {
    auto r = ResolvePort(c.port);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.port;
      EXPECT_EQ(r.error().message(), c.message);
      // Open must fail with the same message as ResolvePort, not with one of its own.
      auto l = Listener::Open(c.port);
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().message(), c.message);
    } else {
      ASSERT_TRUE(r) << c.port;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(EndpointText, MappedAddressesReadAsIpv4) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  // An IPv6 socket that also takes IPv4 clients reports them in this mapped form; the text must
  // show the plain IPv4 address.
  EXPECT_EQ(EndpointText(tcp::endpoint(make_address("::ffff:127.0.0.1"), 5000)), "127.0.0.1:5000");
  // A real IPv6 address keeps its brackets, which set its own colons apart from the one before the
  // port.
  EXPECT_EQ(EndpointText(tcp::endpoint(make_address("::1"), 80)), "[::1]:80");
  EXPECT_EQ(EndpointText(tcp::endpoint(make_address("10.1.2.3"), 1)), "10.1.2.3:1");
}

}  // namespace
}  // namespace plexora::http
