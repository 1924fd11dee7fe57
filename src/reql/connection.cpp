#include "reql/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace plexora::reql {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Waits for `events` on `fd` until `deadline`: 0 when ready (or the peer
// hung up or failed, which the next call reports), ETIMEDOUT, or errno.
int WaitFd(int fd, short events, Connection::Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that a last fraction of a millisecond becomes a 1 ms poll and not an early
    // ETIMEDOUT.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Connection::Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    // The cap keeps the cast to int from overflowing. A poll that ends at the cap, or is
    // interrupted by a signal, goes round again with the time left worked out afresh, so neither
    // moves the deadline.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (rc > 0) return 0;
    if (rc < 0 && errno != EINTR) return errno;
  }
}

// Connects the non-blocking socket `fd` to `addr` by `deadline`: 0 or errno.
int ConnectBy(int fd, const sockaddr* addr, socklen_t len, Connection::Clock::time_point deadline) {
  if (::connect(fd, addr, len) == 0) return 0;
  // Both codes mean that the connect carries on in the background; its outcome is collected below.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (int rc = WaitFd(fd, POLLOUT, deadline); rc != 0) return rc;
  int err = 0;
  socklen_t err_len = sizeof err;
  // A writable socket only says that the attempt has ended. SO_ERROR tells how: 0 for connected,
  // or a code such as ECONNREFUSED.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return errno;
  return err;
}

}  // namespace

std::string Address::ToString() const {
  // A colon in the host means IPv6, and the brackets let ParseAddress read the text back: "::1"
  // with port 28015 gives "[::1]:28015".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<Address> ParseAddress(std::string_view text) {
  auto bad = [&] {
    return Error("database address \"" + std::string(text) + "\" is not host:port",
                 ErrorCode::kInvalid);
  };
  // The last colon splits off the port, so "[::1]:28015" gives "[::1]" and "28015". A bare "::1"
  // gives the host ":" and is refused below.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // a bare IPv6 address is ambiguous; it needs brackets
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is not a digit, so the check on `end` is what
  // refuses "80x". The host can be empty here even after brackets, as in "[]:80".
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value == 0 || value > 65535) {
    return bad();
  }
  return Address{std::string(host), static_cast<uint16_t>(value)};
}

bool SocketQuiet(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  // poll reports a hang-up or an error even though only POLLIN was asked for, so those count as
  // not quiet, and so does a failed poll.
  return rc == 0;
}

Result<std::unique_ptr<Connection>> Connection::Open(const Address& address,
                                                     std::string_view auth_key,
                                                     const Timeouts& timeouts) {
  const Deadline deadline = Deadline::After(timeouts.connect);
  std::string where = address.ToString();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(address.port);
  if (int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Error("resolve " + where + ": " + ::gai_strerror(rc), ErrorCode::kUnavailable);
  }
  int fd = -1;
  int last_errno = 0;
  // "localhost" may resolve to ::1 and 127.0.0.1; the server may listen on
  // either, so try each address in turn, all within the one deadline.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int rc = ConnectBy(fd, ai->ai_addr, ai->ai_addrlen, deadline.at);
    if (rc == 0) break;
    last_errno = rc;
    ::close(fd);
    fd = -1;
    if (rc == ETIMEDOUT) break;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    if (last_errno == ETIMEDOUT) {
      return Error("connect to " + where + ": " + deadline.Missed(), ErrorCode::kUnavailable);
    }
    return Error("connect to " + where + ": " + ErrnoText(last_errno), ErrorCode::kUnavailable);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::unique_ptr<Connection> conn(new Connection(fd, ClientWire(timeouts.query)));
  conn->wire_.Hello(auth_key);
  if (auto done = conn->Exchange(deadline); !done) {
    return conn->wire_.HandshakeFailed(where, done.error(), Clock::now() < deadline.at);
  }
  if (auto ok = conn->wire_.TakeHandshake(where); !ok) return ok.error();
  return conn;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::Interrupt() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<Response> Connection::Start(std::string_view query, int64_t* token) {
  return Ask(wire_.Start(query, token));
}

Result<Response> Connection::Continue(int64_t token) { return Ask(wire_.Continue(token)); }

Result<Response> Connection::Stop(int64_t token) { return Ask(wire_.Stop(token)); }

bool Connection::Alive() const { return !wire_.broken() && wire_.quiet() && SocketQuiet(fd_); }

Result<Response> Connection::Ask(const Deadline& deadline) {
  if (auto usable = wire_.Usable(); !usable) return usable.error();
  if (auto done = Exchange(deadline); !done) return done.error();
  return wire_.TakeResponse();
}

Result<void> Connection::WaitReady(short events, const Deadline& deadline, const char* doing) {
  int rc = WaitFd(fd_, events, deadline.at);
  if (rc == 0) return Ok();
  if (rc == ETIMEDOUT) {
    return wire_.Fail(std::string(doing) + " the database server: " + deadline.Missed());
  }
  return wire_.Fail(std::string(doing) + " the database server: " + ErrnoText(rc));
}

Result<void> Connection::Exchange(const Deadline& deadline) {
  std::string_view bytes = wire_.outgoing();
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a server that went away must give an error, not SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto r = WaitReady(POLLOUT, deadline, "write to"); !r) return r;
        continue;
      }
      return wire_.Fail("write to the database server: " + ErrnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  wire_.Sent();
  while (!wire_.complete()) {
    auto [into, room] = wire_.Space();
    ssize_t got = ::recv(fd_, into, room, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto r = WaitReady(POLLIN, deadline, "read from"); !r) return r;
        continue;
      }
      return wire_.Fail("read from the database server: " + ErrnoText(errno));
    }
    if (got == 0) return wire_.Fail("the database server closed the connection");
    wire_.Received(static_cast<size_t>(got));
  }
  return Ok();
}

}  // namespace plexora::reql
