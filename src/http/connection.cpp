#include "http/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/context.h"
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
constexpr size_t kFileChunk = 256 * 1024;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Closer {
  int fd = -1;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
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

asio::awaitable<void> WritePlain(beast::tcp_stream& stream, unsigned status, std::string_view text,
                                 unsigned version) {
  bhttp::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::date, CachedDate());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::string(text);
  res.prepare_payload();
  stream.expires_after(kWriteTimeout);
  co_await bhttp::async_write(stream, res, kTuple);
}

// After refusing a request whose body is still arriving: stop sending and
// read (and drop) what the peer still sends for a moment, so the refusal is
// not lost to a reset when the socket closes with unread input.
asio::awaitable<void> LingeringClose(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> sink(64 * 1024);
  size_t dropped = 0;
  while (!ec && dropped < 4 * kBodyLimit) {
    stream.expires_after(1s);
    size_t n = 0;
    std::tie(ec, n) = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    dropped += n;
  }
}

// Writes the reply the chain left in `c`. False when the connection must
// close (a failed write, or a file that could not be sent as announced).
asio::awaitable<bool> WriteReply(beast::tcp_stream& stream, Context& c, bool head,
                                 bool keep_alive) {
  Response& res = c.response();
  res.keep_alive(keep_alive);
  res.set(http::field::date, CachedDate());
  const unsigned status = res.result_int();
  const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;

  if (bodiless) {
    res.body().clear();
    res.erase(http::field::content_length);
    res.erase(http::field::transfer_encoding);
    bhttp::response_serializer<http::string_body> sr{res};
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kTuple);
    co_return !ec;
  }

  const FileSlice* slice = c.file() ? FileSliceOf(c) : nullptr;
  if (slice != nullptr) {
    Closer file;
    file.fd = ::open(c.file()->c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) co_return false;  // gone since the reply was planned
    res.body().clear();
    res.content_length(slice->length);
    bhttp::response_serializer<http::string_body> sr{res};
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kTuple);
    if (ec) co_return false;
    if (head) co_return true;
    std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(slice->length, kFileChunk)));
    uint64_t sent = 0;
    while (sent < slice->length) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(slice->length - sent, buf.size()));
      ssize_t got = ::pread(file.fd, buf.data(), want, static_cast<off_t>(slice->offset + sent));
      if (got < 0 && errno == EINTR) continue;
      // A file that shrank cannot make up the announced length.
      if (got <= 0) co_return false;
      stream.expires_after(kWriteTimeout);
      auto [wec, wn] = co_await asio::async_write(
          stream, asio::buffer(buf.data(), static_cast<size_t>(got)), kTuple);
      if (wec) co_return false;
      sent += static_cast<uint64_t>(got);
    }
    co_return true;
  }

  if (head) {
    res.content_length(res.body().size());
    bhttp::response_serializer<http::string_body> sr{res};
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kTuple);
    co_return !ec;
  }
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
  co_return !ec;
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

asio::awaitable<void> Session(tcp::socket socket, const Engine& engine, Drain* drain) {
  boost::system::error_code ignored;
  std::string peer;
  if (auto ep = socket.remote_endpoint(ignored); !ignored) peer = EndpointText(ep);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      bhttp::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      parser.header_limit(kHeaderLimit);

      stream.expires_after(kIdleTimeout);
      auto deadline = std::chrono::steady_clock::now() + kIdleTimeout;
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
      if (!ec && !parser.is_done()) {
        const auto& h = parser.get();
        if (auto expect = h.find(http::field::expect);
            expect != h.end() && beast::iequals(expect->value(), "100-continue")) {
          bhttp::response<bhttp::empty_body> cont{http::status::continue_, h.version()};
          stream.expires_after(kWriteTimeout);
          auto [cec, cn] = co_await bhttp::async_write(stream, cont, kTuple);
          if (cec) break;
        }
        stream.expires_after(kBodyTimeout);
        deadline = std::chrono::steady_clock::now() + kBodyTimeout;
        std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      }
      if (ec) {
        unsigned version = parser.is_header_done() ? parser.get().version() : 11;
        bool refused = true;
        if (ec == bhttp::error::body_limit) {
          co_await WritePlain(stream, 413, "413 Request Entity Too Large", version);
        } else if (ec == bhttp::error::header_limit) {
          co_await WritePlain(stream, 431, "431 Request Header Fields Too Large", version);
        } else if (ec.category() ==
                       bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await WritePlain(stream, 400, "400 Bad Request", version);
        } else {
          refused = false;
        }
        if (refused) co_await LingeringClose(stream);
        // Anything else (the peer left, a time-out) just ends the connection.
        break;
      }

      Request request = parser.release();
      Drain::InProgress in_progress(drain);
      bool keep_alive = request.keep_alive();
      const bool head = request.method() == http::verb::head;
      Context c(std::move(request), peer);
      if (!DecodePath(c.path())) {
        // Not a URL at all: refused before routing, like any malformed request.
        co_await WritePlain(stream, 400, "400 Bad Request", c.request().version());
        break;
      }
      bool failed = false;
      metrics::Held in_flight(metrics::Http().in_flight);
      const auto started = std::chrono::steady_clock::now();
      try {
        co_await engine.Serve(c);
      } catch (const std::exception& e) {
        // Only a fault before the recovery step can get here.
        log::Error("http: request failed outside the chain: %v", e.what());
        failed = true;
      }
      metrics::Http().Served(c.route(), failed ? 500 : c.response().result_int(),
                             std::chrono::steady_clock::now() - started);
      in_flight.End();
      if (failed) {
        co_await WritePlain(stream, 500, "", c.request().version());
        break;
      }
      // The reply's write shares the request's deadline while enough of it
      // is left (re-arming costs timer updates on every request).
      if (std::chrono::steady_clock::now() + kWriteTimeout / 2 > deadline) {
        stream.expires_after(kWriteTimeout);
      }
      if (drain->stopping.load()) keep_alive = false;
      if (!co_await WriteReply(stream, c, head, keep_alive)) break;
      if (!keep_alive) break;
    }
  } catch (const std::exception& e) {
    log::Error("http: connection from %v ended: %v", peer, e.what());
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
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
    asio::co_spawn(ex, Session(std::move(socket), engine, &s.drain), asio::detached);
  }
}

}  // namespace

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

Result<std::unique_ptr<Listener>> Listener::Open(std::string_view port) {
  auto number = ResolvePort(port);
  if (!number) return number.error();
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
