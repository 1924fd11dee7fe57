#include "http/middleware.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "http/engine_test_support.h"
#include "http/router.h"

namespace plexora::http {
namespace {

using namespace std::chrono_literals;
using http::verb;
using testing::CaptureFd;
using testing::HeaderCount;
using testing::ServeOnce;

// Below a minute one unit is used, with trailing zeros of the fraction dropped. From a minute up
// the smaller units are spelled out even when zero, so 3600s is "1h0m0s" and 62500ms is "1m2.5s".
// INT64_MIN is in the table because its magnitude does not fit in an int64_t, so simply negating
// it would overflow.
TEST(FormatDuration, ReadsLikeGoDurations) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1234ns, "1.234\xC2\xB5s"},
      {1200ns, "1.2\xC2\xB5s"},
      {12500us, "12.5ms"},
      {1ms, "1ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {62500ms, "1m2.5s"},
      {3723s, "1h2m3s"},
      {3600s, "1h0m0s"},
      {1s + 1ns, "1.000000001s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Pins the process's time zone to UTC, so the expected clock time 10:00:05 does not depend on the
// machine running the test.
class AccessLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    saved_tz_ = tz ? tz : "";
    // An unset TZ and an empty one both leave saved_tz_ empty; this flag tells them apart when
    // restoring.
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library reread TZ after the change; TearDown needs the same call after putting
    // the old value back.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_tz_;
  bool had_tz_ = false;
};

// The colour follows the status class: 2xx, 3xx and 4xx have their own, and the other statuses
// tried here, 0 and 101 included, share that of 500.
TEST_F(AccessLine, PiecesColoursAndAlignment) {
  AccessEntry e;
  e.end = 1421748005;  // 2015/01/20 10:00:05 UTC
  e.latency = 1234us;
  e.client = "127.0.0.1:5000";
  e.method = "GET";
  e.path = "/api/search/";
  struct {
    unsigned status;
    const char* colour;
  } cases[] = {{200, "97;42"}, {299, "97;42"}, {302, "90;47"}, {404, "97;43"},
               {500, "97;41"}, {0, "97;41"},   {101, "97;41"}};
  for (const auto& c : cases) {
    e.status = c.status;
    char status[8];
    // Padding to three places turns status 0 into "  0", which keeps the column width.
    std::snprintf(status, sizeof status, "%3u", c.status);
    std::string want = std::string("[PLEXORA] 2015/01/20 - 10:00:05 |\x1b[") + c.colour + "m " +
                       status + " \x1b[0m|      1.234ms | 127.0.0.1:5000  GET /api/search/\n";
    EXPECT_EQ(FormatAccessEntry(e), want) << c.status;
  }
}

TEST_F(AccessLine, WithoutColoursTheLayoutStays) {
  AccessEntry e;
  e.end = 1421748005;
  e.latency = 1234us;
  e.client = "127.0.0.1:5000";
  e.method = "GET";
  e.path = "/api/search/";
  e.status = 404;
  SetAccessLogColours(false);
  const std::string plain = FormatAccessEntry(e);
  SetAccessLogColours(true);
  EXPECT_EQ(plain,
            "[PLEXORA] 2015/01/20 - 10:00:05 | 404 |      1.234ms | 127.0.0.1:5000  GET "
            "/api/search/\n");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

// The latency is right-aligned in twelve characters after one blank, and the method in four, so
// "PUT" gets an extra blank while "OPTIONS" runs over uncut.
TEST_F(AccessLine, WidthsCountCharactersAndMethodsPadToFour) {
  AccessEntry e;
  e.end = 1421748005;
  e.status = 200;
  e.client = "10.0.0.1";
  e.path = "/x";
  struct {
    std::chrono::nanoseconds latency;
    const char* method;
    const char* tail;
  } cases[] = {
      // "1.5µs" is five characters (seven bytes): seven blanks before it.
      {1500ns, "POST", "|        1.5\xC2\xB5s | 10.0.0.1 POST /x\n"},
      {0ns, "PUT", "|           0s | 10.0.0.1  PUT /x\n"},
      {62500ms, "OPTIONS", "|       1m2.5s | 10.0.0.1 OPTIONS /x\n"},
      {850ns, "HEAD", "|        850ns | 10.0.0.1 HEAD /x\n"},
  };
  for (const auto& c : cases) {
    e.latency = c.latency;
    e.method = c.method;
    std::string line = FormatAccessEntry(e);
    // Without this stop a line shorter than the tail would make the unsigned subtraction below
    // wrap, and substr would throw.
    ASSERT_GE(line.size(), std::string(c.tail).size());
    EXPECT_EQ(line.substr(line.size() - std::string(c.tail).size()), c.tail) << line;
  }
}

// An error takes two lines, its number and message and then its meta; the meta line appears even
// when the meta is empty.
TEST_F(AccessLine, ErrorsFollowNumberedWithTheirMeta) {
  AccessEntry e;
  e.end = 1421748005;
  e.status = 500;
  e.latency = 2ms;
  e.client = "1.2.3.4";
  e.method = "GET";
  e.path = "/login/";
  e.errors = {{"template: no page", "name: index.html"}, {"second", ""}};
  // Brings the list to ten errors, so the numbering is seen both zero-padded (#01) and with two
  // real digits (#10).
  for (int i = 3; i <= 10; ++i) e.errors.push_back({"e" + std::to_string(i), "m"});
  std::string out = FormatAccessEntry(e);
  std::string first_line = out.substr(0, out.find('\n') + 1);
  EXPECT_EQ(first_line,
            "[PLEXORA] 2015/01/20 - 10:00:05 |\x1b[97;41m 500 \x1b[0m|          2ms | 1.2.3.4  GET "
            "/login/\n");
  std::string rest = out.substr(first_line.size());
  // 89 is the length of the two expected errors: 30 + 28 characters for the first, 19 + 12 for the
  // second.
  EXPECT_EQ(rest.substr(0, 89),
            "Error #01: template: no page \n     Meta: name: index.html\n"
            "Error #02: second \n     Meta: \n");
  EXPECT_NE(rest.find("Error #10: e10 \n     Meta: m\n"), std::string::npos);
  // One access line plus two lines for each of the ten errors, 21 in total.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 2 * 10);
}

TEST(ClientAddress, HeadersCountOnlyFromATrustedProxy) {
  struct {
    const char* peer;
    testing::Headers headers;
    const char* address;  // ClientAddress
    const char* host;     // ClientHost
  } cases[] = {
      // Not trusted: whatever the headers say, the peer.
      {"203.0.113.5:40000", {{"X-Real-IP", "9.9.9.9"}}, "203.0.113.5:40000", "203.0.113.5"},
      {"203.0.113.5:40000", {{"X-Forwarded-For", "8.8.8.8"}}, "203.0.113.5:40000", "203.0.113.5"},
      {"[2001:db8::1]:40000", {{"X-Real-IP", "9.9.9.9"}}, "[2001:db8::1]:40000", "2001:db8::1"},
      // A trusted proxy: X-Real-IP, then X-Forwarded-For from the right.
      {"127.0.0.1:40000",
       {{"X-Real-IP", "9.9.9.9"}, {"X-Forwarded-For", "8.8.8.8"}},
       "9.9.9.9",
       "9.9.9.9"},
      {"127.0.0.1:40000",
       {{"X-Real-IP", ""}, {"X-Forwarded-For", "6.6.6.6, 8.8.8.8, 10.1.2.3"}},
       "8.8.8.8",
       "8.8.8.8"},
      {"10.9.9.9:1", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1", "10.0.0.1"},
      {"[::ffff:127.0.0.1]:5", {{"X-Forwarded-For", "8.8.4.4"}}, "8.8.4.4", "8.8.4.4"},
      {"127.0.0.1:40000",
       {{"X-Real-IP", "  "}, {"X-Forwarded-For", " "}},
       "127.0.0.1:40000",
       "127.0.0.1"},
      {"127.0.0.1:40000", {{"X-Real-IP", "a\x1b[31mb"}}, "a?[31mb", "a?[31mb"},
  };
  ASSERT_TRUE(SetTrustedProxies("127.0.0.1, 10.0.0.0/8").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    Context ctx(testing::MakeRequest(verb::get, "/", c.headers), c.peer);
    EXPECT_EQ(ClientAddress(ctx), c.address);
    EXPECT_EQ(ClientHost(ctx), c.host);
  }

  // By default nobody is trusted.
  ASSERT_TRUE(SetTrustedProxies("").ok());
  Context plain(testing::MakeRequest(verb::get, "/", {{"X-Real-IP", "9.9.9.9"}}), "127.0.0.1:1");
  EXPECT_EQ(ClientAddress(plain), "127.0.0.1:1");

  for (const char* bad : {"10.0.0.0/33", "nonsense", "::1/129", "10.0.0.0/", "1.2.3.4/x"}) {
    auto set = SetTrustedProxies(bad);
    ASSERT_FALSE(set.ok()) << bad;
    EXPECT_NE(set.error().message().find(bad), std::string::npos) << set.error().message();
  }
}

// Sets a status and a content type before throwing, so a test can see that Recovery discards both.
Handler Throwing() {
  return [](Context& c) -> boost::asio::awaitable<void> {
    c.SetStatus(200);
    c.response().set(http::field::content_type, "application/json");
    throw std::out_of_range("key not found: title");
    // Unreachable, but it makes the lambda a coroutine: the exception is then raised while the
    // awaitable runs, not by the call that creates it.
    co_return;
  };
}

TEST(Recovery, AThrowingHandlerGets500EmptyAPanicLineAndNoAccessEntry) {
  Engine e;
  // Installed first, so it encloses the other steps. The exception passes through AccessLog on its
  // way here, which is why no entry is written for /boom.
  e.Use(Recovery());
  e.Use(AccessLog());
  e.Use(CacheHeadersMiddleware());
  e.GET("/boom", {Throwing()});
  e.GET("/fine", {[](Context& c) -> boost::asio::awaitable<void> {
          c.Data(200, "text/plain", "ok");
          co_return;
        }});

  CaptureFd out(STDOUT_FILENO);
  CaptureFd err(STDERR_FILENO);
  auto boom = ServeOnce(e, verb::get, "/boom");
  auto fine = ServeOnce(e, verb::get, "/fine");
  // Both texts are taken before the first check, since gtest prints its failures to stdout, which
  // is being captured.
  std::string stderr_text = err.Text();
  std::string stdout_text = out.Text();

  EXPECT_EQ(boom->status(), 500u);
  EXPECT_EQ(boom->response().body(), "");
  EXPECT_EQ(boom->response().count(http::field::content_type), 0u);
  EXPECT_TRUE(std::regex_search(
      stderr_text,
      std::regex(
          R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d PANIC: std::out_of_range: key not found: title\n\t)")))
      << stderr_text;
  EXPECT_EQ(stdout_text.find("/boom"), std::string::npos) << stdout_text;
  // The second request shows that the engine and its log go on working after a panic.
  EXPECT_NE(stdout_text.find("GET /fine\n"), std::string::npos) << stdout_text;
  EXPECT_EQ(fine->status(), 200u);
}

// Once the handler has written a reply, a later exception is still reported on stderr but changes
// neither status nor body.
TEST(Recovery, AReplyAlreadyWrittenStands) {
  Engine e;
  e.Use(Recovery());
  e.GET("/late", {[](Context& c) -> boost::asio::awaitable<void> {
          c.JSON(200, boost::json::object{{"status", "success"}});
          throw std::runtime_error("after the reply");
          co_return;
        }});
  CaptureFd err(STDERR_FILENO);
  auto c = ServeOnce(e, verb::get, "/late");
  EXPECT_NE(err.Text().find("PANIC: std::runtime_error: after the reply"), std::string::npos);
  EXPECT_EQ(c->status(), 200u);
  EXPECT_EQ(c->response().body(), "{\"status\":\"success\"}\n");
}

TEST(CacheHeaders, AddedBeforeLaterStepsAndNotReplacingTheirs) {
  Engine e;
  e.Use(CacheHeadersMiddleware());
  std::string seen;
  e.GET("/x", {[&seen](Context& c) -> boost::asio::awaitable<void> {
          // Records what the handler finds in the response, which shows that the header was set
          // before the handler ran rather than after it.
          seen = std::string(c.response()["Cache-Control"]);
          c.AddHeader("Cache-Control", "no-transform");
          c.Data(200, "text/plain", "x");
          co_return;
        }});
  auto c = ServeOnce(e, verb::get, "/x");
  EXPECT_EQ(seen, "max-age=0, public, must-revalidate, proxy-revalidate");
  // AddHeader appends, so the middleware's value and the handler's both remain.
  EXPECT_EQ(HeaderCount(*c, "Cache-Control"), 2u);
}

TEST(AccessLog, WritesOneEntryWithTheRecordedErrors) {
  Engine e;
  e.Use(AccessLog());
  e.GET("/api/search/", {[](Context& c) -> boost::asio::awaitable<void> {
          c.AddError("database down", "Operation aborted");
          c.JSON(500, boost::json::object{{"message", "x"}});
          co_return;
        }});
  ASSERT_TRUE(SetTrustedProxies("127.0.0.1").ok());  // the peer ServeOnce makes up
  CaptureFd out(STDOUT_FILENO);
  ServeOnce(e, verb::get, "/api/search/?q=secret", {{"X-Real-IP", "5.6.7.8"}});
  ServeOnce(e, verb::get, "/nope");
  std::string text = out.Text();
  ASSERT_TRUE(SetTrustedProxies("").ok());
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex("\\[PLEXORA\\] \\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d \\|\x1b\\[97;41m 500 "
                 "\x1b\\[0m\\| +[0-9.]+(ns|\xC2\xB5s|ms) \\| 5\\.6\\.7\\.8  GET /api/search/\n"
                 "Error #01: database down \n     Meta: Operation aborted\n")))
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << "the query reached the log";
  EXPECT_NE(text.find("\x1b[97;43m 404 \x1b[0m|"), std::string::npos) << text;
}

}  // namespace
}  // namespace plexora::http
