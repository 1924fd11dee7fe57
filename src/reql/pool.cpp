#include "reql/pool.h"

#include <utility>
#include <vector>

#include "metrics/metrics.h"

namespace plexora::reql {

Result<std::shared_ptr<Pool>> Pool::Open(PoolOptions options) {
  if (options.addresses.empty()) return Error("no database address given", ErrorCode::kInvalid);
  std::shared_ptr<Pool> pool(new Pool(std::move(options)));
  auto probe = pool->Connect();
  if (!probe) return probe.error();
  probe->reset();
  pool->closer_ = std::thread([p = pool.get()] { p->CloseIdleLoop(); });
  return pool;
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (closer_.joinable()) closer_.join();
}

Result<Lease> Pool::Acquire() {
  for (;;) {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.empty()) {
        ++open_;  // counted now, so stats never show fewer than are in use
        break;
      }
      // The most recently used connection is the least likely to have been
      // closed by the server or a middlebox.
      conn = std::move(idle_.back().conn);
      idle_.pop_back();
    }
    if (conn->Alive()) return Lease(shared_from_this(), std::move(conn));
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
  }
  auto conn = Connect();
  std::lock_guard<std::mutex> lock(mu_);
  if (!conn) {
    --open_;
    return conn.error();
  }
  ++opened_;
  return Lease(shared_from_this(), std::move(conn).value());
}

Result<std::unique_ptr<Connection>> Pool::Connect() {
  const size_t n = options_.addresses.size();
  size_t first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first = first_address_;
  }
  std::string failures;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (first + k) % n;
    auto conn = Connection::Open(options_.addresses[i], options_.auth_key, options_.timeouts);
    if (conn) return conn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      first_address_ = (i + 1) % n;
    }
    if (n == 1) return conn.error();
    if (!failures.empty()) failures += "; ";
    failures += conn.error().message();
  }
  return Error("no database server answered: " + failures, ErrorCode::kUnavailable);
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> drop;
  bool first_idle = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn->broken() || idle_.size() >= options_.max_idle) {
      --open_;
      drop = std::move(conn);
    } else {
      first_idle = idle_.empty();
      idle_.push_back(Idle{std::move(conn), Clock::now()});
    }
  }
  // The closer sleeps until the oldest idle connection is due, which a
  // newer one never changes; only one that ends an empty pool wakes it.
  if (first_idle) changed_.notify_all();
}

Pool::Stats Pool::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Stats{open_, idle_.size(), opened_};
}

void Pool::CloseIdle(Clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> expired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!idle_.empty() && now - idle_.front().since >= options_.idle_timeout) {
      expired.push_back(std::move(idle_.front().conn));
      idle_.pop_front();
      --open_;
    }
  }
  // The sockets close here, outside the lock.
}

void Pool::CloseIdleLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (idle_.empty()) {
      changed_.wait(lock);
      continue;
    }
    Clock::time_point due = idle_.front().since + options_.idle_timeout;
    if (Clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    lock.unlock();
    CloseIdle(Clock::now());
    lock.lock();
  }
}

Result<Cursor> Pool::Run(const Term& term) {
  auto timing = metrics::Db().Query();
  auto lease = Acquire();
  if (!lease) return metrics::Db().Failed(metrics::DbError::kConnect, lease.error());
  int64_t token = 0;
  auto first = (*lease)->Start(StartQuery(term, options_.database), &token);
  if (!first) return metrics::Db().Failed(metrics::DbError::kExchange, first.error());
  if (first->IsError())
    return metrics::Db().Failed(metrics::DbError::kServer, ResponseError(*first));
  return Cursor(std::move(lease).value(), token, std::move(first).value());
}

Result<boost::json::value> Pool::RunAtom(const Term& term) {
  auto timing = metrics::Db().Query();
  auto lease = Acquire();
  if (!lease) return metrics::Db().Failed(metrics::DbError::kConnect, lease.error());
  int64_t token = 0;
  auto first = (*lease)->Start(StartQuery(term, options_.database), &token);
  if (!first) return metrics::Db().Failed(metrics::DbError::kExchange, first.error());
  if (first->IsError())
    return metrics::Db().Failed(metrics::DbError::kServer, ResponseError(*first));
  if (first->type == ResponseType::kSuccessAtom) {
    if (first->results.size() != 1)
      return Error("malformed atom response from the database server");
    return std::move(first->results[0]);
  }
  Cursor cursor(std::move(lease).value(), token, std::move(first).value());
  boost::json::array all;
  for (; cursor.Valid(); cursor.Next()) all.push_back(cursor.value());
  if (!cursor.status().ok()) return cursor.status().error();
  return boost::json::value(std::move(all));
}

Result<WriteResult> Pool::RunWrite(const Term& term) {
  auto value = RunAtom(term);
  if (!value) return value.error();
  return ParseWriteResult(*value);
}

}  // namespace plexora::reql
