// The data source endpoints over HTTP against the real server and the
// document server, with a scripted HTTP server in this process standing in
// for the data source: records per account, the 404 of another account's,
// bad input, and the credential that reaches the data source and nothing
// else: no reply and no log line.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/fake_http.h"
#include "fixtures/http_client.h"
#include "fixtures/process.h"
#include "fixtures/web_stack_suite.h"

namespace plexora {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;
using testing::HttpReply;
using testing::HttpRequest;

constexpr const char* kJson = "application/json";
constexpr const char* kToken = "tok-7f3a9-never-shown";
constexpr const char* kPassword = "pw-4411-never-shown";

class DataSourcesLiveTest : public testing::WebStackSuite {
 protected:
  static std::string NewAccount(const std::string& email) {
    const std::string body = json::serialize(json::object{{"email", email}, {"password", "pw"}});
    EXPECT_EQ(
        HttpRequest(web_->port(), "POST", "/api/register/user", {{"Content-Type", kJson}}, body)
            .status,
        200u);
    HttpReply login = HttpRequest(web_->port(), "POST", "/login", {{"Content-Type", kJson}}, body);
    EXPECT_EQ(login.status, 200u) << login.body;
    return testing::CookieFromSetCookie(login.header("Set-Cookie"));
  }
  // Every reply goes through here, so that each is checked for secrets.
  HttpReply Call(const std::string& cookie, const std::string& method, const std::string& path,
                 const std::string& body = {}) {
    HttpReply r = HttpRequest(web_->port(), method, path,
                              {{"Content-Type", kJson}, {"Cookie", cookie}}, body);
    std::string all = r.body;
    for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
    EXPECT_EQ(all.find(kToken), std::string::npos) << method << " " << path;
    EXPECT_EQ(all.find(kPassword), std::string::npos) << method << " " << path;
    EXPECT_EQ(all.find("cmVhZGVy"), std::string::npos) << "base64 of the basic credential";
    EXPECT_EQ(all.find("\"reader\""), std::string::npos) << "the basic credential's user";
    return r;
  }
  static std::string MessageOf(const HttpReply& r) {
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    const json::value* m = ec || !v.is_object() ? nullptr : v.as_object().if_contains("message");
    return m != nullptr && m->is_string() ? std::string(m->as_string()) : "(no message)";
  }
  std::string Create(const std::string& cookie, const json::object& source) {
    HttpReply r = Call(cookie, "POST", "/api/datasources", json::serialize(source));
    EXPECT_EQ(r.status, 201u) << r.body;
    return r.status == 201 ? std::string(json::parse(r.body).at("id").as_string()) : "";
  }
};

TEST_F(DataSourcesLiveTest, TheCredentialReachesTheDataSourceAndNoReplyOrLogLine) {
  FakeHttpServer fake([](int fd, const std::string& request) {
    if (request.find("/api/v1/status/buildinfo") != std::string::npos) {
      FakeHttpServer::Send(
          fd,
          FakeHttpServer::Answer(200, kJson, R"({"status":"success","data":{"version":"9.9.9"}})"));
    } else if (request.find("/api/v1/label/job/values") != std::string::npos) {
      FakeHttpServer::Send(
          fd, FakeHttpServer::Answer(200, kJson, R"({"status":"success","data":["a","b"]})"));
    } else if (request.find("query=bad") != std::string::npos) {
      FakeHttpServer::Send(fd, FakeHttpServer::Answer(400, kJson,
                                                      R"({"status":"error","errorType":"bad_data",)"
                                                      R"("error":"parse error: bad"})"));
    } else {
      FakeHttpServer::Send(fd, FakeHttpServer::Answer(401, "text/plain", "Unauthorized"));
    }
  });
  const std::string cookie = NewAccount("credential@example.org");
  const std::string id = Create(cookie, {{"name", "Fake"},
                                         {"kind", "prometheus"},
                                         {"url", fake.origin()},
                                         {"credential", {{"type", "bearer"}, {"token", kToken}}}});
  ASSERT_FALSE(id.empty());

  HttpReply shown = Call(cookie, "GET", "/api/datasources/" + id);
  EXPECT_EQ(shown.status, 200u);
  EXPECT_EQ(json::parse(shown.body).at("credential"), json::parse(R"({"type":"bearer"})"));
  HttpReply tested = Call(cookie, "POST", "/api/datasources/" + id + "/test");
  EXPECT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(json::parse(tested.body).at("info").at("version"), "9.9.9");
  HttpReply values = Call(cookie, "GET", "/api/datasources/" + id + "/labels/job/values");
  EXPECT_EQ(values.body, "[\"a\",\"b\"]\n");
  HttpReply query = Call(cookie, "POST", "/api/datasources/" + id + "/query",
                         R"({"queries":[{"refId":"A","expr":"bad"},{"refId":"B","expr":"other"}],)"
                         R"("from":0,"to":60,"step":15})");
  ASSERT_EQ(query.status, 200u) << query.body;
  EXPECT_EQ(
      json::parse(query.body).at("frames"),
      json::parse(
          R"([{"refId":"A","error":"parse error: bad","errorType":"bad_data"},)"
          R"({"refId":"B","error":"the data source answered HTTP 401 (text/plain), not Prometheus's JSON"}])"));

  // An edit without the credential keeps it; a change of kind to basic auth
  // replaces it.
  HttpReply renamed =
      Call(cookie, "PUT", "/api/datasources/" + id,
           json::serialize(json::object{{"name", "Renamed"}, {"url", fake.origin()}}));
  EXPECT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(Call(cookie, "POST", "/api/datasources/" + id + "/test").status, 200u);
  HttpReply basic =
      Call(cookie, "PUT", "/api/datasources/" + id,
           json::serialize(json::object{
               {"name", "Renamed"},
               {"url", fake.origin()},
               {"credential", {{"type", "basic"}, {"user", "reader"}, {"password", kPassword}}}}));
  EXPECT_EQ(json::parse(basic.body).at("credential"), json::parse(R"({"type":"basic"})"));
  EXPECT_EQ(Call(cookie, "POST", "/api/datasources/" + id + "/test").status, 200u);

  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NE(requests[i].find(std::string("Authorization: Bearer ") + kToken + "\r\n"),
              std::string::npos)
        << requests[i];
  }
  EXPECT_NE(requests.back().find("Authorization: Basic cmVhZGVyOnB3LTQ0MTEtbmV2ZXItc2hvd24=\r\n"),
            std::string::npos)
      << requests.back();
  const std::string log = web_->process().Output();
  EXPECT_NE(log.find("/api/datasources/" + id + "/query"), std::string::npos) << "the log is read";
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(DataSourcesLiveTest, AnotherAccountsDataSourceIsNotFoundAtEveryRoute) {
  const std::string owner = NewAccount("owner@example.org");
  const std::string other = NewAccount("other@example.org");
  const std::string id = Create(owner, {{"name", "Mine"}, {"url", "http://127.0.0.1:9"}});
  ASSERT_FALSE(id.empty());
  const std::string body =
      R"({"name":"Taken","url":"http://127.0.0.1:9","queries":[{"expr":"up"}],"from":0,"to":1,"step":1})";
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", ""},
                                                        {"PUT", ""},
                                                        {"DELETE", ""},
                                                        {"POST", "/test"},
                                                        {"POST", "/query"},
                                                        {"GET", "/metrics"},
                                                        {"GET", "/labels"},
                                                        {"GET", "/labels/job/values"}}) {
    HttpReply r = Call(other, method, "/api/datasources/" + id + path, body);
    EXPECT_EQ(r.status, 404u) << method << " " << path << ": " << r.body;
    EXPECT_EQ(r.body, "{\"message\":\"Data source not found\"}\n");
  }
  HttpReply list = Call(other, "GET", "/api/datasources");
  EXPECT_EQ(list.body, "[]\n");
  HttpReply mine = Call(owner, "GET", "/api/datasources/" + id);
  EXPECT_EQ(json::parse(mine.body).at("name"), "Mine");
  // Without a session the guard answers first.
  EXPECT_EQ(HttpRequest(web_->port(), "GET", "/api/datasources").status, 302u);
  EXPECT_EQ(Call(owner, "DELETE", "/api/datasources/" + id).status, 200u);
  EXPECT_EQ(Call(owner, "GET", "/api/datasources/" + id).status, 404u);
}

TEST_F(DataSourcesLiveTest, BadInputIsRefusedWithItsReasonAndNothingIsStored) {
  const std::string cookie = NewAccount("bad-input@example.org");
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"url":"http://a"})", "\"name\" is required"},
      {R"({"name":"x","url":"ftp://a"})", "\"url\" must start with http:// or https://"},
      {R"({"name":"x","url":"http://u:p@a"})", "\"url\" must not hold a user name or password"},
      {R"({"name":"x","url":"http://a","kind":"mysql"})", "\"kind\" must be"},
      {R"({"name":"x","url":"http://a","credential":{"type":"bearer"}})", "needs a \"token\""},
      {R"({"name":"x","url":"http://a","credential":{"type":"digest"}})", "\"type\" must be"},
      {R"({"name":"x","url":"http://a","credential":{"type":"bearer","token":"a\r\nX: y"}})",
       "line break"},
      {R"([1])", "the body must be a JSON object"},
      {R"({"name":)", "the body must be a JSON object"},
  };
  for (const Case& c : cases) {
    HttpReply r = Call(cookie, "POST", "/api/datasources", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_NE(MessageOf(r).find(c.want), std::string::npos) << c.body << " -> " << r.body;
  }
  EXPECT_EQ(Call(cookie, "GET", "/api/datasources").body, "[]\n");

  const std::string id = Create(cookie, {{"name", "Q"}, {"url", "http://127.0.0.1:9"}});
  for (const Case& c : std::vector<Case>{
           {R"({"queries":[],"from":0,"to":1})", "\"queries\" must be a non-empty array"},
           {R"({"queries":[{"expr":"up"}],"to":1})", "\"from\" is required"},
           {R"({"queries":[{"expr":"up"}],"from":5,"to":1,"step":1})", "before \"to\""},
           {R"({"queries":[{"expr":"up"}],"from":0,"to":1,"step":0})", "\"step\" must be"},
           {R"({"queries":[{"expr":1}],"from":0,"to":1,"step":1})", "\"expr\", a text"}}) {
    HttpReply r = Call(cookie, "POST", "/api/datasources/" + id + "/query", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_NE(MessageOf(r).find(c.want), std::string::npos) << c.body << " -> " << r.body;
  }
  // A data source that does not answer: a clear message, promptly.
  HttpReply down = Call(cookie, "POST", "/api/datasources/" + id + "/test");
  EXPECT_EQ(down.status, 502u);
  EXPECT_NE(MessageOf(down).find("the data source cannot be reached"), std::string::npos)
      << down.body;
}

TEST_F(DataSourcesLiveTest, AUrlDataSourceIsFetchedByTheServerWithTheRange) {
  FakeHttpServer fake([](int fd, const std::string&) {
    FakeHttpServer::Send(
        fd, FakeHttpServer::Answer(200, "text/csv", "time,v\n2026-01-01T00:00:00Z,1\n"));
  });
  const std::string cookie = NewAccount("url-kind@example.org");
  const std::string id = Create(cookie, {{"name", "Sheet"},
                                         {"kind", "url"},
                                         {"url", fake.origin() + "/data.csv?sheet=2"},
                                         {"credential", {{"type", "bearer"}, {"token", kToken}}}});
  HttpReply r = Call(cookie, "POST", "/api/datasources/" + id + "/query",
                     R"({"queries":[{"refId":"A","expr":""}],"from":100,"to":200,"step":0})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(
      json::parse(r.body).at("frames"),
      json::parse(
          R"([{"refId":"A","contentType":"text/csv","text":"time,v\n2026-01-01T00:00:00Z,1\n"}])"));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].rfind("GET /data.csv?sheet=2&from=100&to=200 HTTP/1.1\r\n", 0), 0u)
      << fake.requests()[0];
  HttpReply tested = Call(cookie, "POST", "/api/datasources/" + id + "/test");
  EXPECT_EQ(json::parse(tested.body).at("info"),
            json::parse(R"({"status":200,"contentType":"text/csv","bytes":30})"));
}

TEST(DataSourceSettingsLiveTest, ABadSettingStopsTheStartWithStatusTwo) {
  auto db = testing::DocServerProcess::Start();
  ASSERT_NE(db, nullptr);
  auto web = testing::WebServerProcess::Start(db->port(),
                                              {{"PLEXORA_DATASOURCE_DENY", "10.0.0.0/8,bogus"}});
  EXPECT_EQ(web->process().Wait(10000), 2);
  std::string out = web->process().Output();
  EXPECT_NE(out.find("PLEXORA_DATASOURCE_DENY: \"bogus\" is not an address or a CIDR range"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace plexora
