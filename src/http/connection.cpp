#include "http/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/context.h"
#include "http/middleware.h"
#include "http/path_repair.h"
#include "http/static_files.h"
#include "metrics/metrics.h"

namespace plexora::http {

namespace bhttp = boost::beast::http;

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTimeout = 30s;   // between requests, and for a request's headers
constexpr auto kBodyTimeout = 60s;   // for a request's body
constexpr auto kWriteTimeout = 30s;  // per write of a reply (or slice of a file)
constexpr uint32_t kHeaderLimit = 64 * 1024;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Every reply: a browser must take the Content-Type as given.
constexpr std::string_view kNoSniffName = "X-Content-Type-Options";
constexpr std::string_view kNoSniff = "nosniff";

// The bytes held for request bodies by all connections together. A body is
// counted before it is read (its announced length, or its buffer's next
// size for a chunked one), so the sum never exceeds the limit.
class BodyBudget {
 public:
  void SetLimit(uint64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  bool Take(uint64_t n) {
    const uint64_t limit = limit_.load(std::memory_order_relaxed);
    uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit || used > limit - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> limit_{kDefaultBodyMemory};
  std::atomic<uint64_t> used_{0};
};

BodyBudget& Budget() {
  static BodyBudget budget;
  return budget;
}

// A share of the budget, given back when the request is done.
class BodyHold {
 public:
  BodyHold() = default;
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { Release(); }
  // Grows the share to `total` bytes; false when the budget has no room.
  bool GrowTo(uint64_t total) {
    if (total <= held_) return true;
    if (!Budget().Take(total - held_)) return false;
    held_ = total;
    return true;
  }
  void Release() {
    if (held_ > 0) Budget().Give(held_);
    held_ = 0;
  }

 private:
  uint64_t held_ = 0;
};

// The Date header changes once a second; each I/O thread keeps its own.
const std::string& CachedDate() {
  thread_local std::time_t at = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != at) {
    at = now;
    text = FormatHttpDate(now);
  }
  return text;
}

bool Transient(const boost::system::error_code& ec) {
  // Out of descriptors or memory, or a connection that died in the queue:
  // the listener itself is fine and retries after a pause.
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// One connection: its socket and the one deadline all its reads and writes
// run under. Moving the deadline is a store; the timer behind it wakes when
// the deadline it was set for passes, and then closes the socket only if
// the deadline has not moved on since, so a busy connection costs no timer
// operation per read or write.
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}

  void ExpiresAfter(std::chrono::steady_clock::duration d) {
    deadline = std::chrono::steady_clock::now() + d;
    if (!watching) Watch();
  }

  // Ends the watch; the socket is the caller's to close.
  void Finish() {
    finished = true;
    watchdog.cancel();
  }

  tcp::socket socket;
  asio::steady_timer watchdog;
  std::chrono::steady_clock::time_point deadline;
  bool watching = false;
  bool finished = false;
  std::weak_ptr<Conn> self;

 private:
  // The wait holds the connection weakly: a pending wait destroyed with
  // its I/O context must not be what destroys the connection (and with it
  // the timer whose wait is being destroyed).
  void Watch() {
    watching = true;
    watchdog.expires_at(deadline);
    watchdog.async_wait([weak = self](const boost::system::error_code& ec) {
      auto keep = weak.lock();
      if (!keep) return;
      keep->watching = false;
      if (ec || keep->finished) return;
      if (std::chrono::steady_clock::now() >= keep->deadline) {
        // Every operation still pending ends with an error.
        boost::system::error_code ignored;
        keep->socket.close(ignored);
        return;
      }
      keep->Watch();
    });
  }
};

// The response head as it goes on the wire, built in a buffer the
// connection keeps from one request to the next.
void AppendHead(std::string& out, const Response& res, uint64_t content_length, bool with_length) {
  out.clear();
  out += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  const unsigned status = res.result_int();
  out += static_cast<char>('0' + status / 100 % 10);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  out += res.reason();
  out += "\r\n";
  for (const auto& f : res) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "Date: ";
  out += CachedDate();
  out += "\r\n";
  out += kNoSniffName;
  out += ": ";
  out += kNoSniff;
  out += "\r\n";
  if (with_length) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, content_length);
    out += "Content-Length: ";
    out.append(digits, end);
    out += "\r\n";
  }
  out += "\r\n";
}

asio::awaitable<void> WritePlain(Conn& conn, unsigned status, std::string_view text,
                                 unsigned version) {
  Response res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  std::string head;
  AppendHead(head, res, text.size(), true);
  conn.ExpiresAfter(kWriteTimeout);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(text)};
  co_await asio::async_write(conn.socket, bufs, kTuple);
}

// After refusing a request whose body is still arriving: stop sending and
// read (and drop) what the peer still sends for a moment, so the refusal is
// not lost to a reset when the socket closes with unread input.
asio::awaitable<void> LingeringClose(Conn& conn) {
  boost::system::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> sink(64 * 1024);
  size_t dropped = 0;
  while (!ec && dropped < 4 * kBodyLimit) {
    conn.ExpiresAfter(1s);
    size_t n = 0;
    std::tie(ec, n) = co_await conn.socket.async_read_some(asio::buffer(sink), kTuple);
    dropped += n;
  }
}

// Sends `length` bytes of `fd` from `offset` with sendfile(2), so file bytes
// never pass through this process. False when the file ended early or the
// write failed.
asio::awaitable<bool> SendFile(Conn& conn, int fd, uint64_t offset, uint64_t length) {
  if (!conn.socket.native_non_blocking()) {
    boost::system::error_code ec;
    conn.socket.native_non_blocking(true, ec);
    if (ec) co_return false;
  }
  auto at = static_cast<off_t>(offset);
  uint64_t left = length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, 1u << 30));
    ssize_t n = ::sendfile(conn.socket.native_handle(), fd, &at, want);
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The deadline moves with every stretch of progress.
      conn.ExpiresAfter(kWriteTimeout);
      auto [ec] = co_await conn.socket.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) co_return false;
      continue;
    }
    co_return false;  // 0: a file that shrank cannot make up the announced length
  }
  co_return true;
}

// A streamed reply's writes, each under the write timeout.
class ConnStream final : public ReplyStream {
 public:
  ConnStream(Conn& conn, const std::atomic<bool>& stopping) : conn_(conn), stopping_(stopping) {}
  asio::awaitable<bool> Write(std::string_view bytes) override {
    conn_.ExpiresAfter(kWriteTimeout);
    auto [ec, n] = co_await asio::async_write(conn_.socket, asio::buffer(bytes), kTuple);
    co_return !ec;
  }
  bool stopping() const override { return stopping_.load(); }

 private:
  Conn& conn_;
  const std::atomic<bool>& stopping_;
};

// Writes the reply the chain left in `c`, its head built in `head`. False
// when the connection must close (a failed write, or a file that could not
// be sent as announced).
asio::awaitable<bool> WriteReply(Conn& conn, std::string& head, Context& c, bool is_head,
                                 bool keep_alive, const std::atomic<bool>* stopping) {
  Response& res = c.response();
  if (const StreamFn* stream = c.stream(); stream != nullptr) keep_alive = false;
  res.keep_alive(keep_alive);
  // The head gives these itself, once each.
  res.erase(http::field::content_length);
  res.erase(http::field::transfer_encoding);
  res.erase(http::field::date);
  res.erase(kNoSniffName);
  const unsigned status = res.result_int();
  const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;

  if (bodiless) {
    AppendHead(head, res, 0, false);
    auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(head), kTuple);
    co_return !ec;
  }

  if (const StreamFn* stream = c.stream(); stream != nullptr) {
    AppendHead(head, res, 0, false);
    auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(head), kTuple);
    if (ec || is_head) co_return false;
    ConnStream writer(conn, *stopping);
    auto streaming = (*stream)(&writer);
    co_await std::move(streaming);
    co_return false;
  }

  const FileSlice* slice = c.file_slice();
  if (slice != nullptr && c.file_fd() >= 0) {
    AppendHead(head, res, slice->length, true);
    auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(head), kTuple);
    if (ec) co_return false;
    if (is_head) co_return true;
    co_return co_await SendFile(conn, c.file_fd(), slice->offset, slice->length);
  }

  const std::string& body = res.body();
  AppendHead(head, res, body.size(), true);
  if (is_head || body.empty()) {
    auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(head), kTuple);
    co_return !ec;
  }
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(conn.socket, bufs, kTuple);
  co_return !ec;
}

using Parser = bhttp::request_parser<http::string_body>;

bool Expects100(const Request& h) {
  auto expect = h.find(http::field::expect);
  return expect != h.end() && beast::iequals(expect->value(), "100-continue");
}

// The body of the request in hand, read only when its route asks for it.
class Exchange final : public BodySource {
 public:
  Exchange(Conn& conn, beast::flat_buffer& buffer, Parser& parser)
      : conn_(conn), buffer_(buffer), parser_(parser), pending_(!parser.is_done()) {}

  // True while the body is still on the wire, unread.
  bool pending() const { return pending_; }
  int PeerSocket() const override { return conn_.socket.native_handle(); }
  // The status to refuse the request with after Read() failed; 0 when the
  // connection just ends (the peer left or timed out).
  unsigned refusal() const { return refusal_; }

  // A body nobody read can be skipped when its length is known and its
  // sender was not waiting for a 100 (Continue) it never got; otherwise the
  // connection closes after the reply.
  bool Skippable() const {
    return parser_.content_length().has_value() && !Expects100(parser_.get());
  }

  boost::asio::awaitable<bool> Read() override {
    if (!pending_) co_return true;
    pending_ = false;
    if (Expects100(parser_.get())) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      conn_.ExpiresAfter(kWriteTimeout);
      auto [ec, n] = co_await asio::async_write(conn_.socket, asio::buffer(kContinue), kTuple);
      if (ec) co_return Refuse(0);
    }
    auto length = parser_.content_length();
    std::string& body = parser_.get().body();
    if (length) {
      // The parser reserves the announced length itself.
      if (!hold_.GrowTo(*length)) {
        co_return Refuse(503);
      }
    }
    conn_.ExpiresAfter(kBodyTimeout);
    while (!parser_.is_done()) {
      if (!length && body.capacity() - body.size() < kChunkRoom) {
        // Room for the next read, taken from the budget before the buffer
        // grows into it.
        uint64_t want = std::max<uint64_t>(body.capacity() * 2, body.size() + 2 * kChunkRoom);
        want = std::min<uint64_t>(want, kBodyLimit + kChunkRoom);
        if (!hold_.GrowTo(want)) {
          co_return Refuse(503);
        }
        body.reserve(static_cast<size_t>(want));
      }
      auto [ec, n] = co_await bhttp::async_read_some(conn_.socket, buffer_, parser_, kTuple);
      if (ec) {
        co_return Refuse(RefusalFor(ec));
      }
    }
    co_return true;
  }

  // Reads and drops a body nobody asked for, holding none of it.
  boost::asio::awaitable<bool> Skip() {
    pending_ = false;
    uint64_t left = parser_.content_length().value_or(0);
    const uint64_t buffered = std::min<uint64_t>(left, buffer_.size());
    buffer_.consume(static_cast<size_t>(buffered));
    left -= buffered;
    thread_local std::array<char, 64 * 1024> sink;  // contents never read
    conn_.ExpiresAfter(kBodyTimeout);
    while (left > 0) {
      auto [ec, n] = co_await conn_.socket.async_read_some(
          asio::buffer(sink.data(), static_cast<size_t>(std::min<uint64_t>(left, sink.size()))),
          kTuple);
      if (ec) co_return false;
      left -= n;
    }
    co_return true;
  }

  // Gives the body's memory back at once: the refusal and the lingering
  // close that follow hold none of it.
  bool Refuse(unsigned status) {
    refusal_ = status;
    std::string().swap(parser_.get().body());
    hold_.Release();
    return false;
  }

  // The 4xx for a read error that is the request's fault; 0 otherwise.
  static unsigned RefusalFor(const boost::system::error_code& ec) {
    if (ec == bhttp::error::body_limit) return 413;
    if (ec == bhttp::error::header_limit) return 431;
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return 400;
    }
    return 0;
  }

 private:
  static constexpr size_t kChunkRoom = 64 * 1024;  // one read's worth, and then some
  Conn& conn_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool pending_;
  unsigned refusal_ = 0;
  BodyHold hold_;
};

std::string_view RefusalText(unsigned status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 413:
      return "413 Request Entity Too Large";
    case 431:
      return "431 Request Header Fields Too Large";
    case 503:
      return "503 Service Unavailable";
    default:
      return "";
  }
}

// What a listener's connections share with its stop: requests between
// their arrival and their reply, and whether it is stopping (replies then
// close their connections).
struct Drain {
  std::atomic<int> busy{0};
  std::atomic<bool> stopping{false};

  // One request, from its arrival to its reply.
  struct InProgress {
    explicit InProgress(Drain* d) : d(d) { d->busy.fetch_add(1); }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
    ~InProgress() { d->busy.fetch_sub(1); }
    Drain* d;
  };
};

// Takes over `raw` (made with new): coroutine parameters stay plain
// pointers, as a shared_ptr passed by value may be destroyed twice.
asio::awaitable<void> Session(Conn* raw, const Engine* engine_ptr, Drain* drain) {
  std::shared_ptr<Conn> owner(raw);
  owner->self = owner;
  Conn& conn = *owner;
  const Engine& engine = *engine_ptr;
  boost::system::error_code ignored;
  std::string peer;
  if (auto ep = conn.socket.remote_endpoint(ignored); !ignored) peer = EndpointText(ep);
  beast::flat_buffer buffer;
  std::string head;  // the reply head, its capacity kept between requests
  try {
    std::optional<Parser> parser;
    for (;;) {
      parser.emplace();
      parser->body_limit(kBodyLimit);
      parser->header_limit(kHeaderLimit);

      conn.ExpiresAfter(kIdleTimeout);
      auto deadline = conn.deadline;
      auto [ec, n] = co_await bhttp::async_read_header(conn.socket, buffer, *parser, kTuple);
      if (ec) {
        unsigned version = parser->is_header_done() ? parser->get().version() : 11;
        // Anything but a bad request (the peer left, a time-out) just ends
        // the connection.
        if (unsigned status = Exchange::RefusalFor(ec); status != 0) {
          co_await WritePlain(conn, status, RefusalText(status), version);
          co_await LingeringClose(conn);
        }
        break;
      }

      Request& request = parser->get();
      Drain::InProgress in_progress(drain);
      bool keep_alive = request.keep_alive();
      const bool is_head = request.method() == http::verb::head;
      Exchange body(conn, buffer, *parser);
      Context c(request, peer, &body);
      if (!Decodable(c.path())) {
        // Not a URL at all: refused before routing, like any malformed request.
        co_await WritePlain(conn, 400, "400 Bad Request", request.version());
        if (body.pending()) co_await LingeringClose(conn);
        break;
      }
      bool failed = false;
      metrics::Held in_flight(metrics::Http().in_flight);
      const auto started = std::chrono::steady_clock::now();
      bool refused = false;
      try {
        co_await engine.Serve(c);
      } catch (const BodyRefused&) {
        refused = true;
      } catch (const std::exception& e) {
        // Only a fault before the recovery step can get here.
        log::Error("http: request failed outside the chain: %v", e.what());
        failed = true;
      }
      metrics::Http().Served(c.route(), failed ? 500 : c.response().result_int(),
                             std::chrono::steady_clock::now() - started);
      in_flight.End();
      if (refused) {
        if (body.refusal() != 0) {
          co_await WritePlain(conn, body.refusal(), RefusalText(body.refusal()), request.version());
          co_await LingeringClose(conn);
        }
        break;
      }
      if (failed) {
        co_await WritePlain(conn, 500, "", request.version());
        break;
      }
      // A body the chain never read is skipped after the reply, or the
      // connection closes when it cannot be.
      if (body.pending() && !body.Skippable()) keep_alive = false;
      // The reply's write shares the request's deadline while enough of it
      // is left.
      if (conn.deadline != deadline ||
          std::chrono::steady_clock::now() + kWriteTimeout / 2 > deadline) {
        conn.ExpiresAfter(kWriteTimeout);
      }
      if (drain->stopping.load()) keep_alive = false;
      if (!co_await WriteReply(conn, head, c, is_head, keep_alive, &drain->stopping)) break;
      if (!keep_alive) {
        if (body.pending()) co_await LingeringClose(conn);
        break;
      }
      if (body.pending() && !co_await body.Skip()) break;
    }
  } catch (const std::exception& e) {
    log::Error("http: connection from %v ended: %v", peer, e.what());
  }
  conn.Finish();
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn.socket.close(ignored);
}

}  // namespace

struct Listener::State {
  asio::io_context ioc{1};  // the acceptor's; also serves connections
  tcp::acceptor acceptor{ioc};
  std::string address;  // ":port" as asked, for messages
  std::atomic<bool> stopping{false};
  Drain drain;
  std::chrono::steady_clock::time_point drain_until{};  // set by Shutdown
  // One io_context per serving thread, ioc first: a connection lives on
  // one of them for its whole life, so it needs no strand and no lock.
  std::vector<std::unique_ptr<asio::io_context>> extra;
  std::vector<asio::io_context*> all;
};

namespace {

// Until the requests in progress are answered, or the drain's time is up.
asio::awaitable<void> AwaitDrain(Listener::State& s) {
  asio::steady_timer tick(s.ioc);
  while (s.drain.busy.load() > 0 && std::chrono::steady_clock::now() < s.drain_until) {
    tick.expires_after(5ms);
    co_await tick.async_wait(kTuple);
  }
}

asio::awaitable<Error> AcceptLoop(Listener::State& s, const Engine& engine) {
  auto backoff = 0ms;
  asio::steady_timer pause(s.ioc);
  size_t next = 0;
  for (;;) {
    // Connections go round the serving threads' contexts in turn.
    tcp::socket socket(*s.all[next++ % s.all.size()]);
    auto [ec] = co_await s.acceptor.async_accept(socket, kTuple);
    if (ec) {
      if (s.stopping) co_return Error("listener stopped");
      if (Transient(ec)) {
        backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        log::Error("http: Accept error: %v; retrying in %vms", ec.message(), backoff.count());
        pause.expires_after(backoff);
        co_await pause.async_wait(kTuple);
        continue;
      }
      co_return Error("accept tcp " + s.address + ": " + ec.message(), ErrorCode::kIo);
    }
    backoff = 0ms;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    auto* conn = new Conn(std::move(socket));
    asio::co_spawn(ex, Session(conn, &engine, &s.drain), asio::detached);
  }
}

}  // namespace

Result<uint64_t> ParseByteCount(std::string_view text) {
  uint64_t unit = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
      case 'k':
        unit = 1ull << 10;
        break;
      case 'M':
      case 'm':
        unit = 1ull << 20;
        break;
      case 'G':
      case 'g':
        unit = 1ull << 30;
        break;
      default:
        break;
    }
    if (unit != 1) digits.remove_suffix(1);
  }
  uint64_t value = 0;
  bool ok = !digits.empty() && digits.size() <= 12;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (ok && value > UINT64_MAX / unit) ok = false;
  if (!ok) {
    return Error("not a byte count (digits with an optional K, M or G): " + std::string(text),
                 ErrorCode::kInvalid);
  }
  return value * unit;
}

void SetBodyMemoryLimit(uint64_t bytes) { Budget().SetLimit(bytes); }
uint64_t BodyMemoryHeld() { return Budget().used(); }

Result<uint16_t> ResolvePort(std::string_view port) {
  if (port.empty()) return uint16_t{0};
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (port.size() > 5 || std::stoul(std::string(port)) > 65535) {
      return Error("listen tcp: address " + std::string(port) + ": invalid port",
                   ErrorCode::kInvalid);
    }
    return static_cast<uint16_t>(std::stoul(std::string(port)));
  }
  std::string name(port);
  struct servent entry {};
  struct servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  return Error("listen tcp: lookup tcp/" + name + ": unknown port", ErrorCode::kInvalid);
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

Result<std::unique_ptr<Listener>> Listener::Open(std::string_view port,
                                                 const ListenerOptions& options) {
  auto number = ResolvePort(port);
  if (!number) return number.error();
  if (auto set = SetTrustedProxies(options.trusted_proxies); !set) return set.error();
  SetBodyMemoryLimit(options.body_memory);
  SetDirectoryListing(options.directory_listing);
  std::unique_ptr<Listener> l(new Listener());
  l->state_ = std::make_unique<State>();
  State& s = *l->state_;
  s.address = ":" + std::string(port);
  const std::string op = "listen tcp " + s.address + ": ";

  boost::system::error_code ec;
  tcp::endpoint ep(tcp::v6(), *number);
  s.acceptor.open(ep.protocol(), ec);
  if (ec) {
    // No IPv6 on this machine: all IPv4 interfaces it is.
    ep = tcp::endpoint(tcp::v4(), *number);
    ec.clear();
    s.acceptor.open(ep.protocol(), ec);
    if (ec) return Error(op + "socket: " + ec.message(), ErrorCode::kIo);
  } else {
    s.acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  s.acceptor.bind(ep, ec);
  if (ec) return Error(op + "bind: " + ec.message(), ErrorCode::kIo);
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(op + "listen: " + ec.message(), ErrorCode::kIo);
  l->port_ = s.acceptor.local_endpoint(ec).port();
  return l;
}

Listener::~Listener() = default;

Error Listener::Serve(const Engine& engine, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  State& s = *state_;
  s.all = {&s.ioc};
  for (unsigned i = 1; i < threads; ++i) {
    s.extra.push_back(std::make_unique<asio::io_context>(1));
    s.all.push_back(s.extra.back().get());
  }
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> idle;  // keeps a context without connections running
  for (auto* ctx : s.all) idle.emplace_back(ctx->get_executor());

  Error result("listener stopped");
  asio::co_spawn(s.ioc, AcceptLoop(s, engine), [&](std::exception_ptr e, Error err) {
    result = e ? Error("accept tcp " + s.address + ": listener failed") : std::move(err);
    if (s.drain.stopping) {
      asio::co_spawn(s.ioc, AwaitDrain(s), [&](std::exception_ptr) {
        for (auto* ctx : s.all) ctx->stop();
      });
      return;
    }
    for (auto* ctx : s.all) ctx->stop();
  });
  auto run = [](asio::io_context& ctx) {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        log::Error("http: %v", e.what());
      }
    }
  };
  std::vector<std::thread> workers;
  for (auto& ctx : s.extra) workers.emplace_back(run, std::ref(*ctx));
  run(s.ioc);
  for (auto& t : workers) t.join();
  return result;
}

void Listener::Shutdown(std::chrono::milliseconds grace) {
  State* s = state_.get();
  asio::post(s->ioc, [s, grace] {
    s->drain_until = std::chrono::steady_clock::now() + grace;
    s->drain.stopping = true;
    s->stopping = true;
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
  });
}

void Listener::Stop() {
  State* s = state_.get();
  asio::post(s->ioc, [s] {
    s->stopping = true;
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
  });
}

}  // namespace plexora::http
