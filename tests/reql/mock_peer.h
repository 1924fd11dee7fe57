// A scripted RethinkDB peer on a free loopback port, for driver tests that
// need a socket but not a database: it reads the V0_3 handshake, answers it
// with a given reply, then answers each query frame through a handler.
// Every connection gets a thread of its own.
//
// Thread safety: the accessors may be called from the test thread while the
// peer serves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reql/wire.h"

namespace plexora::reql::testing {

class MockPeer {
 public:
  // The response JSON to send for `query` under `token`, or nullopt to close
  // the connection instead of answering. `earlier` holds the queries that
  // came before on the same connection.
  using Handler = std::function<std::optional<std::string>(
      int64_t token, const std::string& query, const std::vector<std::string>& earlier)>;

  explicit MockPeer(Handler handler, std::string handshake_reply = std::string("SUCCESS\0", 8))
      : handler_(std::move(handler)), handshake_reply_(std::move(handshake_reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~MockPeer() {
    stopping_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    CloseAll();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  uint16_t port() const { return port_; }

  int accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  std::vector<std::string> handshakes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return handshakes_;
  }
  std::vector<std::string> queries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
  }

  // Waits until `n` connections have ended (either side closing).
  bool WaitForEnded(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return ended_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_ >= n; });
  }

  // Closes every open connection from the server's side.
  void CloseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      ++accepted_;
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  static bool ReadExactly(int fd, char* out, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  static void WriteAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void Serve(int fd) {
    ServeHandshakeAndQueries(fd);
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
    ++ended_;
    ended_cv_.notify_all();
  }

  void ServeHandshakeAndQueries(int fd) {
    char word[4];
    if (!ReadExactly(fd, word, 4)) return;
    std::string hs(word, 4);
    if (!ReadExactly(fd, word, 4)) return;
    hs.append(word, 4);
    uint32_t key_len = GetU32(reinterpret_cast<unsigned char*>(word));
    if (key_len > 4096) return;
    std::string key(key_len, '\0');
    if (!ReadExactly(fd, key.data(), key_len)) return;
    hs += key;
    if (!ReadExactly(fd, word, 4)) return;
    hs.append(word, 4);
    {
      std::lock_guard<std::mutex> lock(mu_);
      handshakes_.push_back(hs);
    }
    WriteAll(fd, handshake_reply_);
    if (handshake_reply_ != std::string("SUCCESS\0", 8)) return;
    std::vector<std::string> earlier;
    for (;;) {
      unsigned char header[kFrameHeaderBytes];
      if (!ReadExactly(fd, reinterpret_cast<char*>(header), sizeof header)) return;
      FrameHeader h = DecodeFrameHeader(header);
      std::string query(h.length, '\0');
      if (!ReadExactly(fd, query.data(), query.size())) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        queries_.push_back(query);
      }
      std::optional<std::string> answer = handler_(h.token, query, earlier);
      earlier.push_back(query);
      if (!answer) return;
      WriteAll(fd, EncodeFrame(h.token, *answer));
    }
  }

  Handler handler_;
  std::string handshake_reply_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::vector<std::string> handshakes_;
  std::vector<std::string> queries_;
  int accepted_ = 0;
  int ended_ = 0;
};

// A loopback port that accepts TCP connections (the kernel completes them
// into the listen backlog) and never reads or answers: a server that hangs.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace plexora::reql::testing
