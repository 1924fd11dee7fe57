// Helpers for the tests of the HTTP framework: one request served by an
// Engine in memory, on an io_context of its own, and the capture of what a
// piece of code writes to standard output or standard error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "http/context.h"
#include "http/router.h"

namespace plexora::http::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline Request MakeRequest(http::verb method, std::string target, const Headers& headers = {},
                           std::string body = {}) {
  Request req(method, target, 11);
  for (auto& [k, v] : headers) req.insert(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

// Serves one request with `engine` and returns the context holding the reply.
inline std::unique_ptr<Context> ServeOnce(const Engine& engine, http::verb method,
                                          std::string target, const Headers& headers = {},
                                          std::string body = {}) {
  auto c = std::make_unique<Context>(
      MakeRequest(method, std::move(target), headers, std::move(body)), "127.0.0.1:40000");
  boost::asio::io_context io;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(io, engine.Serve(*c), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!finished) throw std::runtime_error("the request never finished");
  return c;
}

// Sends what is written to `fd` (STDOUT_FILENO or STDERR_FILENO) into a
// temporary file while it lives; Text() ends the capture and returns it.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    if (fd_ == STDOUT_FILENO) {
      log::Flush();
      std::fflush(stdout);
    } else {
      std::fflush(stderr);
    }
    char name[] = "/tmp/plexora-capture-XXXXXX";
    file_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~CaptureFd() {
    Restore();
    ::unlink(path_.c_str());
  }
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    if (fd_ == STDOUT_FILENO) {
      log::Flush();
      std::fflush(stdout);
    } else {
      std::fflush(stderr);
    }
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
};

inline std::string HeaderOf(Context& c, std::string_view name) {
  auto it = c.response().find(name);
  return it == c.response().end() ? std::string() : std::string(it->value());
}

inline size_t HeaderCount(Context& c, std::string_view name) {
  return static_cast<size_t>(
      std::distance(c.response().equal_range(name).first, c.response().equal_range(name).second));
}

}  // namespace plexora::http::testing
