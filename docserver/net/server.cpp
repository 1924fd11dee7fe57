#include "docserver/net/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <csignal>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "base/service_notify.h"
#include "docserver/engine.h"
#include "docserver/feed.h"
#include "docserver/net/handshake.h"
#include "reql/wire.h"

namespace plexora::docserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

namespace {

// The query type of a frame when it is written plainly ("[1," …), so that
// a START can go to a worker unparsed; 0 when it is not that simple.
int PeekType(std::string_view payload) {
  size_t i = 0;
  auto skip = [&] {
    while (i < payload.size() &&
           (payload[i] == ' ' || payload[i] == '\n' || payload[i] == '\t' || payload[i] == '\r')) {
      ++i;
    }
  };
  skip();
  if (i >= payload.size() || payload[i] != '[') return 0;
  ++i;
  skip();
  if (i >= payload.size() || payload[i] < '1' || payload[i] > '5') return 0;
  int type = payload[i] - '0';
  ++i;
  skip();
  if (i >= payload.size() || (payload[i] != ',' && payload[i] != ']')) return 0;
  return type;
}

// A few threads serve every socket; queries that wait for their answer run
// in place, and the rest go to the workers.
constexpr int kIoThreads = 4;
constexpr std::string_view kEmptySequence = R"({"t":2,"r":[],"n":[]})";
constexpr std::string_view kWaitComplete = R"({"t":4,"r":[]})";

}  // namespace

namespace {

std::vector<std::unique_ptr<asio::io_context>> MakeLoops() {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < kIoThreads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  return loops;
}

}  // namespace

struct DocServer::Impl {
  // One event loop per I/O thread: a connection lives on one of them, so
  // its events are handled by the thread that waited for them, with no
  // hand-over between threads.
  std::vector<std::unique_ptr<asio::io_context>> loops = MakeLoops();
  size_t next_loop = 0;
  asio::io_context& io = *loops[0];
  // The listener, the signals and the shutdown share one strand.
  asio::strand<asio::io_context::executor_type> control{asio::make_strand(io)};
  tcp::acceptor acceptor{control};
  asio::signal_set signals{control, SIGINT, SIGTERM};
  std::unique_ptr<asio::thread_pool> workers;
  // Queries that may read whole tables or ranges run here, a few at a
  // time: however many clients start them, the memory they hold together is
  // bounded, and they never take the workers that quick reads and writes
  // need.
  std::unique_ptr<asio::thread_pool> scanners;
  std::unique_ptr<Engine> engine;
  std::mutex connections_mu;
  std::set<std::shared_ptr<class Connection>> connections;
  std::atomic<bool> stopping{false};

  // Connections that have not finished their handshake hold a descriptor
  // each and have proved nothing. Past the bound the oldest of them is
  // closed for each newcomer: whoever holds connections open without a word
  // cannot lock out clients that finish their handshake in a moment.
  std::chrono::milliseconds handshake_timeout{5000};
  int max_unauthenticated = 64;
  std::atomic<int> unauthenticated{0};
  std::deque<std::weak_ptr<class Connection>> unproven;  // GUARDED_BY(connections_mu); oldest first
  std::chrono::steady_clock::time_point evictions_logged_at{};  // on `control` only
  uint64_t evicted_unlogged = 0;                                // on `control` only
  void MakeRoomForOneMore();

  // Wrong users and passwords by client address: each failure past the
  // first few is answered later than the one before, so guessing a
  // password costs time as well as a slot among the unauthenticated.
  std::mutex failures_mu;
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last{};
  };
  std::unordered_map<std::string, Failures> failures;  // GUARDED_BY(failures_mu)
  std::chrono::milliseconds NoteWrongCredentials(const std::string& address);

  awaitable<void> Accept();
  void Shutdown();
};

std::chrono::milliseconds DocServer::Impl::NoteWrongCredentials(const std::string& address) {
  using namespace std::chrono;
  constexpr int kFree = 3;
  constexpr auto kForget = minutes(10);
  constexpr auto kLongest = milliseconds(5000);
  const auto now = steady_clock::now();
  std::lock_guard lock(failures_mu);
  if (failures.size() > 10000) {
    for (auto it = failures.begin(); it != failures.end();) {
      it = now - it->second.last > kForget ? failures.erase(it) : std::next(it);
    }
    if (failures.size() > 10000) failures.clear();
  }
  Failures& f = failures[address];
  if (now - f.last > kForget) f.count = 0;
  f.last = now;
  ++f.count;
  if (f.count <= kFree) return milliseconds(0);
  const int doublings = std::min(f.count - kFree - 1, 10);
  return std::min(milliseconds(250) * (1 << doublings), kLongest);
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, DocServer::Impl& server)
      : socket_(std::move(socket)), server_(server), wake_(socket_.get_executor()) {}

  awaitable<void> Run();
  void Close();
  tcp::socket::executor_type executor() { return socket_.get_executor(); }
  bool proven() const { return proven_.load(std::memory_order_acquire); }

 private:
  awaitable<bool> ReadMore(std::string& in);
  awaitable<void> WaitForChange();
  // `pipelined`: more frames are already waiting behind this one.
  void Dispatch(int64_t token, std::string payload, bool pipelined);
  void Start(int64_t token, uint64_t seq, const std::string& payload);
  void StartRouted(int64_t token, uint64_t seq, Routed routed);
  void DispatchControl(int64_t token, std::string_view payload);
  void Finished(int64_t token, uint64_t seq, bool noreply, Reply reply);
  void CheckNoreplyWaiters();
  void Send(int64_t token, std::string_view payload);
  void Flush();
  // Answers a changefeed's waiting CONTINUE once it has something to say.
  void ServeFeed(int64_t token);
  void StopFeed(int64_t token);
  void CloseFeeds(std::vector<std::shared_ptr<Feed>> feeds);
  void FeedBatchMade(int64_t token, const std::shared_ptr<Feed>& feed,
                     const std::optional<std::string>& payload, bool finished);
  void Wake() { wake_.cancel(); }

  tcp::socket socket_;
  DocServer::Impl& server_;
  std::atomic<bool> proven_{false};  // the handshake is done
  asio::steady_timer wake_;
  int max_parallel_ = 1;
  bool closed_ = false;
  bool close_after_flush_ = false;

  int in_flight_ = 0;
  uint64_t next_seq_ = 0;
  std::set<uint64_t> pending_;                                 // START queries not yet answered
  std::vector<std::pair<int64_t, uint64_t>> noreply_waiters_;  // token, seq at arrival
  std::unordered_set<int64_t> running_;
  std::unordered_map<int64_t, std::shared_ptr<Cursor>> cursors_;
  struct FeedState {
    std::shared_ptr<Feed> feed;
    bool continue_pending = false;
    bool busy = false;                          // a worker is making its next batch
    std::shared_ptr<asio::steady_timer> timer;  // a squashing feed's wait
  };
  std::unordered_map<int64_t, FeedState> feeds_;

  std::string outbox_;
  std::string writing_;
  bool write_pending_ = false;
};

awaitable<bool> Connection::ReadMore(std::string& in) {
  char buf[65536];
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kNoThrow);
  if (ec || closed_) co_return false;
  in.append(buf, n);
  co_return true;
}

awaitable<void> Connection::WaitForChange() {
  wake_.expires_at(asio::steady_timer::time_point::max());
  co_await wake_.async_wait(kNoThrow);
}

awaitable<void> Connection::Run() {
  auto self = shared_from_this();
  std::string in;
  Engine* engine = server_.engine.get();
  Handshake handshake([engine](std::string_view user) { return engine->UserCredentials(user); });

  // Counted among the unauthenticated (by Accept) until the handshake is
  // done or the connection ends; closed when the handshake takes too long.
  struct Unproven {
    std::atomic<int>* count;
    void Release() {
      if (count != nullptr) count->fetch_sub(1);
      count = nullptr;
    }
    ~Unproven() { Release(); }
  } unproven{&server_.unauthenticated};
  asio::steady_timer deadline(socket_.get_executor());
  deadline.expires_after(server_.handshake_timeout);
  deadline.async_wait([weak = std::weak_ptr<Connection>(self)](boost::system::error_code ec) {
    if (ec) return;
    if (auto conn = weak.lock()) conn->Close();
  });
  boost::system::error_code peer_ec;
  const auto peer = socket_.remote_endpoint(peer_ec);
  const std::string address = peer_ec ? std::string() : peer.address().to_string();

  for (;;) {
    auto step = handshake.Advance(in);
    if (step.wrong_credentials) {
      const auto wait = server_.NoteWrongCredentials(address);
      if (wait.count() > 0) {
        // The refusal is owed and the pause bounded; the connection ends
        // after it either way.
        deadline.cancel();
        asio::steady_timer pause(socket_.get_executor(), wait);
        auto pausing = pause.async_wait(kNoThrow);
        co_await std::move(pausing);
      }
    }
    if (closed_) co_return;
    if (!step.reply.empty()) {
      // One write per reply: some drivers read the handshake one reply per chunk.
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(step.reply), kNoThrow);
      if (ec) {
        Close();
        co_return;
      }
    }
    if (step.failed) {
      boost::system::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      Close();
      co_return;
    }
    if (step.done) break;
    if (step.need_more && !co_await ReadMore(in)) {
      Close();
      co_return;
    }
  }
  deadline.cancel();
  proven_.store(true, std::memory_order_release);
  unproven.Release();
  max_parallel_ = handshake.max_parallel();

  for (;;) {
    while (in.size() < reql::kFrameHeaderBytes) {
      if (!co_await ReadMore(in)) {
        Close();
        co_return;
      }
    }
    auto header = reql::DecodeFrameHeader(reinterpret_cast<const unsigned char*>(in.data()));
    if (header.length > reql::kMaxQueryBytes) {
      // Reading that much first would be the very cost the limit prevents.
      Send(header.token,
           ClientError("Query size (" + std::to_string(header.length) + ") greater than maximum (" +
                       std::to_string(reql::kMaxQueryBytes) + ")."));
      close_after_flush_ = true;
      co_return;
    }
    size_t frame = reql::kFrameHeaderBytes + header.length;
    while (in.size() < frame) {
      if (!co_await ReadMore(in)) {
        Close();
        co_return;
      }
    }
    std::string payload = in.substr(reql::kFrameHeaderBytes, header.length);
    in.erase(0, frame);
    Dispatch(header.token, std::move(payload), in.size() >= reql::kFrameHeaderBytes);
    while (!closed_ && in_flight_ >= max_parallel_) co_await WaitForChange();
    if (closed_) co_return;
  }
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  cursors_.clear();
  // A feed ends with its connection.
  std::vector<std::shared_ptr<Feed>> ended;
  for (auto& [token, st] : feeds_) {
    ended.push_back(st.feed);
    if (st.timer) st.timer->cancel();
  }
  feeds_.clear();
  CloseFeeds(std::move(ended));
  Wake();
}

void Connection::Dispatch(int64_t token, std::string payload, bool pipelined) {
  if (PeekType(payload) != static_cast<int>(reql::QueryType::kStart)) {
    DispatchControl(token, payload);
    return;
  }
  if (running_.count(token) || cursors_.count(token) || feeds_.count(token)) {
    Send(token, ClientError("ERROR: duplicate token " + std::to_string(token)));
    return;
  }
  ++in_flight_;
  uint64_t seq = next_seq_++;
  pending_.insert(seq);
  running_.insert(token);
  if (in_flight_ == 1 && !pipelined) {
    // A client that waits for each answer gets it without a thread hop:
    // the query runs here, and this connection reads nothing meanwhile.
    // Not a query that may read a whole table or index range, though: it
    // would hold up every connection this thread serves.
    Routed routed = RouteQuery(payload);
    if (!routed.query || !MayRunLong(*routed.query)) {
      StartRouted(token, seq, std::move(routed));
      return;
    }
    auto self = shared_from_this();
    asio::post(*server_.scanners, [self, token, seq, routed = std::move(routed)]() mutable {
      self->StartRouted(token, seq, std::move(routed));
    });
    return;
  }
  auto self = shared_from_this();
  asio::post(*server_.workers, [self, token, seq, payload = std::move(payload)] {
    self->Start(token, seq, payload);
  });
}

// Runs a START query on the calling thread; its reply goes back through the
// connection's strand (at once, when this is already on it).
void Connection::Start(int64_t token, uint64_t seq, const std::string& payload) {
  Routed routed = RouteQuery(payload);
  if (routed.query && MayRunLong(*routed.query)) {
    auto self = shared_from_this();
    asio::post(*server_.scanners, [self, token, seq, routed = std::move(routed)]() mutable {
      self->StartRouted(token, seq, std::move(routed));
    });
    return;
  }
  StartRouted(token, seq, std::move(routed));
}

void Connection::StartRouted(int64_t token, uint64_t seq, Routed routed) {
  auto self = shared_from_this();
  auto back = [self, token, seq](bool noreply, Reply reply) {
    asio::dispatch(self->socket_.get_executor(),
                   [self, token, seq, noreply, reply = std::move(reply)]() mutable {
                     self->Finished(token, seq, noreply, std::move(reply));
                   });
  };
  if (!routed.error.empty()) {
    back(false, Reply{routed.error, nullptr, nullptr});
    return;
  }
  bool noreply = routed.noreply;
  server_.engine->Run(*routed.query,
                      [back, noreply](Reply reply) { back(noreply, std::move(reply)); });
}

void Connection::DispatchControl(int64_t token, std::string_view payload) {
  Routed routed = RouteQuery(payload);
  if (!routed.error.empty()) {
    Send(token, routed.error);
    return;
  }
  switch (routed.type) {
    case reql::QueryType::kStart:
      // Written in a form PeekType does not follow; parse it on a worker anyway.
      Dispatch(token, "[1," + std::string(payload.substr(payload.find(',') + 1)), true);
      return;
    case reql::QueryType::kContinue: {
      if (auto f = feeds_.find(token); f != feeds_.end()) {
        if (!f->second.continue_pending) {
          f->second.continue_pending = true;
          ServeFeed(token);
        }
        return;
      }
      auto it = cursors_.find(token);
      if (it == cursors_.end()) {
        Send(token, ClientError("Token " + std::to_string(token) + " not in stream cache."));
        return;
      }
      Send(token, it->second->NextBatch());
      if (it->second->finished()) cursors_.erase(it);
      return;
    }
    case reql::QueryType::kStop:
      StopFeed(token);
      cursors_.erase(token);
      Send(token, kEmptySequence);
      return;
    case reql::QueryType::kNoreplyWait:
      noreply_waiters_.emplace_back(token, next_seq_);
      CheckNoreplyWaiters();
      return;
    case reql::QueryType::kServerInfo:
      Send(token, ServerInfoReply(server_.engine->server_id(), server_.engine->server_name()));
      return;
  }
}

void Connection::Finished(int64_t token, uint64_t seq, bool noreply, Reply reply) {
  --in_flight_;
  pending_.erase(seq);
  running_.erase(token);
  if (closed_ || noreply) {
    if (reply.feed) reply.feed->Close();
  }
  if (closed_) return;
  if (!noreply) {
    Send(token, reply.payload);
    if (reply.cursor) cursors_[token] = std::move(reply.cursor);
    if (reply.feed) feeds_[token].feed = std::move(reply.feed);
  }
  CheckNoreplyWaiters();
  Wake();
}

void Connection::ServeFeed(int64_t token) {
  auto it = feeds_.find(token);
  if (closed_ || it == feeds_.end() || !it->second.continue_pending || it->second.busy) return;
  FeedState& st = it->second;
  std::weak_ptr<Connection> weak = weak_from_this();
  auto executor = socket_.get_executor();
  for (;;) {
    // Called on the writer thread: it only posts.
    auto due = st.feed->Due([weak, executor, token] {
      asio::post(executor, [weak, token] {
        if (auto self = weak.lock()) self->ServeFeed(token);
      });
    });
    if (!due) return;
    if (*due > Feed::Clock::now()) {
      if (!st.timer) st.timer = std::make_shared<asio::steady_timer>(executor);
      st.timer->expires_at(*due);
      st.timer->async_wait([weak, token](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->ServeFeed(token);
      });
      return;
    }
    // The batch is made on a worker: a feed's functions and an ordered
    // limit's reads do not hold up the other connections of this thread.
    st.busy = true;
    auto self = shared_from_this();
    asio::post(*server_.workers, [self, executor, token, feed = st.feed] {
      auto payload = self->server_.engine->FeedBatch(*feed);
      bool finished = feed->finished();
      asio::post(executor, [self, token, feed, payload = std::move(payload), finished] {
        self->FeedBatchMade(token, feed, payload, finished);
      });
    });
    return;
  }
}

void Connection::FeedBatchMade(int64_t token, const std::shared_ptr<Feed>& feed,
                               const std::optional<std::string>& payload, bool finished) {
  auto it = feeds_.find(token);
  // Stopped meanwhile: the STOP has answered.
  if (closed_ || it == feeds_.end() || it->second.feed != feed) return;
  FeedState& st = it->second;
  st.busy = false;
  if (!payload) {
    ServeFeed(token);  // what came was filtered away: wait again
    return;
  }
  st.continue_pending = false;
  Send(token, *payload);
  if (finished) {
    if (st.timer) st.timer->cancel();
    feeds_.erase(it);
  }
}

// Unsubscribing waits for the commit in progress, so it is done off the
// connection's thread.
void Connection::CloseFeeds(std::vector<std::shared_ptr<Feed>> feeds) {
  if (feeds.empty()) return;
  asio::post(*server_.workers, [feeds = std::move(feeds)] {
    for (const auto& f : feeds) f->Close();
  });
}

// A STOP answers the CONTINUE still waiting, then itself.
void Connection::StopFeed(int64_t token) {
  auto it = feeds_.find(token);
  if (it == feeds_.end()) return;
  CloseFeeds({it->second.feed});
  if (it->second.timer) it->second.timer->cancel();
  bool pending = it->second.continue_pending;
  feeds_.erase(it);
  if (pending) Send(token, kEmptySequence);
}

// NOREPLY_WAIT answers once every query that came before it is done.
void Connection::CheckNoreplyWaiters() {
  uint64_t oldest = pending_.empty() ? UINT64_MAX : *pending_.begin();
  for (auto it = noreply_waiters_.begin(); it != noreply_waiters_.end();) {
    if (oldest >= it->second) {
      Send(it->first, kWaitComplete);
      it = noreply_waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

void Connection::Send(int64_t token, std::string_view payload) {
  if (closed_) return;
  outbox_ += reql::EncodeFrame(token, payload);
  if (!write_pending_) Flush();
}

void Connection::Flush() {
  write_pending_ = true;
  writing_ = std::move(outbox_);
  outbox_.clear();
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(writing_), [self](boost::system::error_code ec, size_t) {
    self->write_pending_ = false;
    if (ec) {
      self->Close();
      return;
    }
    if (!self->outbox_.empty()) {
      self->Flush();
    } else if (self->close_after_flush_) {
      self->Close();
    }
  });
}

awaitable<void> DocServer::Impl::Accept() {
  for (;;) {
    // Each connection runs on a strand of its own.
    auto& loop = *loops[next_loop++ % loops.size()];
    auto [ec, socket] = co_await acceptor.async_accept(loop.get_executor(), kNoThrow);
    if (stopping) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors, most likely: give the running connections a moment.
      asio::steady_timer pause(control, std::chrono::milliseconds(50));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    boost::system::error_code ignored;
    if (unauthenticated.load() >= max_unauthenticated) MakeRoomForOneMore();
    unauthenticated.fetch_add(1);
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket), *this);
    {
      std::lock_guard lock(connections_mu);
      connections.insert(conn);
      // Those that got in or went away leave the queue now and then.
      if (unproven.size() > 2 * static_cast<size_t>(max_unauthenticated) + 16) {
        std::erase_if(unproven, [](const std::weak_ptr<Connection>& w) {
          auto c = w.lock();
          return !c || c->proven();
        });
      }
      unproven.push_back(conn);
    }
    asio::co_spawn(conn->executor(), conn->Run(), [this, conn](std::exception_ptr) {
      std::lock_guard lock(connections_mu);
      connections.erase(conn);
    });
  }
}

void DocServer::Impl::MakeRoomForOneMore() {
  std::shared_ptr<Connection> oldest;
  {
    std::lock_guard lock(connections_mu);
    while (!unproven.empty() && !oldest) {
      oldest = unproven.front().lock();
      unproven.pop_front();
      if (oldest && oldest->proven()) oldest.reset();
    }
  }
  if (!oldest) return;
  asio::post(oldest->executor(), [oldest] { oldest->Close(); });
  ++evicted_unlogged;
  const auto now = std::chrono::steady_clock::now();
  if (now - evictions_logged_at > std::chrono::seconds(60)) {
    log::Warn("Closed %v connections that had not finished their handshake, to let newer ones in",
              evicted_unlogged);
    evictions_logged_at = now;
    evicted_unlogged = 0;
  }
}

void DocServer::Impl::Shutdown() {
  if (stopping) return;
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  signals.cancel(ignored);
  // Pending reads and writes are abandoned with the event loop; the
  // sockets close with their connections.
  for (auto& loop : loops) loop->stop();
}

DocServer::DocServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DocServer::~DocServer() {
  if (impl_->scanners) impl_->scanners->join();
  if (impl_->workers) impl_->workers->join();
  if (impl_->engine) impl_->engine->Stop();
}

Result<std::unique_ptr<DocServer>> DocServer::Start(const ServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  auto engine = Engine::Open(Engine::Options{options.directory, options.initial_password});
  if (!engine.ok()) return engine.error();
  impl->engine = std::move(engine.value());

  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.bind, ec);
  if (ec) return Error("Invalid --bind address " + options.bind, ErrorCode::kInvalid);
  tcp::endpoint endpoint(address, static_cast<uint16_t>(options.port));
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error("Could not bind to " + options.bind + ":" + std::to_string(options.port) + ": " +
                     ec.message(),
                 ErrorCode::kUnavailable);
  }
  int workers = options.workers;
  if (workers <= 0) {
    // Queries that nest writes block their worker until the commit, so
    // there are more workers than cores.
    workers = std::max(8, 2 * static_cast<int>(std::thread::hardware_concurrency()));
  }
  impl->workers = std::make_unique<asio::thread_pool>(static_cast<size_t>(workers));
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  impl->scanners =
      std::make_unique<asio::thread_pool>(static_cast<size_t>(std::clamp(cores / 2, 2, 8)));
  impl->handshake_timeout = options.handshake_timeout;
  impl->max_unauthenticated = options.max_unauthenticated;
  if (impl->max_unauthenticated <= 0) {
    struct rlimit files {};
    rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    if (limit == RLIM_INFINITY) limit = 4096;
    impl->max_unauthenticated = static_cast<int>(std::clamp<rlim_t>(limit / 4, 16, 1024));
  }
  return std::unique_ptr<DocServer>(new DocServer(std::move(impl)));
}

int DocServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void DocServer::Run() {
  Impl& impl = *impl_;
  impl.signals.async_wait([&impl](boost::system::error_code ec, int signo) {
    if (ec) return;
    NotifyServiceManager("STOPPING=1");
    log::Info("Server got %v; shutting down...", signo == SIGINT ? "SIGINT" : "SIGTERM");
    impl.Shutdown();
  });
  asio::co_spawn(impl.control, impl.Accept(), asio::detached);
  std::vector<std::thread> more;
  for (size_t i = 1; i < impl.loops.size(); ++i) {
    more.emplace_back([loop = impl.loops[i].get()] {
      auto guard = asio::make_work_guard(*loop);
      loop->run();
    });
  }
  // Signals blocked until now (see main) are delivered here, to the handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  {
    auto guard = asio::make_work_guard(impl.io);
    impl.io.run();
  }
  for (auto& t : more) t.join();
  // Queries already running finish (their writes are committed); then the
  // writer drains its queue.
  impl.scanners->join();
  impl.workers->join();
  impl.engine->Stop();
  std::lock_guard lock(impl.connections_mu);
  impl.connections.clear();
}

void DocServer::Stop() {
  asio::post(impl_->control, [impl = impl_.get()] { impl->Shutdown(); });
}

}  // namespace plexora::docserver
