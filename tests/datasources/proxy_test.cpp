// The data source proxy against a scripted HTTP server: what a data source
// that fails in each way it can gives the caller, and the limits no caller
// can get around (deny list after resolution, redirects, deadlines, size
// and point caps, the bound on calls running at once).
#include "datasources/proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "datasources/deny_list.h"
#include "fixtures/fake_http.h"

namespace plexora::datasources {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;

// (The awaitable and the result pass by pointer: see GCC 12's note in the
// guide.)
template <class T>
boost::asio::awaitable<void> Into(boost::asio::awaitable<T>* op, std::optional<T>* out) {
  out->emplace(co_await std::move(*op));
}

template <class T>
T AwaitOn(boost::asio::io_context& ctx, boost::asio::awaitable<T> op) {
  std::optional<T> result;
  ctx.restart();
  boost::asio::co_spawn(ctx, Into(&op, &result), boost::asio::detached);
  ctx.run();
  return std::move(*result);
}

TEST(DenyList, PassesTheCasesTheRendererPasses) {
  std::ifstream in(PLEXORA_SOURCE_DIR "/tests/fixtures/deny_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  json::value cases = json::parse(text.str());
  for (const json::value& c : cases.at("lists").as_array()) {
    const std::string list_text(c.at("text").as_string());
    auto list = DenyList::Parse(list_text, "PLEXORA_DATASOURCE_DENY");
    if (const json::value* bad = c.as_object().if_contains("error")) {
      ASSERT_FALSE(list.ok()) << list_text;
      EXPECT_NE(list.error().message().find("\"" + std::string(bad->as_string()) + "\""),
                std::string::npos)
          << list.error().message();
      EXPECT_EQ(list.error().message().rfind("PLEXORA_DATASOURCE_DENY: ", 0), 0u);
      continue;
    }
    ASSERT_TRUE(list.ok()) << list_text << ": " << list.error().message();
    for (const json::value& a : c.at("denied").as_array()) {
      EXPECT_TRUE(list->Denied(std::string_view(a.as_string()))) << list_text << " / " << a;
    }
    for (const json::value& a : c.at("allowed").as_array()) {
      EXPECT_FALSE(list->Denied(std::string_view(a.as_string()))) << list_text << " / " << a;
    }
  }
}

TEST(PrometheusFrame, NormalisesEveryResultTypeAndPassesErrorsOnAsSaid) {
  auto frame = [](int status, std::string body, uint64_t most = 100) {
    FetchReply r{static_cast<unsigned>(status), "application/json", std::move(body)};
    auto f = PrometheusFrame(r, most);
    return f ? json::serialize(*f) : "ERROR " + f.error().message();
  };
  EXPECT_EQ(
      frame(200, R"({"status":"success","data":{"resultType":"matrix","result":[
      {"metric":{"job":"a"},"values":[[10,"1.5"],[20,"NaN"],[30,"+Inf"]]}]}})"),
      R"({"series":[{"labels":{"job":"a"},"times":[1E1,2E1,3E1],"values":[1.5E0,null,null]}]})");
  EXPECT_EQ(frame(200, R"({"status":"success","data":{"resultType":"vector","result":[
      {"metric":{},"value":[5.5,"2"]}]}})"),
            R"({"series":[{"labels":{},"times":[5.5E0],"values":[2E0]}]})");
  EXPECT_EQ(frame(200, R"({"status":"success","data":{"resultType":"scalar","result":[1,"3"]}})"),
            R"({"series":[{"labels":{},"times":[1E0],"values":[3E0]}]})");
  EXPECT_EQ(frame(400, R"({"status":"error","errorType":"bad_data","error":"1:7: parse error"})"),
            R"({"error":"1:7: parse error","errorType":"bad_data"})");
  EXPECT_EQ(frame(503, R"({"status":"error","errorType":"timeout","error":"query timed out"})"),
            R"({"error":"query timed out","errorType":"timeout"})");
  EXPECT_EQ(frame(502, "<html>Bad gateway</html>"),
            "ERROR the data source answered HTTP 502 (application/json), not Prometheus's JSON");
  EXPECT_EQ(frame(200, R"({"status":"success","data":{"resultType":"matrix","result":[
      {"metric":{},"values":[[1,"1"],"oops"]}]}})"),
            "ERROR the data source answered HTTP 200 (application/json), not Prometheus's JSON");
  EXPECT_NE(frame(200, R"({"status":"success","data":{"resultType":"matrix","result":[
      {"metric":{},"values":[[1,"1"],[2,"1"],[3,"1"]]}]}})",
                  2)
                .find("ERROR a series has 3 points, more than the 2 allowed"),
            std::string::npos);
}

class ProxyTest : public ::testing::Test {
 protected:
  ProxySettings Settings() {
    ProxySettings s;
    s.deny = *DenyList::Parse("", "D");
    s.connect_timeout = std::chrono::milliseconds(2000);
    s.total_timeout = std::chrono::milliseconds(2000);
    s.max_bytes = 64 * 1024;
    s.max_points = 1000;
    return s;
  }
  static models::DataSource Source(const std::string& url) {
    models::DataSource d;
    d.Kind = "prometheus";
    d.Url = url;
    return d;
  }
  // The frame of one range query over [0, 100] at step 10.
  json::object RunOne(Proxy& proxy, const models::DataSource& source, bool instant = false) {
    std::vector<PanelQuery> queries{{"A", "up", instant}};
    QueryRange range{0, 100, 10};
    auto frames = AwaitOn(ctx_, proxy.RunQueries(&source, &queries, &range));
    EXPECT_TRUE(frames.ok()) << frames.error().message();
    return frames.ok() ? frames->at(0).as_object() : json::object{};
  }
  static std::string ErrorOf(const json::object& frame) {
    const json::value* e = frame.if_contains("error");
    return e != nullptr ? std::string(e->as_string()) : "(no error) " + json::serialize(frame);
  }
  static constexpr const char* kOk =
      R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"job":"x"},"value":[1,"1"]}]}})";

  boost::asio::io_context ctx_{1};
};

TEST_F(ProxyTest, FaultsOfTheDataSourceBecomeClearErrors) {
  struct Case {
    const char* name;
    FakeHttpServer::Reply reply;
    const char* want;  // in the frame's error
  };
  const std::string huge(100 * 1024, 'x');
  std::vector<Case> cases = {
      {"prometheus error",
       [](int fd, const std::string&) {
         FakeHttpServer::Send(
             fd,
             FakeHttpServer::Answer(422, "application/json",
                                    R"({"status":"error","errorType":"execution",)"
                                    R"("error":"query processing would load too many samples"})"));
       },
       "query processing would load too many samples"},
      {"garbage",
       [](int fd, const std::string&) {
         FakeHttpServer::Send(fd, FakeHttpServer::Answer(500, "text/html", "<h1>oops</h1>"));
       },
       "the data source answered HTTP 500 (text/html), not Prometheus's JSON"},
      {"not http",
       [](int fd, const std::string&) { FakeHttpServer::Send(fd, "SSH-2.0-OpenSSH\r\n\r\n"); },
       "the data source did not answer HTTP"},
      {"huge",
       [&huge](int fd, const std::string&) {
         FakeHttpServer::Send(fd, FakeHttpServer::Answer(200, "application/json", huge));
       },
       "larger than 65536 bytes"},
      {"endless",
       [](int fd, const std::string&) {
         FakeHttpServer::Send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         const std::string chunk = "1000\r\n" + std::string(0x1000, 'y') + "\r\n";
         while (FakeHttpServer::Send(fd, chunk)) {
         }
       },
       "larger than 65536 bytes"},
      {"slow",
       [](int fd, const std::string&) {
         // Holds the connection, answering nothing, until the test ends.
         FakeHttpServer::Send(fd, "HTTP/1.1 200 OK\r\n");
         char c;
         while (::recv(fd, &c, 1, 0) > 0) {
         }
       },
       "the data source did not answer within 0.3 s"},
      {"closed", [](int, const std::string&) {}, "the data source did not answer HTTP"},
  };
  for (Case& c : cases) {
    FakeHttpServer fake(c.reply);
    ProxySettings s = Settings();
    s.total_timeout = std::chrono::milliseconds(300);
    Proxy proxy(s);
    auto frame = RunOne(proxy, Source(fake.origin()));
    EXPECT_NE(ErrorOf(frame).find(c.want), std::string::npos) << c.name << ": " << ErrorOf(frame);
    EXPECT_EQ(proxy.running(), 0) << c.name;
  }
}

TEST_F(ProxyTest, OnlyTheDataSourcesOwnOriginIsCalled) {
  FakeHttpServer elsewhere([](int fd, const std::string&) {
    FakeHttpServer::Send(fd, FakeHttpServer::Answer(200, "application/json", kOk));
  });
  const std::string away = "http://127.0.0.2:" + std::to_string(elsewhere.port()) + "/api/v1/query";
  FakeHttpServer fake([&away](int fd, const std::string& request) {
    if (request.find(" /prom/api/v1/query ") != std::string::npos) {
      // Moved within the origin: followed, with the same method and body.
      FakeHttpServer::Send(
          fd, FakeHttpServer::Answer(307, "text/plain", "", "Location: /moved/api/v1/query\r\n"));
    } else if (request.find(" /moved/api/v1/query ") != std::string::npos) {
      FakeHttpServer::Send(fd, FakeHttpServer::Answer(200, "application/json", kOk));
    } else {
      FakeHttpServer::Send(
          fd, FakeHttpServer::Answer(302, "text/plain", "", "Location: " + away + "\r\n"));
    }
  });
  Proxy proxy(Settings());
  auto followed = RunOne(proxy, Source(fake.origin() + "/prom"), true);
  ASSERT_TRUE(followed.contains("series")) << ErrorOf(followed);
  EXPECT_EQ(json::serialize(followed.at("series")),
            R"([{"labels":{"job":"x"},"times":[1E0],"values":[1E0]}])");
  ASSERT_EQ(fake.requests().size(), 2u);
  EXPECT_NE(fake.requests()[1].find("query=up"), std::string::npos) << fake.requests()[1];

  auto refused = RunOne(proxy, Source(fake.origin() + "/other"), true);
  EXPECT_EQ(ErrorOf(refused),
            "the data source redirected to http://127.0.0.2:" + std::to_string(elsewhere.port()) +
                ", another origin; only " + fake.origin() + " is called");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ProxyTest, TheDenyListJudgesTheResolvedAddresses) {
  FakeHttpServer fake([](int fd, const std::string&) {
    FakeHttpServer::Send(fd, FakeHttpServer::Answer(200, "application/json", kOk));
  });
  ProxySettings s = Settings();
  s.deny = *DenyList::Parse("127.0.0.0/8 ::1", "D");
  Proxy proxy(s);
  const std::string port = std::to_string(fake.port());
  // A name, an address literal, and the same address written as IPv6.
  for (std::string url : {"http://localhost:" + port, "http://127.0.0.1:" + port,
                          "http://[::ffff:127.0.0.1]:" + port}) {
    auto frame = RunOne(proxy, Source(url));
    EXPECT_NE(ErrorOf(frame).find("a denied address (PLEXORA_DATASOURCE_DENY)"), std::string::npos)
        << url << ": " << ErrorOf(frame);
  }
  EXPECT_TRUE(fake.requests().empty());

  Proxy open(Settings());
  EXPECT_EQ(ErrorOf(RunOne(open, Source("http://localhost:" + port), true)).rfind("(no error)", 0),
            0u);
}

TEST_F(ProxyTest, PointsAreCappedBeforeAndAfterTheCall) {
  FakeHttpServer fake([](int fd, const std::string&) {
    FakeHttpServer::Send(fd, FakeHttpServer::Answer(
                                 200, "application/json",
                                 R"({"status":"success","data":{"resultType":"matrix","result":[)"
                                 R"({"metric":{},"values":[[1,"1"],[2,"2"],[3,"3"],[4,"4"]]}]}})"));
  });
  ProxySettings s = Settings();
  s.max_points = 3;
  Proxy proxy(s);
  models::DataSource source = Source(fake.origin());
  std::vector<PanelQuery> queries{{"A", "up", false}};
  QueryRange wide{0, 100, 10};  // 11 points a series
  auto refused = AwaitOn(ctx_, proxy.RunQueries(&source, &queries, &wide));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("ask for 11 points a series, more than the 3"),
            std::string::npos);
  EXPECT_TRUE(fake.requests().empty());

  QueryRange narrow{0, 20, 10};  // 3 asked; the answer has 4
  auto frames = AwaitOn(ctx_, proxy.RunQueries(&source, &queries, &narrow));
  ASSERT_TRUE(frames.ok());
  EXPECT_NE(ErrorOf(frames->at(0).as_object()).find("a series has 4 points, more than the 3"),
            std::string::npos);
}

TEST_F(ProxyTest, CallsBeyondTheBoundAreRefusedAndTheCredentialIsSent) {
  std::atomic<bool> release{false};
  FakeHttpServer fake([&release](int fd, const std::string&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    FakeHttpServer::Send(fd, FakeHttpServer::Answer(200, "application/json", kOk));
  });
  ProxySettings s = Settings();
  s.max_running = 2;
  Proxy proxy(s);
  models::DataSource source = Source(fake.origin());
  source.Credential = {"basic", "", "reader", "pa:ss"};
  // Three queries of one panel at once: two run, the third is refused at once.
  std::vector<PanelQuery> queries{{"A", "up", true}, {"B", "up", true}, {"C", "up", true}};
  QueryRange range{0, 100, 10};
  auto running = proxy.RunQueries(&source, &queries, &range);
  std::optional<Result<json::array>> result;
  boost::asio::co_spawn(ctx_, Into(&running, &result), boost::asio::detached);
  std::thread runner([this] { ctx_.run(); });
  while (fake.requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  release = true;
  runner.join();
  ASSERT_TRUE(result.has_value());
  Result<json::array>& frames = *result;
  ASSERT_TRUE(frames.ok());
  int refused = 0;
  for (const auto& f : *frames) {
    if (ErrorOf(f.as_object()).find("data source queries already") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, 1) << json::serialize(*frames);
  EXPECT_EQ(proxy.running(), 0);
  ASSERT_EQ(fake.requests().size(), 2u);
  // base64("reader:pa:ss")
  EXPECT_NE(fake.requests()[0].find("Authorization: Basic cmVhZGVyOnBhOnNz\r\n"), std::string::npos)
      << fake.requests()[0];
}

}  // namespace
}  // namespace plexora::datasources
