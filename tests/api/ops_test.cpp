// GET /api/health and GET /metrics through the whole pipeline, over a fake
// store.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "api/http_server.h"
#include "api/metrics_page.h"
#include "fixtures/fake_store.h"
#include "http/engine_test_support.h"
#include "metrics/metrics.h"

namespace plexora::api {
namespace {

using http::verb;
using http::testing::HeaderOf;
using http::testing::ServeOnce;
using plexora::testing::FakeStore;
using namespace std::chrono_literals;

class Ops : public ::testing::Test {
 protected:
  void Build(const char* token = nullptr) {
    server_ = std::make_unique<HttpServer>("0", store_, nullptr);
    if (token != nullptr) server_->SetMetricsToken(token);
    server_->BuildPipeline();
  }
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::unique_ptr<HttpServer> server_;
};

TEST_F(Ops, HealthSaysWhetherTheStoreAnswered) {
  Build();
  auto ok = ServeOnce(server_->router(), verb::get, "/api/health");
  EXPECT_EQ(ok->response().result_int(), 200u);
  EXPECT_EQ(ok->response().body(), "{\"database\":\"ok\"}\n");
  EXPECT_EQ(HeaderOf(*ok, "Content-Type"), "application/json; charset=utf-8");

  // Only the ping fails here, and that alone turns the answer into a 503. Nothing of the store's
  // error text reaches the body.
  store_->SetFault(FakeStore::Op::kPing, Error("connection refused", ErrorCode::kUnavailable));
  auto failing = ServeOnce(server_->router(), verb::get, "/api/health");
  EXPECT_EQ(failing->response().result_int(), 503u);
  EXPECT_EQ(failing->response().body(), "{\"database\":\"failing\"}\n");

  store_->ClearFaults();
  auto again = ServeOnce(server_->router(), verb::get, "/api/health");
  EXPECT_EQ(again->response().result_int(), 200u);
  // Not behind the sign-in guard, and a probe per check once the last is done.
  EXPECT_EQ(store_->calls(FakeStore::Op::kPing), 3);

  // Comes after the count above, so a probe made for this request does not disturb the 3.
  auto head = ServeOnce(server_->router(), verb::head, "/api/health");
  EXPECT_EQ(head->response().result_int(), 200u);
}

// The deadline is 100 ms and the ping takes 1500 ms. The limit of 1000 ms lies between them: wide
// enough for a slow machine, yet too short for an answer that waited for the ping.
TEST_F(Ops, HealthWaitsNoLongerThanTheStoresDeadline) {
  store_->SetDeadline(100ms);
  store_->SetPingDelay(1500ms);
  Build();
  auto started = std::chrono::steady_clock::now();
  auto slow = ServeOnce(server_->router(), verb::get, "/api/health");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(slow->response().result_int(), 503u);
  EXPECT_EQ(slow->response().body(), "{\"database\":\"failing\"}\n");
  // Answered at the deadline, long before the probe itself returned.
  EXPECT_LT(took, 1000ms);

  // A check while that probe is still stuck shares it instead of queueing
  // another behind it.
  auto second = ServeOnce(server_->router(), verb::get, "/api/health");
  EXPECT_EQ(second->response().result_int(), 503u);
  // Two checks, one ping: the second request joined the probe still under way.
  EXPECT_EQ(store_->calls(FakeStore::Op::kPing), 1);
  store_->SetPingDelay(0ms);
  server_.reset();  // waits for the stuck probe
}

// The families of the page, by their "# TYPE" lines.
std::map<std::string, std::string> Families(const std::string& page) {
  // The multiline flag lets ^ and $ match at each line, so each "# TYPE name kind" line gives one
  // entry from name to kind.
  std::map<std::string, std::string> out;
  std::regex type_line("^# TYPE (\\S+) (\\S+)$", std::regex::multiline);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), type_line);
       it != std::sregex_iterator(); ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

// The value of one sample line ("name{labels} value"); -1 when absent.
double Sample(const std::string& page, const std::string& series) {
  // The newline in front ties the match to the start of a line, and the blank behind it keeps a
  // name from matching a longer one. A sample on the very first line of the page would not be
  // found.
  size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the series and the blank. For "process_open_fds", 16 characters long, the
  // value starts 18 past the newline; stod stops by itself at the end of the line.
  return std::stod(page.substr(at + series.size() + 2));
}

TEST_F(Ops, MetricsPageHasEveryFamilyInTheTextFormat) {
  Build();
  auto r = ServeOnce(server_->router(), verb::get, "/metrics");
  ASSERT_EQ(r->response().result_int(), 200u);
  EXPECT_EQ(HeaderOf(*r, "Content-Type"), kMetricsContentType);
  const std::string& page = r->response().body();
  std::map<std::string, std::string> want = {
      {"plexora_http_requests_total", "counter"},
      {"plexora_http_request_duration_seconds", "histogram"},
      {"plexora_http_requests_in_flight", "gauge"},
      {"plexora_db_queries_running", "gauge"},
      {"plexora_db_query_duration_seconds", "histogram"},
      {"plexora_db_errors_total", "counter"},
      {"plexora_renders_running", "gauge"},
      {"plexora_renders_waiting", "gauge"},
      {"plexora_renders_refused_busy_total", "counter"},
      {"plexora_renders_killed_total", "counter"},
      {"plexora_render_duration_seconds", "histogram"},
      {"plexora_password_hashes_running", "gauge"},
      {"plexora_password_hashes_waiting", "gauge"},
      {"plexora_log_queue_full_waits_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_start_time_seconds", "gauge"},
      {"plexora_build_info", "gauge"},
  };
  auto got = Families(page);
  for (const auto& [name, type] : want) EXPECT_EQ(got[name], type) << name;

  EXPECT_GT(Sample(page, "process_resident_memory_bytes"), 1e6);
  EXPECT_GE(Sample(page, "process_open_fds"), 3);
  EXPECT_GT(Sample(page, "process_start_time_seconds"), 1.6e9);
  // Every group and class is there from the start, so rates begin at zero.
  EXPECT_GE(Sample(page, "plexora_http_requests_total{group=\"render\",code=\"5xx\"}"), 0);
  EXPECT_GE(
      Sample(page, "plexora_http_request_duration_seconds_bucket{group=\"static\",le=\"+Inf\"}"),
      0);
  EXPECT_GE(Sample(page, "plexora_db_errors_total{kind=\"connect\"}"), 0);
  EXPECT_EQ(Sample(page, "plexora_build_info{version=\"v.1-alpha\",compiler=\"" +
                             std::string(__VERSION__) + "\"}"),
            1);

  // The help text explains the labels the family really has.
  const size_t help_at = page.find("# HELP plexora_db_errors_total ");
  ASSERT_NE(help_at, std::string::npos);
  const std::string help = page.substr(help_at, page.find('\n', help_at) - help_at);
  for (const char* kind : {"connect", "exchange", "server"}) {
    EXPECT_GE(Sample(page, std::string("plexora_db_errors_total{kind=\"") + kind + "\"}"), 0);
    EXPECT_NE(help.find(kind), std::string::npos) << help;
  }
}

// Works with differences, because other tests in the same process may already have moved these
// values.
TEST_F(Ops, MetricsPageShowsWhatWasCounted) {
  Build();
  auto before = ServeOnce(server_->router(), verb::get, "/metrics")->response().body();
  // One request counts in several series: the path falls into the "dashboards" group, 200 into the
  // "2xx" class, and 3 ms into the buckets from 0.003 s upwards.
  metrics::Http().Served("/api/search/", 200, 3ms);
  metrics::Render().killed.Inc();
  metrics::Render().waiting.Add(2);
  auto after = ServeOnce(server_->router(), verb::get, "/metrics")->response().body();
  // The gauge is shared by the whole process, so it is put back once the second page has been
  // read.
  metrics::Render().waiting.Add(-2);
  const std::string search = "plexora_http_requests_total{group=\"dashboards\",code=\"2xx\"}";
  EXPECT_EQ(Sample(after, search) - Sample(before, search), 1);
  EXPECT_EQ(Sample(after, "plexora_renders_killed_total") -
                Sample(before, "plexora_renders_killed_total"),
            1);
  EXPECT_EQ(Sample(after, "plexora_renders_waiting") - Sample(before, "plexora_renders_waiting"),
            2);
  // Buckets are cumulative, so the one up to 0.005 s includes the request of 0.003 s.
  const std::string bucket =
      "plexora_http_request_duration_seconds_bucket{group=\"dashboards\",le=\"0.005\"}";
  EXPECT_EQ(Sample(after, bucket) - Sample(before, bucket), 1);
}

TEST_F(Ops, MetricsTokenIsAskedForWhenSet) {
  Build("s3cret-token");
  // The scheme may be in any case and extra blanks around the token are ignored, but the token
  // itself must match in full and in case: a shorter, a longer and a differently cased one are all
  // refused, and so is the right token without its scheme.
  struct {
    const char* authorization;  // nullptr: no header
    unsigned status;
  } cases[] = {
      {nullptr, 401},
      {"Bearer s3cret-token", 200},
      {"bearer   s3cret-token ", 200},
      {"Bearer s3cret-tokeN", 401},
      {"Bearer s3cret-token-and-more", 401},
      {"Bearer s3cret", 401},
      {"Bearer ", 401},
      {"Basic czNjcmV0LXRva2Vu", 401},
      {"s3cret-token", 401},
  };
  for (const auto& c : cases) {
    http::testing::Headers h;
    if (c.authorization != nullptr) h.push_back({"Authorization", c.authorization});
    auto r = ServeOnce(server_->router(), verb::get, "/metrics", h);
    EXPECT_EQ(r->response().result_int(), c.status) << (c.authorization ? c.authorization : "-");
    if (c.status == 401) {
      EXPECT_EQ(HeaderOf(*r, "WWW-Authenticate"), "Bearer realm=\"metrics\"");
      // A refusal must not carry any part of the page, so no metric name may appear in its body.
      EXPECT_EQ(r->response().body().find("plexora_"), std::string::npos);
    }
  }
  // The health check stays open.
  EXPECT_EQ(ServeOnce(server_->router(), verb::get, "/api/health")->response().result_int(), 200u);
}

// Build without an argument clears the variable, and the page is then served to a request without
// an Authorization header.
TEST_F(Ops, MetricsOpenWithoutAToken) {
  Build();
  EXPECT_EQ(ServeOnce(server_->router(), verb::get, "/metrics")->response().result_int(), 200u);
}

}  // namespace
}  // namespace plexora::api
