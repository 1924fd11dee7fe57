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
#include <cstdio>
#include <cstring>

#include "reql/proto.h"
#include "reql/term.h"
#include "reql/wire.h"

namespace plexora::reql {

namespace {

// The server's handshake answers are short; anything longer is not one.
constexpr size_t kMaxHandshakeReply = 4096;

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

std::string TimeoutText(std::chrono::milliseconds d) {
  auto ms = d.count();
  std::string out = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char frac[16];  // ".%03d" of any int, though only 0 to 999 come
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + " s";
}

namespace {

// Waits for `events` on `fd` until `deadline`: 0 when ready (or the peer
// hung up or failed, which the next call reports), ETIMEDOUT, or errno.
int WaitFd(int fd, short events, Connection::Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Connection::Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (rc > 0) return 0;
    if (rc < 0 && errno != EINTR) return errno;
  }
}

// Connects the non-blocking socket `fd` to `addr` by `deadline`: 0 or errno.
int ConnectBy(int fd, const sockaddr* addr, socklen_t len, Connection::Clock::time_point deadline) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (int rc = WaitFd(fd, POLLOUT, deadline); rc != 0) return rc;
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return errno;
  return err;
}

}  // namespace

std::string Address::ToString() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<Address> ParseAddress(std::string_view text) {
  auto bad = [&] {
    return Error("database address \"" + std::string(text) + "\" is not host:port",
                 ErrorCode::kInvalid);
  };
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
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value == 0 || value > 65535) {
    return bad();
  }
  return Address{std::string(host), static_cast<uint16_t>(value)};
}

std::string HandshakeRequest(std::string_view auth_key) {
  std::string out;
  out.reserve(12 + auth_key.size());
  PutU32(out, static_cast<uint32_t>(Version::kV0_3));
  PutU32(out, static_cast<uint32_t>(auth_key.size()));
  out.append(auth_key);
  PutU32(out, static_cast<uint32_t>(Protocol::kJson));
  return out;
}

Result<void> CheckHandshakeReply(std::string_view reply) {
  if (reply == "SUCCESS") return Ok();
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.remove_suffix(1);
  if (reply.empty())
    return Error("the database server closed the handshake", ErrorCode::kUnavailable);
  return Error("handshake refused: " + std::string(reply), ErrorCode::kUnavailable);
}

std::string FrameHeaderProblem(const FrameHeader& h, int64_t token) {
  if (h.token != token) {
    return "database server answered token " + std::to_string(h.token) + " to query " +
           std::to_string(token);
  }
  if (h.length > kMaxResponseBytes) {
    return "database server response of " + std::to_string(h.length) + " bytes is too large";
  }
  return {};
}

bool SocketQuiet(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

void ReadAhead::Take(char*& out, size_t& n) {
  size_t buffered = std::min(n, end_ - begin_);
  if (buffered == 0) return;
  std::memcpy(out, buf_.get() + begin_, buffered);
  begin_ += buffered;
  out += buffered;
  n -= buffered;
}

std::pair<char*, size_t> ReadAhead::Space(char* out, size_t n) {
  if (n >= kChunk) return {out, n};
  if (!buf_) buf_ = std::make_unique<char[]>(kChunk);
  return {buf_.get(), kChunk};
}

void ReadAhead::Received(char*& out, size_t& n, size_t got) {
  size_t used = std::min(n, got);
  if (n < kChunk) {
    // Into the buffer (see Space), which was empty: the rest stays there.
    std::memcpy(out, buf_.get(), used);
    begin_ = used;
    end_ = got;
  }
  out += used;
  n -= used;
}

Result<std::unique_ptr<Connection>> Connection::Open(const Address& address,
                                                     std::string_view auth_key,
                                                     const Timeouts& timeouts) {
  const Deadline deadline = From(timeouts.connect);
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
      return Error("connect to " + where + ": no answer within " + TimeoutText(timeouts.connect),
                   ErrorCode::kUnavailable);
    }
    return Error("connect to " + where + ": " + ErrnoText(last_errno), ErrorCode::kUnavailable);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::unique_ptr<Connection> conn(new Connection(fd, timeouts.query));
  auto failed = [&](const Error& e) {
    return Error("handshake with " + where + ": " + e.message(), ErrorCode::kUnavailable);
  };
  if (auto w = conn->WriteAll(HandshakeRequest(auth_key), deadline); !w) return failed(w.error());
  std::string reply;
  for (;;) {
    char c;
    if (auto r = conn->ReadExactly(&c, 1, deadline); !r) {
      // A server that refuses may close right after its answer; report what
      // it said, if anything.
      if (!reply.empty() && Clock::now() < deadline.at) return CheckHandshakeReply(reply).error();
      return failed(r.error());
    }
    if (c == '\0') break;
    if (reply.size() >= kMaxHandshakeReply) {
      return Error("handshake with " + where + ": answer too long", ErrorCode::kUnavailable);
    }
    reply.push_back(c);
  }
  if (auto ok = CheckHandshakeReply(reply); !ok) return ok.error();
  return conn;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::Interrupt() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<Response> Connection::Start(std::string_view query, int64_t* token) {
  *token = next_token_++;
  return Exchange(*token, query);
}

Result<Response> Connection::Continue(int64_t token) { return Exchange(token, ContinueQuery()); }

Result<Response> Connection::Stop(int64_t token) { return Exchange(token, StopQuery()); }

bool Connection::Alive() const { return !broken_ && in_.empty() && SocketQuiet(fd_); }

Error Connection::Fail(std::string message) {
  broken_ = true;
  return Error(std::move(message), ErrorCode::kUnavailable);
}

Result<Response> Connection::Exchange(int64_t token, std::string_view payload) {
  if (broken_) return Error("connection to the database server is broken", ErrorCode::kUnavailable);
  const Deadline deadline = From(query_timeout_);
  if (auto w = WriteAll(EncodeFrame(token, payload), deadline); !w) return w.error();
  unsigned char header[kFrameHeaderBytes];
  if (auto r = ReadExactly(reinterpret_cast<char*>(header), sizeof header, deadline); !r)
    return r.error();
  FrameHeader h = DecodeFrameHeader(header);
  if (std::string problem = FrameHeaderProblem(h, token); !problem.empty()) return Fail(problem);
  std::string body(h.length, '\0');
  if (auto r = ReadExactly(body.data(), body.size(), deadline); !r) return r.error();
  auto response = ParseResponse(body);
  if (!response) return Fail(response.error().message());
  return response;
}

Result<void> Connection::WaitReady(short events, const Deadline& deadline, const char* doing) {
  int rc = WaitFd(fd_, events, deadline.at);
  if (rc == 0) return Ok();
  if (rc == ETIMEDOUT) {
    return Fail(std::string(doing) + " the database server: no answer within " +
                TimeoutText(deadline.timeout));
  }
  return Fail(std::string(doing) + " the database server: " + ErrnoText(rc));
}

Result<void> Connection::WriteAll(std::string_view bytes, const Deadline& deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a server that went away must give an error, not SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto r = WaitReady(POLLOUT, deadline, "write to"); !r) return r;
        continue;
      }
      return Fail("write to the database server: " + ErrnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<void> Connection::ReadExactly(char* out, size_t n, const Deadline& deadline) {
  in_.Take(out, n);
  while (n > 0) {
    auto [into, room] = in_.Space(out, n);
    ssize_t got = ::recv(fd_, into, room, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto r = WaitReady(POLLIN, deadline, "read from"); !r) return r;
        continue;
      }
      return Fail("read from the database server: " + ErrnoText(errno));
    }
    if (got == 0) return Fail("the database server closed the connection");
    in_.Received(out, n, static_cast<size_t>(got));
  }
  return Ok();
}

}  // namespace plexora::reql
