// A pool of connections to a RethinkDB server or cluster, and the way
// queries are run. Each running query has a connection of its own for as long as it
// needs it (a V0_3 connection runs one query at a time); when the query is
// done the connection goes back to the pool, and the next query reuses it.
//
// The pool opens a connection whenever no idle one is free, with no limit on
// the number open. It keeps at most `max_idle` idle connections and closes
// one that has been idle for `idle_timeout` (a thread of the pool's own does
// this). A connection that failed is dropped, never reused, and one that the
// server closed while it sat idle is noticed when it is taken and replaced
// by a fresh one. A query is never resent.
//
// With several addresses (the nodes of a cluster), each new connection goes
// to the first address in the list that answers, starting after the last
// one that failed to answer; so once a node is lost, new connections go to
// the next one, and stay there until it too fails. A query whose connection
// breaks fails with that error; the next query gets a fresh connection to a
// server that answers.
//
// Every connect, handshake and exchange has a deadline (Timeouts); one that
// passes counts as a broken connection.
//
// Every query carries the global optarg "db" naming `database`.
//
// Queries run in one of two ways, under the same rules and counts. Run,
// RunAtom and RunWrite block the calling thread. RunAtomAsync, RunOneAsync
// and RunWriteAsync are awaitables for a coroutine on an I/O thread: they
// run on connections that belong to that thread's io_context (its idle
// ones are kept beside it, and closed by a timer of its own), so the query
// never leaves the thread. The idle limit counts both kinds together.
// Under a steady load an I/O thread's connections are each idle for a
// moment between queries, spread over as many threads as serve; closing
// every one beyond max_idle at once would open and close a connection for
// most queries (hundreds a second, each a TCP and a database handshake and
// a socket in TIME_WAIT). So on the I/O threads a connection beyond the
// limit closes only after surplus_idle_timeout unused: the pool holds as
// many connections as run at once while the load lasts, and is back to
// max_idle within that time after it ends.
//
// At most max_running queries run at once on each I/O thread; one beyond
// waits its turn without holding the thread, and the query that ends hands
// its place (and its connection) over, on the same thread. So a thread
// keeps a few connections busy instead of opening one per request under a
// burst, and a database server that falls behind sees a bounded number of
// queries at once rather than every request the web server holds
// (measured: a search of the document server with 64 at once ran at a
// third of its rate, and the handshakes of the extra connections timed
// out).
//
// Thread safety: every member may be called from any thread at once. The
// pool lives as long as any cursor it handed out.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "reql/async_connection.h"
#include "reql/connection.h"
#include "reql/cursor.h"
#include "reql/term.h"
#include "reql/write_result.h"

namespace plexora::reql {

struct PoolOptions {
  std::vector<Address> addresses{Address{}};  // at least one
  std::string database;
  std::string auth_key;  // the admin password of a RethinkDB 2.4 server; never logged
  Timeouts timeouts;
  size_t max_idle = 10;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10);
  // Queries that run at once on each I/O thread; a query beyond it waits,
  // in order of arrival, for one of its thread's to end.
  size_t max_running = 4;
  // On the I/O threads, connections beyond max_idle close once idle this
  // long rather than at once (see above).
  std::chrono::steady_clock::duration surplus_idle_timeout = std::chrono::seconds(1);
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens one connection, completes the handshake and closes it again, so an
  // unreachable server or a refused key is found here; an error only when
  // no address answers.
  static Result<std::shared_ptr<Pool>> Open(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs a read and waits for its first batch. A query the server refuses is
  // an error here; so is a connection failure.
  Result<Cursor> Run(const Term& term);
  // Runs a query whose answer is one value (a write, a schema change). A
  // stream answer is read to its end and returned as an array.
  Result<boost::json::value> RunAtom(const Term& term);
  Result<WriteResult> RunWrite(const Term& term);

  // The same as awaitables on the awaiting coroutine's io_context. `*term`
  // must stay alive until the awaitable is done. RunOneAsync is the
  // single-row read: the first document, the stream then stopped; an empty
  // result is an error with code kNotFound (the text kEmptyResult).
  boost::asio::awaitable<Result<boost::json::value>> RunAtomAsync(const Term* term);
  boost::asio::awaitable<Result<boost::json::value>> RunOneAsync(const Term* term);
  boost::asio::awaitable<Result<WriteResult>> RunWriteAsync(const Term* term);

  struct Stats {
    size_t open = 0;    // connections in use or idle
    size_t idle = 0;    // connections waiting in the pool
    size_t opened = 0;  // connections opened for queries so far
  };
  Stats stats() const;
  const PoolOptions& options() const { return options_; }

  // Closes the blocking connections idle for idle_timeout or longer at
  // `now`. The pool's own thread calls it; tests call it with a time of
  // their choosing. (Each io_context's idle connections have a timer there.)
  void CloseIdle(Clock::time_point now);

  // The counts, shared with the io_contexts' idle lists, which may outlive
  // the pool by up to idle_timeout.
  struct Counters {
    std::atomic<size_t> open{0};
    std::atomic<size_t> idle{0};
    std::atomic<size_t> opened{0};
    size_t max_idle = 0;
    Clock::duration idle_timeout{};
    Clock::duration surplus_idle_timeout{};
    // Takes one of the max_idle places; false when none is left.
    bool ReserveIdle();
  };

 private:
  friend class Lease;
  friend class AsyncLease;
  friend class Place;
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };

  explicit Pool(PoolOptions options);
  Result<Lease> Acquire();
  // A new connection, by the rule above.
  Result<std::unique_ptr<Connection>> Connect();
  void Release(std::unique_ptr<Connection> conn);
  void CloseIdleLoop();

  boost::asio::awaitable<Result<std::unique_ptr<AsyncConnection>>> AcquireAsync();
  boost::asio::awaitable<Result<std::unique_ptr<AsyncConnection>>> ConnectAsync();
  void ReleaseAsync(std::unique_ptr<AsyncConnection> conn);
  // Takes a place among the thread's max_running.
  boost::asio::awaitable<void> EnterAsync();
  // What an awaitable query holds from its start to its last response.
  struct AsyncQuery;
  // Takes a place and a connection into `*q` and starts `term` on it: the
  // first response. A failure to connect or to exchange is counted.
  boost::asio::awaitable<Result<Response>> StartAsync(const Term* term, AsyncQuery* q);
  // The address to try first, and the note that `i` failed.
  size_t FirstAddress() const;
  void AddressFailed(size_t i);

  const PoolOptions options_;
  const uint64_t id_;  // names this pool's idle lists in the io_contexts
  const std::shared_ptr<Counters> counters_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Idle> idle_;     // GUARDED_BY(mu_); oldest first
  size_t first_address_ = 0;  // GUARDED_BY(mu_); the one after the last that failed
  bool stopping_ = false;     // GUARDED_BY(mu_)
  std::thread closer_;
};

}  // namespace plexora::reql
