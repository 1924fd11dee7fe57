#include "reql/async_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "reql/proto.h"
#include "reql/term.h"
#include "reql/wire.h"

namespace plexora::reql {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kMaxHandshakeReply = 4096;

}  // namespace

// The socket and its deadline, shared with the timer's handler so that the
// handler can tell that the connection has gone.
struct AsyncConnection::Io {
  explicit Io(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}

  // Sets the time by which the work now starting must be done.
  void Arm(std::chrono::milliseconds timeout) {
    deadline = Clock::now() + timeout;
    budget = timeout;
    busy = true;
    timed_out = false;
    // A wait already set for this deadline or an earlier one serves; one
    // set for a later time (a longer connect timeout) must come forward.
    if (!armed || deadline < armed_until) Wait();
  }
  void Disarm() { busy = false; }

  void Wait() {
    armed = true;
    armed_until = deadline;
    const uint64_t mine = ++generation;  // a wait replaced here finds itself stale
    timer.expires_at(deadline);
    timer.async_wait([weak = std::weak_ptr<Io>(self), mine](const error_code& ec) {
      std::shared_ptr<Io> io = weak.lock();
      if (io == nullptr || io->generation != mine) return;
      io->armed = false;
      if (ec || !io->busy) return;  // cancelled, or nothing under way
      if (Clock::now() < io->deadline) {
        io->Wait();  // a later exchange moved the deadline on
        return;
      }
      io->timed_out = true;
      error_code ignored;
      io->socket.cancel(ignored);
    });
  }

  tcp::socket socket;
  asio::steady_timer timer;
  Clock::time_point deadline{};
  Clock::time_point armed_until{};
  uint64_t generation = 0;
  std::chrono::milliseconds budget{0};
  bool busy = false;
  bool armed = false;
  bool timed_out = false;
  std::weak_ptr<Io> self;
};

AsyncConnection::AsyncConnection(std::shared_ptr<Io> io, std::chrono::milliseconds query_timeout)
    : io_(std::move(io)), query_timeout_(query_timeout) {}

AsyncConnection::~AsyncConnection() {
  error_code ignored;
  io_->timer.cancel();
  io_->socket.close(ignored);
}

asio::awaitable<Result<std::unique_ptr<AsyncConnection>>> AsyncConnection::Open(
    const Address* address, const std::string* auth_key, Timeouts timeouts) {
  const std::string where = address->ToString();
  auto ex = co_await asio::this_coro::executor;
  auto io = std::make_shared<Io>(ex);
  io->self = io;
  io->Arm(timeouts.connect);
  std::unique_ptr<AsyncConnection> conn(new AsyncConnection(io, timeouts.query));
  auto failed = [&](const std::string& doing, const error_code& ec) {
    std::string why =
        io->timed_out ? "no answer within " + TimeoutText(timeouts.connect) : ec.message();
    return Error(doing + where + ": " + why, ErrorCode::kUnavailable);
  };

  // A numeric address needs no resolver (whose answers come from a thread
  // of its own).
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  asio::ip::address numeric = asio::ip::make_address(address->host, ec);
  if (!ec) {
    endpoints.emplace_back(numeric, address->port);
  } else {
    tcp::resolver resolver(ex);
    auto resolving = resolver.async_resolve(address->host, std::to_string(address->port),
                                            asio::redirect_error(asio::use_awaitable, ec));
    auto found = co_await std::move(resolving);
    if (ec) co_return failed("resolve ", ec);
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  // "localhost" may stand for ::1 and 127.0.0.1; any one that answers will
  // do, all within the one deadline.
  auto connecting =
      asio::async_connect(io->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(connecting);
  if (ec) co_return failed("connect to ", ec);
  io->socket.set_option(tcp::no_delay(true), ec);

  const std::string hello = HandshakeRequest(*auth_key);
  // (Each awaitable named before its co_await: see base/coroutines.h.)
  auto greeting = conn->WriteAll(hello);
  if (auto w = co_await std::move(greeting); !w) {
    co_return Error("handshake with " + where + ": " + w.error().message(),
                    ErrorCode::kUnavailable);
  }
  std::string reply;
  for (;;) {
    char c;
    auto reading = conn->ReadExactly(&c, 1);
    auto r = co_await std::move(reading);
    if (!r) {
      if (!reply.empty() && !io->timed_out) co_return CheckHandshakeReply(reply).error();
      co_return Error("handshake with " + where + ": " + r.error().message(),
                      ErrorCode::kUnavailable);
    }
    if (c == '\0') break;
    if (reply.size() >= kMaxHandshakeReply) {
      co_return Error("handshake with " + where + ": answer too long", ErrorCode::kUnavailable);
    }
    reply.push_back(c);
  }
  if (auto ok = CheckHandshakeReply(reply); !ok) co_return ok.error();
  io->Disarm();
  co_return conn;
}

asio::awaitable<Result<Response>> AsyncConnection::Start(std::string_view query, int64_t* token) {
  *token = next_token_++;
  return Exchange(*token, query);
}

asio::awaitable<Result<Response>> AsyncConnection::Continue(int64_t token) {
  static const std::string kContinue = ContinueQuery();
  return Exchange(token, kContinue);
}

asio::awaitable<Result<Response>> AsyncConnection::Stop(int64_t token) {
  static const std::string kStop = StopQuery();
  return Exchange(token, kStop);
}

asio::any_io_executor AsyncConnection::executor() const { return io_->socket.get_executor(); }

bool AsyncConnection::Alive() const {
  return !broken_ && io_->socket.is_open() && in_.empty() &&
         SocketQuiet(io_->socket.native_handle());
}

Error AsyncConnection::Fail(std::string message) {
  broken_ = true;
  io_->Disarm();
  return Error(std::move(message), ErrorCode::kUnavailable);
}

asio::awaitable<Result<Response>> AsyncConnection::Exchange(int64_t token,
                                                            std::string_view payload) {
  if (broken_) {
    co_return Error("connection to the database server is broken", ErrorCode::kUnavailable);
  }
  io_->Arm(query_timeout_);
  const std::string frame = EncodeFrame(token, payload);
  auto sending = WriteAll(frame);
  if (auto w = co_await std::move(sending); !w) co_return w.error();
  unsigned char header[kFrameHeaderBytes];
  auto heading = ReadExactly(reinterpret_cast<char*>(header), sizeof header);
  if (auto r = co_await std::move(heading); !r) {
    co_return r.error();
  }
  FrameHeader h = DecodeFrameHeader(header);
  if (std::string problem = FrameHeaderProblem(h, token); !problem.empty()) {
    co_return Fail(problem);
  }
  std::string body(h.length, '\0');
  auto reading = ReadExactly(body.data(), body.size());
  if (auto r = co_await std::move(reading); !r) co_return r.error();
  io_->Disarm();
  auto response = ParseResponse(body);
  if (!response) co_return Fail(response.error().message());
  co_return response;
}

asio::awaitable<Result<void>> AsyncConnection::WriteAll(std::string_view bytes) {
  error_code ec;
  auto writing = asio::async_write(io_->socket, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(writing);
  if (ec) {
    co_return Fail(
        "write to the database server: " +
        (io_->timed_out ? "no answer within " + TimeoutText(io_->budget) : ec.message()));
  }
  co_return Ok();
}

asio::awaitable<Result<void>> AsyncConnection::ReadExactly(char* out, size_t n) {
  in_.Take(out, n);
  while (n > 0) {
    auto [into, room] = in_.Space(out, n);
    error_code ec;
    auto reading = io_->socket.async_read_some(asio::buffer(into, room),
                                               asio::redirect_error(asio::use_awaitable, ec));
    size_t got = co_await std::move(reading);
    if (ec == asio::error::eof) co_return Fail("the database server closed the connection");
    if (ec) {
      co_return Fail(
          "read from the database server: " +
          (io_->timed_out ? "no answer within " + TimeoutText(io_->budget) : ec.message()));
    }
    in_.Received(out, n, got);
  }
  co_return Ok();
}

}  // namespace plexora::reql
