// The system on a RethinkDB cluster that loses a node: three real RethinkDB
// servers joined on loopback, tables with three replicas, two web servers
// with one signing key, each given the three addresses in another order.
// Under a load of saves on both web servers, the node that is primary for
// the dashboards table is killed (SIGKILL). Every request must be answered
// within its deadline, saves must come back once the cluster has a new
// primary (no web server restarted), no acknowledged save may be lost, and
// the killed node, started again, must catch up.
//
// The figures (seconds without a primary, failed requests and how) are
// printed and recorded as test properties.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/event_stream.h"
#include "fixtures/http_client.h"
#include "fixtures/process.h"
#include "fixtures/rethinkdb_node.h"
#include "reql/pool.h"

namespace plexora {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using reql::Term;
using reql::TermType;
using testing::HttpConnection;
using testing::HttpReply;
using testing::HttpRequest;
using testing::RethinkDbNode;

constexpr const char* kJsonType = "application/json";
constexpr int kNodes = 3;
constexpr int kClients = 8;
// The web servers' deadlines (the defaults); a request may spend a connect
// timeout on each dead address and then a query timeout, and no more.
constexpr double kQueryTimeout = 5;
constexpr double kConnectTimeout = 2;
const auto kLongestAnswer =
    std::chrono::duration<double>(kQueryTimeout + kNodes * kConnectTimeout + 1);

double Since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

std::shared_ptr<reql::Pool> Admin(const RethinkDbNode& node) {
  reql::PoolOptions o;
  o.addresses = {reql::Address{"127.0.0.1", static_cast<uint16_t>(node.driver_port())}};
  o.database = "plexora";
  o.timeouts.query = std::chrono::seconds(70);
  auto pool = reql::Pool::Open(o);
  return pool.ok() ? *pool : nullptr;
}

Term Dashboards(std::vector<reql::Optarg> optargs = {}) {
  Term db = reql::Db("plexora");
  if (optargs.empty()) return Term::Make(TermType::kTable, {db, "dashboards"});
  return Term::Make(TermType::kTable, {db, "dashboards"}, {optargs[0]});
}

// The name of the dashboards table's primary, or empty.
std::string PrimaryOfDashboards(reql::Pool& admin) {
  auto status = admin.RunAtom(Term::Make(TermType::kStatus, {Dashboards()}));
  if (!status || !status->is_object()) return {};
  const json::value* shards = status->get_object().if_contains("shards");
  if (shards == nullptr || !shards->is_array() || shards->get_array().empty()) return {};
  const json::value& primaries = shards->get_array()[0].at("primary_replicas");
  if (!primaries.is_array() || primaries.get_array().empty()) return {};
  return std::string(primaries.get_array()[0].as_string());
}

int64_t CountOf(reql::Pool& pool, const Term& table) {
  auto n = pool.RunAtom(Term::Make(TermType::kCount, {table}));
  if (!n) return -1;
  auto count = reql::ToInt64(*n);
  return count ? *count : -1;
}

// Polls `done` until it holds; false if it still does not after `bound`,
// which is there only so that a cluster that never settles fails the test.
template <class Pred>
bool WaitFor(Pred done, std::chrono::seconds bound) {
  const Clock::time_point until = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Attempt {
  double at = 0;       // seconds since the load began, at the request's start
  double seconds = 0;  // until its answer
  unsigned status = 0;
  std::string error;
};

struct Acknowledged {
  std::string slug;
  std::string dashboard;  // the exact text sent
};

// Three real RethinkDB nodes joined into one cluster, and two web servers
// with one signing key, each given the three addresses in another order;
// every replica of the tables ready.
struct Cluster {
  std::vector<std::unique_ptr<RethinkDbNode>> nodes;
  std::shared_ptr<reql::Pool> admin;
  std::unique_ptr<testing::WebServerProcess> first, second;
  int web[2] = {0, 0};
};

void StartCluster(const std::string& binary, Cluster* cluster) {
  auto& nodes = cluster->nodes;
  for (int i = 0; i < kNodes; ++i) {
    std::string log;
    nodes.push_back(RethinkDbNode::Start(binary, "node" + std::to_string(i + 1),
                                         i == 0 ? 0 : nodes[0]->cluster_port(), &log));
    ASSERT_NE(nodes.back(), nullptr) << log;
  }
  cluster->admin = Admin(*nodes[0]);
  auto& admin = cluster->admin;
  ASSERT_NE(admin, nullptr);
  Term servers = Term::Make(TermType::kTable, {reql::Db("rethinkdb"), "server_status"});
  ASSERT_TRUE(WaitFor([&] { return CountOf(*admin, servers) == kNodes; }, std::chrono::seconds(60)))
      << CountOf(*admin, servers) << " of " << kNodes << " nodes in server_status";

  auto address = [&](int i) { return "127.0.0.1:" + std::to_string(nodes[i]->driver_port()); };
  std::map<std::string, std::string> env = {
      {"PLEXORA_DB_REPLICAS", std::to_string(kNodes)},
      {"PLEXORA_DB_TIMEOUT", std::to_string(kQueryTimeout)},
      {"PLEXORA_DB_CONNECT_TIMEOUT", std::to_string(kConnectTimeout)},
  };
  env["PLEXORA_DB_ADDRESS"] = address(0) + "," + address(1) + "," + address(2);
  cluster->first = testing::WebServerProcess::Start(0, env, 60000);
  ASSERT_TRUE(cluster->first->process().running()) << cluster->first->process().Output();
  env["PLEXORA_DB_ADDRESS"] = address(1) + "," + address(2) + "," + address(0);
  cluster->second = testing::WebServerProcess::Start(0, env, 60000);
  ASSERT_TRUE(cluster->second->process().running()) << cluster->second->process().Output();
  cluster->web[0] = cluster->first->port();
  cluster->web[1] = cluster->second->port();

  auto config = admin->RunAtom(Term::Make(TermType::kConfig, {Dashboards()}));
  ASSERT_TRUE(config.ok()) << config.error().message();
  ASSERT_EQ(config->at("shards").at(0).at("replicas").as_array().size(), size_t{kNodes})
      << json::serialize(*config);

  // Every replica ready before the load: a loss is what is measured, not
  // the cluster's start.
  for (const char* table :
       {"dashboards", "accounts", "logins", "master", "sessions", "shares", "dashboard_history"}) {
    auto ready = admin->RunAtom(
        Term::Make(TermType::kWait, {Term::Make(TermType::kTable, {reql::Db("plexora"), table})},
                   {{"wait_for", "all_replicas_ready"}, {"timeout", 60}}));
    ASSERT_TRUE(ready.ok()) << table << ": " << ready.error().message();
  }
}

TEST(ClusterLiveTest, TheLossOfTheDashboardsPrimaryCostsSecondsAndNoAcknowledgedSave) {
  std::string why;
  const std::string binary = testing::FindRethinkDb(&why);
  if (binary.empty()) GTEST_SKIP() << why;

  Cluster cluster;
  StartCluster(binary, &cluster);
  if (HasFatalFailure()) return;
  auto& nodes = cluster.nodes;
  auto& admin = cluster.admin;
  auto* first = cluster.first.get();
  auto* second = cluster.second.get();
  const int* web = cluster.web;

  // ---- An account on the first, a save there, and a load on the second.
  const std::string credentials = R"({"email":"ops@example.com","password":"pw"})";
  HttpReply reg =
      HttpRequest(web[0], "POST", "/api/register/user", {{"Content-Type", kJsonType}}, credentials);
  ASSERT_EQ(reg.status, 200u) << reg.error << reg.body;
  HttpReply login =
      HttpRequest(web[0], "POST", "/login", {{"Content-Type", kJsonType}}, credentials);
  ASSERT_EQ(login.status, 200u) << login.error << login.body;
  const std::string cookie = testing::CookieFromSetCookie(login.header("Set-Cookie"));
  const testing::HttpHeaders save_headers = {{"Content-Type", kJsonType}, {"Cookie", cookie}};
  const std::string opening = R"({"rows":[1,"ü",{"x":null}],"title":"Opening board"})";
  HttpReply saved = HttpRequest(web[0], "POST", "/api/dashboard", save_headers,
                                R"({"dashboard":)" + opening + "}");
  ASSERT_EQ(saved.status, 200u) << saved.error << saved.body;
  HttpReply loaded =
      HttpRequest(web[1], "GET", "/api/dashboards/opening-board", {{"Cookie", cookie}});
  ASSERT_EQ(loaded.status, 200u) << loaded.error << loaded.body;
  EXPECT_EQ(loaded.body, opening + "\n");

  // ---- A load of saves on both web servers.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Attempt> attempts;
  std::vector<Acknowledged> acknowledged;
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection conn(web[c % 2], 60000);
      for (int n = 0; !stop; ++n) {
        std::string title = "c" + std::to_string(c) + " n" + std::to_string(n);
        // RethinkDB keeps an object's keys in their sorted order, so keys
        // sent in that order come back as the very same bytes.
        std::string dashboard = json::serialize(json::object{
            {"client", c}, {"n", n}, {"text", std::string(64, 'a' + c)}, {"title", title}});
        Attempt a;
        Clock::time_point start = Clock::now();
        a.at = Since(t0, start);
        HttpReply r =
            conn.Send("POST", "/api/dashboard", save_headers, R"({"dashboard":)" + dashboard + "}");
        a.seconds = Since(start, Clock::now());
        a.status = r.status;
        a.error = r.status == 0 ? r.error : r.body;
        std::lock_guard<std::mutex> lock(mu);
        attempts.push_back(a);
        if (r.status == 200) {
          acknowledged.push_back({"c" + std::to_string(c) + "-n" + std::to_string(n), dashboard});
        }
      }
    });
  }
  auto failures_since = [&](double from, double* last) {
    std::lock_guard<std::mutex> lock(mu);
    int failed = 0;
    for (const Attempt& a : attempts) {
      if (a.at >= from && a.status != 200) {
        ++failed;
        *last = std::max(*last, a.at + a.seconds);
      }
    }
    return failed;
  };

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string primary = PrimaryOfDashboards(*admin);
  int victim = -1;
  for (int i = 0; i < kNodes; ++i) {
    if (nodes[i]->name() == primary) victim = i;
  }
  if (victim < 0) {
    stop = true;
    for (auto& t : clients) t.join();
    FAIL() << "no primary for the dashboards table: \"" << primary << "\"";
  }
  const double killed_at = Since(t0, Clock::now());
  nodes[victim]->Kill();
  // The admin connection may have been to the victim.
  admin = Admin(*nodes[(victim + 1) % kNodes]);
  ASSERT_NE(admin, nullptr);

  // Until saves have gone through for 3 seconds on end after the kill (at
  // most a minute).
  double last_failure = killed_at;
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    last_failure = killed_at;
    failures_since(killed_at, &last_failure);
    if (Since(t0, Clock::now()) - last_failure > 3) break;
  }
  stop = true;
  for (auto& t : clients) t.join();
  const std::string new_primary = PrimaryOfDashboards(*admin);

  // ---- The figures.
  int before = 0, after = 0, failed = 0, answered_late = 0;
  double first_failure = -1, longest = 0, back_at = -1;
  std::map<std::string, int> how;
  for (Attempt a : attempts) {
    longest = std::max(longest, a.seconds);
    if (a.seconds > kLongestAnswer.count()) ++answered_late;
    if (a.at + a.seconds < killed_at) {
      ++before;
      if (a.status != 200) ADD_FAILURE() << "a save failed before the kill: " << a.error;
      continue;
    }
    if (a.at < killed_at) a.at = killed_at;  // under way at the kill
    ++after;
    if (a.status == 200) {
      if (a.at > last_failure - 1e-9 && back_at < 0) back_at = a.at + a.seconds;
      continue;
    }
    ++failed;
    if (first_failure < 0) first_failure = a.at;
    std::string kind =
        a.status == 0 ? "no answer: " + a.error : std::to_string(a.status) + " " + a.error;
    if (!kind.empty() && kind.back() == '\n') kind.pop_back();
    ++how[kind];
  }
  if (back_at < 0) back_at = last_failure;
  const double without_primary = failed > 0 ? last_failure - killed_at : 0;
  std::string summary =
      "cluster: " + std::to_string(kNodes) + " nodes, " + std::to_string(kClients) +
      " clients; killed " + primary + " (primary of " + "dashboards) at " +
      std::to_string(killed_at) + " s; new primary " + new_primary + "; saves failed for " +
      std::to_string(without_primary) + " s after the kill, all served again " +
      std::to_string(back_at - killed_at) + " s after it; " + std::to_string(failed) + " of " +
      std::to_string(after) + " saves after the kill failed (" + std::to_string(before) +
      " before it, none failed); longest answer " + std::to_string(longest) + " s";
  for (const auto& [kind, n] : how) summary += "\n  " + std::to_string(n) + " x " + kind;
  // Why, as the web servers' access logs give it (shards named by their
  // key range, which is the same for every run).
  std::map<std::string, int> reasons;
  for (auto* w : {first, second}) {
    std::stringstream log(w->process().Output());
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("Error #01: ", 0) == 0) ++reasons[line.substr(11)];
    }
  }
  for (const auto& [reason, n] : reasons) summary += "\n    " + std::to_string(n) + " x " + reason;
  std::printf("%s\n", summary.c_str());
  ::testing::Test::RecordProperty("seconds_without_primary", std::to_string(without_primary));
  ::testing::Test::RecordProperty("failed_saves", failed);
  EXPECT_EQ(answered_late, 0) << "answers later than " << kLongestAnswer.count() << " s";
  EXPECT_GT(Since(t0, Clock::now()) - last_failure, 3) << "saves did not come back";
  EXPECT_NE(new_primary, "");
  EXPECT_NE(new_primary, primary);
  for (const auto& [kind, n] : how) {
    // A failed save is the save's own error reply, never a hang or a reset.
    EXPECT_EQ(kind.rfind("500 {\"error\":\"bad request\"}", 0), 0u) << kind;
  }

  // ---- Every acknowledged save, with its exact bytes, from the second web
  // server (whichever node it now talks to).
  int lost = 0;
  for (const Acknowledged& a : acknowledged) {
    HttpReply r = HttpRequest(web[1], "GET", "/api/dashboards/" + a.slug, {{"Cookie", cookie}});
    if (r.status != 200 || r.body != a.dashboard + "\n") {
      if (++lost <= 5) ADD_FAILURE() << a.slug << ": " << r.status << " " << r.error << r.body;
    }
  }
  std::printf("cluster: %zu acknowledged saves, %d lost\n", acknowledged.size(), lost);
  ::testing::Test::RecordProperty("acknowledged_saves_lost", lost);
  EXPECT_EQ(lost, 0);
  EXPECT_GT(acknowledged.size(), 0u);

  // ---- The killed node comes back and catches up: its own replica holds
  // every dashboard.
  const Clock::time_point restarted = Clock::now();
  std::string restart_failure;
  ASSERT_TRUE(nodes[victim]->Restart(&restart_failure)) << restart_failure << "; its output:\n"
                                                        << nodes[victim]->process().Output();
  auto ready = admin->RunAtom(Term::Make(TermType::kWait, {Dashboards()},
                                         {{"wait_for", "all_replicas_ready"}, {"timeout", 60}}));
  ASSERT_TRUE(ready.ok()) << ready.error().message();
  auto own = Admin(*nodes[victim]);
  ASSERT_NE(own, nullptr);
  const int64_t total = CountOf(*admin, Dashboards());
  int64_t local = -1;
  WaitFor(
      [&] {
        local = CountOf(*own, Dashboards({{"read_mode", "outdated"}}));
        return local == total;
      },
      std::chrono::seconds(30));
  const double caught_up = Since(restarted, Clock::now());
  std::printf(
      "cluster: %s restarted, all replicas ready and %lld of %lld dashboards in its own "
      "replica after %.2f s\n",
      nodes[victim]->name().c_str(), static_cast<long long>(local), static_cast<long long>(total),
      caught_up);
  EXPECT_EQ(local, total);
  // A save that timed out may have been stored all the same; none that was
  // acknowledged is missing.
  EXPECT_GE(total, static_cast<int64_t>(acknowledged.size()) + 1);
}

// Polls `probe` every 10 ms until it holds, for at most `ms`; the time it
// took, or -1.
template <class Probe>
double Within(int ms, Probe probe) {
  const Clock::time_point t0 = Clock::now();
  while (Since(t0, Clock::now()) * 1000 < ms) {
    if (probe()) return Since(t0, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// What one web server does is known to the other within a second: a save
// reaches the other's live listeners, a revoked link and a logged-out
// cookie stop working there. Then the node the second server's feeds run
// on is killed: its listeners are told to reload, and the feeds work again
// from another node.
TEST(ClusterLiveTest, SavesLinksAndLogoutsReachTheOtherWebServerWithinASecond) {
  std::string why;
  const std::string binary = testing::FindRethinkDb(&why);
  if (binary.empty()) GTEST_SKIP() << why;
  Cluster cluster;
  StartCluster(binary, &cluster);
  if (HasFatalFailure()) return;
  const int* web = cluster.web;

  const std::string credentials = R"({"email":"live@example.com","password":"pw"})";
  ASSERT_EQ(
      HttpRequest(web[0], "POST", "/api/register/user", {{"Content-Type", kJsonType}}, credentials)
          .status,
      200u);
  HttpReply login =
      HttpRequest(web[0], "POST", "/login", {{"Content-Type", kJsonType}}, credentials);
  ASSERT_EQ(login.status, 200u) << login.body;
  const std::string cookie = testing::CookieFromSetCookie(login.header("Set-Cookie"));
  const testing::HttpHeaders with_cookie = {{"Content-Type", kJsonType}, {"Cookie", cookie}};
  auto save = [&](int w, int n) {
    return HttpRequest(
               web[w], "POST", "/api/dashboard", with_cookie,
               R"({"dashboard":{"id":"wall","title":"Wall","n":)" + std::to_string(n) + "}}")
        .status;
  };
  ASSERT_EQ(save(0, 0), 200u);

  // ---- A save on the first, heard on the second.
  auto live = testing::EventStream::Open(web[1], "/api/live?id=wall", {{"Cookie", cookie}});
  ASSERT_TRUE(live->ok()) << live->error();
  const Clock::time_point saved_at = Clock::now();
  ASSERT_EQ(save(0, 1), 200u);
  auto heard = live->Wait("saved", 1000);
  ASSERT_TRUE(heard.has_value()) << "no event within 1 s";
  const double latency = Since(saved_at, Clock::now());
  EXPECT_NE(heard->data.find(R"("slug":"wall")"), std::string::npos) << heard->data;
  std::printf("cluster: a save on one web server reached the other's listener in %.3f s\n",
              latency);

  // ---- A link made on the first opens on the second until revoked there.
  HttpReply made = HttpRequest(web[0], "POST", "/api/dashboards/wall/shares", with_cookie, "{}");
  ASSERT_EQ(made.status, 200u) << made.body;
  json::value share = json::parse(made.body);
  const std::string token(share.at("token").as_string());
  const std::string id(share.at("share").at("id").as_string());
  EXPECT_EQ(HttpRequest(web[1], "GET", "/api/s/" + token).status, 200u);
  ASSERT_EQ(HttpRequest(web[0], "DELETE", "/api/dashboards/wall/shares/" + id, with_cookie).status,
            200u);
  EXPECT_GE(
      Within(1000, [&] { return HttpRequest(web[1], "GET", "/api/s/" + token).status == 404; }), 0)
      << "a revoked link still opens on the other web server";

  // ---- The second server's feeds run on its first address, node2: kill
  // it. Its listener is told to reload, and saves are heard again.
  cluster.nodes[1]->Kill();
  // The sessions table's primary may have been on that node too: while
  // nothing can be known of logouts, an open stream must stay open.
  EXPECT_TRUE(live->Wait("reload", 30000).has_value()) << "no reload after the feed's node died";
  EXPECT_FALSE(live->closed()) << "the stream ended with the node";
  double heard_again = -1;
  for (int n = 2; n < 600 && heard_again < 0; ++n) {
    if (save(0, n) != 200) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (live->Wait("saved", 1000)) heard_again = n;
  }
  EXPECT_GE(heard_again, 0)
      << "saves were not heard after the feed was opened again; the second web server said:\n"
      << cluster.second->process().Output();
  std::printf("cluster: after the feed's node died, save %.0f was the first heard again\n",
              heard_again);

  // ---- A cookie copied before a logout on the first is refused by both
  // within a second, the feed on the second now on another node.
  ASSERT_EQ(HttpRequest(web[1], "GET", "/", {{"Cookie", cookie}}).status, 200u);
  ASSERT_EQ(HttpRequest(web[0], "POST", "/logout", {{"Cookie", cookie}}).status, 200u);
  for (int w : {0, 1}) {
    double took = Within(1000, [&] {
      HttpReply r = HttpRequest(web[w], "GET", "/", {{"Cookie", cookie}});
      return r.status == 302 && r.header("Location") == "/login";
    });
    EXPECT_GE(took, 0) << "web server " << w << " still takes the logged-out cookie";
    std::printf("cluster: web server %d refused the replayed cookie after %.3f s\n", w, took);
  }
  EXPECT_EQ(HttpRequest(web[1], "GET", "/api/dashboards/wall", {{"Cookie", cookie}}).status, 302u);
}

}  // namespace
}  // namespace plexora
