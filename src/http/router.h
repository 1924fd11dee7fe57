// The engine of the web front end: a router per method with named segments
// (":id"), final catch-alls ("*filepath"), the trailing-slash and fixed-path
// repairs, and the middleware chain that every route and the not-found
// handling run first.
//
//   request -> [repairs: 301/307, no middleware]
//           -> recovery -> access log -> cache header -> (guard) -> handler
//
// Thread safety: routes are added before serving starts; afterwards the
// engine is only read, from any number of connection tasks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "http/context.h"

namespace plexora::http {

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Adds a step that runs, in the order added, before the steps of every
  // route and of the not-found handling.
  void Use(Handler step);

  // Registers `steps` (for example the guard, then the handler) for
  // `method` and `pattern`. A route that takes a body has it read just
  // before its last step (the handler), so the steps before it (the guard)
  // decide first; the body of a request whose chain ends earlier, or of a
  // route that takes none, is never held. By default POST, PUT and PATCH
  // routes take a body.
  void Handle(http::verb method, const std::string& pattern, std::vector<Handler> steps);
  void Handle(http::verb method, const std::string& pattern, std::vector<Handler> steps,
              bool takes_body);
  void GET(const std::string& pattern, std::vector<Handler> steps) {
    Handle(http::verb::get, pattern, std::move(steps));
  }
  void HEAD(const std::string& pattern, std::vector<Handler> steps) {
    Handle(http::verb::head, pattern, std::move(steps));
  }
  void POST(const std::string& pattern, std::vector<Handler> steps) {
    Handle(http::verb::post, pattern, std::move(steps));
  }

  // Routes one request: a repair redirect, a route's chain, or the
  // not-found chain. The reply is left in `c`.
  boost::asio::awaitable<void> Serve(Context& c) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plexora::http
