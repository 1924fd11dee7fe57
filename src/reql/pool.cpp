#include "reql/pool.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/metrics.h"

namespace plexora::reql {

namespace asio = boost::asio;

bool Pool::Counters::ReserveIdle() {
  size_t n = idle.load(std::memory_order_relaxed);
  while (n < max_idle) {
    if (idle.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

namespace {

// The server's error answer, counted unless it only says that what was to
// be created is there already (every start of a prepared database asks).
Error ServerError(const Response& response) {
  Error e = ResponseError(response);
  if (e.Is(ErrorCode::kAlreadyExists)) return e;
  return metrics::Db().Failed(metrics::DbError::kServer, std::move(e));
}

std::atomic<uint64_t> next_pool_id{1};

std::shared_ptr<Pool::Counters> MakeCounters(const PoolOptions& o) {
  auto c = std::make_shared<Pool::Counters>();
  c->max_idle = o.max_idle;
  c->idle_timeout = o.idle_timeout;
  c->surplus_idle_timeout = std::min(o.surplus_idle_timeout, o.idle_timeout);
  return c;
}

// The idle connections of every pool on one io_context, kept in the
// context itself: they live on its thread, close on its timers, and go
// when the context goes.
class IdleService : public asio::execution_context::service {
 public:
  using Clock = Pool::Clock;
  static asio::execution_context::id id;

  explicit IdleService(asio::execution_context& ctx) : service(ctx) {}

  // The most recently used idle connection of pool `pool`, or null.
  std::unique_ptr<AsyncConnection> Take(uint64_t pool) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = lists_.find(pool);
    if (it == lists_.end() || it->second.idle.empty()) return nullptr;
    std::unique_ptr<AsyncConnection> conn = std::move(it->second.idle.back().conn);
    it->second.idle.pop_back();
    return conn;
  }

  // Keeps `conn`, counted as idle.
  void Put(uint64_t pool, const std::shared_ptr<Pool::Counters>& counters,
           std::unique_ptr<AsyncConnection> conn) {
    std::lock_guard<std::mutex> lock(mu_);
    List& list = lists_[pool];
    if (!list.counters) list.counters = counters;
    if (!list.timer) list.timer = std::make_unique<asio::steady_timer>(conn->executor());
    list.idle.push_back(Entry{std::move(conn), Clock::now()});
    // A surplus makes the oldest one due sooner than the timer was set for.
    if (!list.armed || Due(list) < list.timer->expiry()) Arm(pool, list);
  }

  // A query waiting for its place, resumed on this context.
  struct Resume {
    virtual ~Resume() = default;
    virtual void operator()() = 0;
  };

  // Takes one of pool `pool`'s `most` places on this context.
  bool TryEnter(uint64_t pool, size_t most) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t& running = lists_[pool].running;
    if (running >= most) return false;
    ++running;
    return true;
  }
  // Takes a place, or waits in line for one; `resume` runs once it has one.
  void EnterOrWait(uint64_t pool, size_t most, const asio::any_io_executor& ex,
                   std::unique_ptr<Resume> resume) {
    std::unique_lock<std::mutex> lock(mu_);
    List& list = lists_[pool];
    if (list.running < most) {
      ++list.running;
      lock.unlock();
      asio::post(ex, [r = std::move(resume)]() mutable { (*r)(); });
      return;
    }
    list.waiting.push_back(std::move(resume));
  }
  // Gives the place back, or over to the first in line.
  void Leave(uint64_t pool, const asio::any_io_executor& ex) {
    std::unique_ptr<Resume> next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      List& list = lists_[pool];
      if (list.waiting.empty()) {
        --list.running;
        return;
      }
      next = std::move(list.waiting.front());
      list.waiting.pop_front();
    }
    asio::post(ex, [r = std::move(next)]() mutable { (*r)(); });
  }

  void shutdown() override {
    std::lock_guard<std::mutex> lock(mu_);
    lists_.clear();
  }

 private:
  struct Entry {
    std::unique_ptr<AsyncConnection> conn;
    Clock::time_point since;
  };
  struct List {
    std::deque<Entry> idle;  // oldest first
    std::shared_ptr<Pool::Counters> counters;
    std::unique_ptr<asio::steady_timer> timer;
    bool armed = false;
    size_t running = 0;                           // queries holding a place
    std::deque<std::unique_ptr<Resume>> waiting;  // in order of arrival
  };

  // When the oldest idle connection of `list` is due: at the idle time, or
  // the surplus time while the pool has more idle than its limit.
  static Clock::time_point Due(const List& list) {
    const Pool::Counters& c = *list.counters;
    bool surplus = c.idle.load(std::memory_order_relaxed) > c.max_idle;
    return list.idle.front().since + (surplus ? c.surplus_idle_timeout : c.idle_timeout);
  }

  // REQUIRES: mu_ held, `list` not empty.
  void Arm(uint64_t pool, List& list) {
    list.armed = true;
    list.timer->expires_at(Due(list));
    list.timer->async_wait([this, pool](const boost::system::error_code& ec) {
      if (!ec) Expire(pool);
    });
  }

  void Expire(uint64_t pool) {
    std::vector<std::unique_ptr<AsyncConnection>> expired;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = lists_.find(pool);
      if (it == lists_.end()) return;
      List& list = it->second;
      list.armed = false;
      const Clock::time_point now = Clock::now();
      while (!list.idle.empty() && now >= Due(list)) {
        expired.push_back(std::move(list.idle.front().conn));
        list.idle.pop_front();
        list.counters->idle.fetch_sub(1, std::memory_order_relaxed);
        list.counters->open.fetch_sub(1, std::memory_order_relaxed);
      }
      if (!list.idle.empty()) Arm(pool, list);
    }
    // The sockets close here, outside the lock.
  }

  std::mutex mu_;  // the io_context normally has one thread; this keeps it safe if not
  std::unordered_map<uint64_t, List> lists_;
};

asio::execution_context::id IdleService::id;

// The service of the io_context behind `ex`. Looked up every time (a
// context's registry is a short list under its own lock): a pointer cached
// by the context's address would outlive the context and be taken for the
// service of the next one made at that address.
IdleService& IdleServiceOf(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<IdleService>(ctx);
}

}  // namespace

// A place among the queries running at once on this thread, for as long as
// it lives.
class Place {
 public:
  Place(uint64_t pool, asio::any_io_executor ex)
      : pool_(pool), ex_(std::move(ex)), service_(&IdleServiceOf(ex_)) {}
  ~Place() { service_->Leave(pool_, ex_); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  uint64_t pool_;
  asio::any_io_executor ex_;
  IdleService* service_;
};

// A connection of an io_context taken for one query; back to that
// context's idle list when the query is done, unless it broke.
class AsyncLease {
 public:
  AsyncLease(std::shared_ptr<Pool> pool, std::unique_ptr<AsyncConnection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~AsyncLease() {
    if (conn_) pool_->ReleaseAsync(std::move(conn_));
  }
  AsyncLease(const AsyncLease&) = delete;
  AsyncLease& operator=(const AsyncLease&) = delete;
  AsyncConnection* operator->() const { return conn_.get(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<AsyncConnection> conn_;
};

// Its place among the thread's running queries, then its connection, which
// goes back (before the place is left) when the query is done.
struct Pool::AsyncQuery {
  std::optional<Place> place;
  std::optional<AsyncLease> lease;
  int64_t token = 0;
};

Pool::Pool(PoolOptions options)
    : options_(std::move(options)),
      id_(next_pool_id.fetch_add(1)),
      counters_(MakeCounters(options_)) {}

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
      if (idle_.empty()) break;
      // The most recently used connection is the least likely to have been
      // closed by the server or a middlebox.
      conn = std::move(idle_.back().conn);
      idle_.pop_back();
      counters_->idle.fetch_sub(1);
    }
    if (conn->Alive()) return Lease(shared_from_this(), std::move(conn));
    counters_->open.fetch_sub(1);
  }
  counters_->open.fetch_add(1);  // counted now, so stats never show fewer than are in use
  auto conn = Connect();
  if (!conn) {
    counters_->open.fetch_sub(1);
    return conn.error();
  }
  counters_->opened.fetch_add(1);
  return Lease(shared_from_this(), std::move(conn).value());
}

size_t Pool::FirstAddress() const {
  std::lock_guard<std::mutex> lock(mu_);
  return first_address_;
}

void Pool::AddressFailed(size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  first_address_ = (i + 1) % options_.addresses.size();
}

Result<std::unique_ptr<Connection>> Pool::Connect() {
  const size_t n = options_.addresses.size();
  const size_t first = FirstAddress();
  std::string failures;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (first + k) % n;
    auto conn = Connection::Open(options_.addresses[i], options_.auth_key, options_.timeouts);
    if (conn) return conn;
    AddressFailed(i);
    if (n == 1) return conn.error();
    if (!failures.empty()) failures += "; ";
    failures += conn.error().message();
  }
  return Error("no database server answered: " + failures, ErrorCode::kUnavailable);
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  if (conn->broken() || !counters_->ReserveIdle()) {
    counters_->open.fetch_sub(1);
    return;  // closed here
  }
  bool first_idle = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first_idle = idle_.empty();
    idle_.push_back(Idle{std::move(conn), Clock::now()});
  }
  // The closer sleeps until the oldest idle connection is due, which a
  // newer one never changes; only one that ends an empty pool wakes it.
  if (first_idle) changed_.notify_all();
}

Pool::Stats Pool::stats() const {
  return Stats{counters_->open.load(), counters_->idle.load(), counters_->opened.load()};
}

void Pool::CloseIdle(Clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> expired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!idle_.empty() && now - idle_.front().since >= options_.idle_timeout) {
      expired.push_back(std::move(idle_.front().conn));
      idle_.pop_front();
      counters_->idle.fetch_sub(1);
      counters_->open.fetch_sub(1);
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
  if (first->IsError()) return ServerError(*first);
  return Cursor(std::move(lease).value(), token, std::move(first).value());
}

Result<boost::json::value> Pool::RunAtom(const Term& term) {
  auto timing = metrics::Db().Query();
  auto lease = Acquire();
  if (!lease) return metrics::Db().Failed(metrics::DbError::kConnect, lease.error());
  int64_t token = 0;
  auto first = (*lease)->Start(StartQuery(term, options_.database), &token);
  if (!first) return metrics::Db().Failed(metrics::DbError::kExchange, first.error());
  if (first->IsError()) return ServerError(*first);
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

// ---- The awaitable path.

asio::awaitable<Result<std::unique_ptr<AsyncConnection>>> Pool::AcquireAsync() {
  auto ex = co_await asio::this_coro::executor;
  IdleService& idle = IdleServiceOf(ex);
  while (std::unique_ptr<AsyncConnection> conn = idle.Take(id_)) {
    counters_->idle.fetch_sub(1);
    if (conn->Alive()) co_return conn;
    counters_->open.fetch_sub(1);
  }
  counters_->open.fetch_add(1);
  auto connecting = ConnectAsync();
  auto conn = co_await std::move(connecting);
  if (!conn) {
    counters_->open.fetch_sub(1);
    co_return conn.error();
  }
  counters_->opened.fetch_add(1);
  co_return conn;
}

asio::awaitable<Result<std::unique_ptr<AsyncConnection>>> Pool::ConnectAsync() {
  const size_t n = options_.addresses.size();
  const size_t first = FirstAddress();
  std::string failures;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (first + k) % n;
    auto opening =
        AsyncConnection::Open(&options_.addresses[i], &options_.auth_key, options_.timeouts);
    auto conn = co_await std::move(opening);
    if (conn) co_return conn;
    AddressFailed(i);
    if (n == 1) co_return conn.error();
    if (!failures.empty()) failures += "; ";
    failures += conn.error().message();
  }
  co_return Error("no database server answered: " + failures, ErrorCode::kUnavailable);
}

void Pool::ReleaseAsync(std::unique_ptr<AsyncConnection> conn) {
  if (conn->broken()) {
    counters_->open.fetch_sub(1);
    return;  // closed here
  }
  counters_->idle.fetch_add(1);
  IdleService& service = IdleServiceOf(conn->executor());
  service.Put(id_, counters_, std::move(conn));
}

asio::awaitable<void> Pool::EnterAsync() {
  auto ex = co_await asio::this_coro::executor;
  IdleService& service = IdleServiceOf(ex);
  if (service.TryEnter(id_, options_.max_running)) co_return;
  auto turn = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        using Handler = decltype(handler);
        struct Resumer final : IdleService::Resume {
          explicit Resumer(Handler h) : handler(std::move(h)) {}
          void operator()() override { std::move(handler)(); }
          Handler handler;
        };
        service.EnterOrWait(id_, options_.max_running, ex,
                            std::make_unique<Resumer>(std::move(handler)));
      },
      asio::use_awaitable);
  co_await std::move(turn);
}

asio::awaitable<Result<Response>> Pool::StartAsync(const Term* term, AsyncQuery* q) {
  std::shared_ptr<Pool> self = shared_from_this();
  auto entering = EnterAsync();
  co_await std::move(entering);
  auto here = co_await asio::this_coro::executor;
  q->place.emplace(id_, here);
  auto acquiring = AcquireAsync();
  auto conn = co_await std::move(acquiring);
  if (!conn) co_return metrics::Db().Failed(metrics::DbError::kConnect, conn.error());
  q->lease.emplace(self, std::move(conn).value());
  const std::string query = StartQuery(*term, options_.database);
  auto starting = (*q->lease)->Start(query, &q->token);
  auto first = co_await std::move(starting);
  if (!first) co_return metrics::Db().Failed(metrics::DbError::kExchange, first.error());
  co_return std::move(first);
}

asio::awaitable<Result<boost::json::value>> Pool::RunAtomAsync(const Term* term) {
  auto timing = metrics::Db().Query();
  AsyncQuery q;
  auto starting = StartAsync(term, &q);
  auto first = co_await std::move(starting);
  if (!first) co_return first.error();
  if (first->IsError()) co_return ServerError(*first);
  if (first->type == ResponseType::kSuccessAtom) {
    if (first->results.size() != 1) {
      co_return Error("malformed atom response from the database server");
    }
    co_return std::move(first->results[0]);
  }
  boost::json::array all;
  Response batch = std::move(first).value();
  for (;;) {
    const bool more = batch.type == ResponseType::kSuccessPartial;
    if (auto added = AppendDocuments(batch, all); !added) co_return added.error();
    if (!more) break;
    auto continuing = (*q.lease)->Continue(q.token);
    auto next = co_await std::move(continuing);
    if (!next) co_return next.error();
    batch = std::move(next).value();
  }
  co_return boost::json::value(std::move(all));
}

asio::awaitable<Result<boost::json::value>> Pool::RunOneAsync(const Term* term) {
  auto timing = metrics::Db().Query();
  AsyncQuery q;
  auto starting = StartAsync(term, &q);
  auto response = co_await std::move(starting);
  if (!response) co_return response.error();
  boost::json::array docs;
  for (;;) {
    const bool more = response->type == ResponseType::kSuccessPartial;
    if (auto added = AppendDocuments(*response, docs); !added) co_return added.error();
    if (!docs.empty()) {
      // The rest of the stream is not wanted; the server lets go of it.
      if (more) {
        auto stopping = (*q.lease)->Stop(q.token);
        (void)co_await std::move(stopping);  // a failed STOP breaks the connection
      }
      co_return std::move(docs[0]);
    }
    if (!more) co_return Error(kEmptyResult, ErrorCode::kNotFound);
    auto continuing = (*q.lease)->Continue(q.token);
    response = co_await std::move(continuing);
    if (!response) co_return response.error();
  }
}

asio::awaitable<Result<WriteResult>> Pool::RunWriteAsync(const Term* term) {
  auto running = RunAtomAsync(term);
  auto value = co_await std::move(running);
  if (!value) co_return value.error();
  co_return ParseWriteResult(*value);
}

}  // namespace plexora::reql
