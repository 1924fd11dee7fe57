#include "reql/async_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace plexora::reql {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// The socket and its deadline, shared with the timer's handler so that the
// handler can tell that the connection has gone.
struct AsyncConnection::Io {
  explicit Io(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}

  // Sets the time by which the work now starting must be done.
  void Arm(const Deadline& d) {
    deadline = d;
    busy = true;
    timed_out = false;
    // A wait already set for this deadline or an earlier one serves; one
    // set for a later time (a longer connect timeout) must come forward.
    if (!armed || deadline.at < armed_until) Wait();
  }
  void Disarm() { busy = false; }

  void Wait() {
    armed = true;
    armed_until = deadline.at;
    const uint64_t mine = ++generation;  // a wait replaced here finds itself stale
    timer.expires_at(deadline.at);
    timer.async_wait([weak = std::weak_ptr<Io>(self), mine](const error_code& ec) {
      std::shared_ptr<Io> io = weak.lock();
      if (io == nullptr || io->generation != mine) return;
      io->armed = false;
      if (ec || !io->busy) return;  // cancelled, or nothing under way
      if (Clock::now() < io->deadline.at) {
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
  Deadline deadline;  // of the work under way
  Clock::time_point armed_until{};
  uint64_t generation = 0;
  bool busy = false;
  bool armed = false;
  bool timed_out = false;
  // Weak, as a shared pointer to itself would keep the Io alive forever. It must be filled before
  // the first Arm, or the handler's lock yields null and the deadline never fires.
  std::weak_ptr<Io> self;
};

AsyncConnection::AsyncConnection(std::shared_ptr<Io> io, ClientWire wire)
    : io_(std::move(io)), wire_(std::move(wire)) {}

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
  const Deadline deadline = Deadline::After(timeouts.connect);
  io->Arm(deadline);
  std::unique_ptr<AsyncConnection> conn(new AsyncConnection(io, ClientWire(timeouts.query)));
  auto failed = [&](const std::string& doing, const error_code& ec) {
    std::string why = io->timed_out ? deadline.Missed() : ec.message();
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

  conn->wire_.Hello(*auth_key);
  // (Each awaitable named before its co_await: see base/coroutines.h.)
  auto greeting = conn->Exchange();
  if (auto done = co_await std::move(greeting); !done) {
    co_return conn->wire_.HandshakeFailed(where, done.error(), !io->timed_out);
  }
  if (auto ok = conn->wire_.TakeHandshake(where); !ok) co_return ok.error();
  io->Disarm();
  co_return conn;
}

asio::awaitable<Result<Response>> AsyncConnection::Start(std::string_view query, int64_t* token) {
  return Ask(wire_.Start(query, token));
}

asio::awaitable<Result<Response>> AsyncConnection::Continue(int64_t token) {
  return Ask(wire_.Continue(token));
}

asio::awaitable<Result<Response>> AsyncConnection::Stop(int64_t token) {
  return Ask(wire_.Stop(token));
}

asio::any_io_executor AsyncConnection::executor() const { return io_->socket.get_executor(); }

bool AsyncConnection::Alive() const {
  return !wire_.broken() && io_->socket.is_open() && wire_.quiet() &&
         SocketQuiet(io_->socket.native_handle());
}

Error AsyncConnection::Fail(std::string message) {
  io_->Disarm();
  return wire_.Fail(std::move(message));
}

asio::awaitable<Result<Response>> AsyncConnection::Ask(Deadline deadline) {
  if (auto usable = wire_.Usable(); !usable) co_return usable.error();
  io_->Arm(deadline);
  auto exchanging = Exchange();
  if (auto done = co_await std::move(exchanging); !done) co_return done.error();
  io_->Disarm();
  co_return wire_.TakeResponse();
}

asio::awaitable<Result<void>> AsyncConnection::Exchange() {
  error_code ec;
  const std::string_view bytes = wire_.outgoing();
  auto writing = asio::async_write(io_->socket, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(writing);
  if (ec) {
    co_return Fail("write to the database server: " +
                   (io_->timed_out ? io_->deadline.Missed() : ec.message()));
  }
  wire_.Sent();
  while (!wire_.complete()) {
    auto [into, room] = wire_.Space();
    auto reading = io_->socket.async_read_some(asio::buffer(into, room),
                                               asio::redirect_error(asio::use_awaitable, ec));
    size_t got = co_await std::move(reading);
    if (ec == asio::error::eof) co_return Fail("the database server closed the connection");
    if (ec) {
      co_return Fail("read from the database server: " +
                     (io_->timed_out ? io_->deadline.Missed() : ec.message()));
    }
    wire_.Received(got);
  }
  co_return Ok();
}

}  // namespace plexora::reql
