// Operations: GET /api/health for load balancers and GET /metrics for
// Prometheus. Neither is guarded by a session; /metrics asks for a bearer
// token when the server was given one (HttpServer::SetMetricsToken).
//
// The health check runs one trivial query on the store, on a thread of its
// own so that busy store workers cannot hold it up, and waits for it no
// longer than the store's deadline: 200 {"database":"ok"} when it answered
// in time, else 503 {"database":"failing"}. Checks that arrive while a
// probe is under way share it instead of queueing more probes behind a
// stuck one.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "api/http_server.h"
#include "api/metrics_page.h"
#include "stores/store.h"

namespace plexora::api {

namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One probe of the store and those waiting for its outcome.
class Probe {
 public:
  bool done() const { return done_.load(std::memory_order_acquire); }
  bool ok() const { return ok_.load(std::memory_order_acquire); }

  // The wakers run under the lock, so one that Forget() has removed never
  // runs afterwards (its check may be gone, its executor with it).
  void Finish(bool ok) {
    std::lock_guard<std::mutex> lock(mu_);
    ok_.store(ok, std::memory_order_release);
    done_.store(true, std::memory_order_release);
    for (auto& [id, wake] : waiters_) wake();
    waiters_.clear();
  }

  // Calls `wake` once the probe is done, unless forgotten first; 0 when it
  // is done already (and `wake` is not called).
  uint64_t OnDone(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mu_);
    if (done()) return 0;
    waiters_.emplace(++last_id_, std::move(wake));
    return last_id_;
  }
  void Forget(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.erase(id);
  }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
  std::atomic<bool> ok_{false};
  uint64_t last_id_ = 0;                               // GUARDED_BY(mu_)
  std::map<uint64_t, std::function<void()>> waiters_;  // GUARDED_BY(mu_)
};

class Health {
 public:
  // The server's store is reached only when a check runs: the server
  // outlives its routes.
  explicit Health(HttpServer* server) : server_(server) {}

  // The probe under way, or a new one.
  std::shared_ptr<Probe> Join() {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_ && !current_->done()) return current_;
    current_ = std::make_shared<Probe>();
    asio::post(pool_, [store = &server_->store(), probe = current_] {
      probe->Finish(store->Ping().ok());
    });
    return current_;
  }

  std::chrono::milliseconds deadline() const { return server_->store().Deadline(); }

 private:
  HttpServer* const server_;
  std::mutex mu_;
  std::shared_ptr<Probe> current_;
  // Last member: joined first on destruction, while the rest still stands.
  asio::thread_pool pool_{1};
};

asio::awaitable<void> HealthCheck(Health* health, Context& c) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, health->deadline());
  std::shared_ptr<Probe> probe = health->Join();
  const uint64_t waiter =
      probe->OnDone([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  if (waiter != 0) {
    auto wait = timer->async_wait(kTuple);
    co_await std::move(wait);
    probe->Forget(waiter);
  }
  if (probe->done() && probe->ok()) {
    c.JSON(200, boost::json::object{{"database", "ok"}});
  } else {
    c.JSON(503, boost::json::object{{"database", "failing"}});
  }
}

asio::awaitable<void> Metrics(const std::string* token, Context& c) {
  if (!token->empty() && !BearerMatches(c.header("Authorization"), *token)) {
    c.SetHeader("WWW-Authenticate", "Bearer realm=\"metrics\"");
    c.Data(401, "text/plain; charset=utf-8", "401 Unauthorized\n");
    co_return;
  }
  c.Data(200, kMetricsContentType, MetricsPage());
}

}  // namespace

void registerOpsRoutes(HttpServer& s) {
  auto health = std::make_shared<Health>(&s);
  Handler check = [health](Context& c) { return HealthCheck(health.get(), c); };
  s.router().GET("/api/health", {check});
  s.router().HEAD("/api/health", {check});

  auto token = std::make_shared<const std::string>(s.metrics_token());
  s.router().GET("/metrics", {[token](Context& c) { return Metrics(token.get(), c); }});
}

}  // namespace plexora::api
