// A bare-bones client of the RethinkDB wire protocol for tests: a blocking
// socket, the legacy handshakes, and frames out and in. Reads give up after
// a few seconds so that a server that hangs fails the test instead of
// hanging it.
//
// Thread safety: one client per thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "reql/wire.h"

namespace plexora::docserver::testing {

class WireClient {
 public:
  explicit WireClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~WireClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Exactly n bytes, or nullopt on close or time-out.
  std::optional<std::string> Read(size_t n, int timeout_ms = 10000) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return std::nullopt;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  // Bytes up to and including a NUL.
  std::optional<std::string> ReadUntilNul() {
    std::string out;
    for (;;) {
      auto c = Read(1);
      if (!c) return std::nullopt;
      out += *c;
      if ((*c)[0] == '\0') return out;
    }
  }

  // True when the server has closed its side (nothing more arrives).
  bool Closed(int timeout_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

  // The legacy handshake with JSON; true on "SUCCESS".
  bool Handshake(uint32_t version = 0x400c2d20, const std::string& key = "") {
    std::string hello;
    reql::PutU32(hello, version);
    reql::PutU32(hello, static_cast<uint32_t>(key.size()));
    hello += key;
    reql::PutU32(hello, 0x7e6970c7);
    if (!Send(hello)) return false;
    auto reply = ReadUntilNul();
    return reply && *reply == std::string("SUCCESS\0", 8);
  }

  bool SendQuery(int64_t token, const std::string& json) {
    return Send(reql::EncodeFrame(token, json));
  }

  struct Response {
    int64_t token = 0;
    std::string json;
  };
  std::optional<Response> ReadResponse(int timeout_ms = 10000) {
    auto header = Read(reql::kFrameHeaderBytes, timeout_ms);
    if (!header) return std::nullopt;
    auto h = reql::DecodeFrameHeader(reinterpret_cast<const unsigned char*>(header->data()));
    auto body = Read(h.length, timeout_ms);
    if (!body) return std::nullopt;
    return Response{h.token, *body};
  }

  // Sends one query and reads its response (which must carry its token).
  std::string Query(int64_t token, const std::string& json) {
    if (!SendQuery(token, json)) return "<send failed>";
    auto r = ReadResponse();
    if (!r) return "<no response>";
    if (r->token != token) return "<wrong token " + std::to_string(r->token) + ">";
    return r->json;
  }

 private:
  int fd_ = -1;
};

}  // namespace plexora::docserver::testing
