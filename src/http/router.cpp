#include "http/router.h"

#include <deque>
#include <map>
#include <span>

#include "base/log.h"
#include "http/path_repair.h"

namespace plexora::http {

namespace {

struct Route {
  RoutePattern pattern;
  std::vector<Handler> steps;
  std::vector<const Handler*> chain;  // the middleware, then `steps`
};

boost::asio::awaitable<void> ReadBodyStep(Context& c) { co_await c.ReadBody(); }

boost::asio::awaitable<void> WriteNotFound(Context& c) {
  if (!c.written()) c.Data(404, "text/plain", "404 page not found");
  co_return;
}

}  // namespace

struct Engine::Impl {
  // A deque keeps the steps where they are as more are added: chains hold
  // pointers to them.
  std::deque<Handler> middleware;
  std::map<http::verb, std::vector<std::unique_ptr<Route>>> routes;
  std::map<http::verb, std::vector<const RoutePattern*>> patterns;
  Handler not_found = WriteNotFound;
  Handler read_body = ReadBodyStep;
  std::vector<const Handler*> not_found_chain{&not_found};
};

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::~Engine() = default;

void Engine::Use(Handler step) {
  impl_->middleware.push_back(std::move(step));
  impl_->not_found_chain.clear();
  for (const Handler& h : impl_->middleware) impl_->not_found_chain.push_back(&h);
  impl_->not_found_chain.push_back(&impl_->not_found);
}

void Engine::Handle(http::verb method, const std::string& pattern, std::vector<Handler> steps) {
  const bool takes_body =
      method == http::verb::post || method == http::verb::put || method == http::verb::patch;
  Handle(method, pattern, std::move(steps), takes_body);
}

void Engine::Handle(http::verb method, const std::string& pattern, std::vector<Handler> steps,
                    bool takes_body) {
  auto parsed = RoutePattern::Parse(pattern);
  if (!parsed) {
    log::Error("route %v %v not registered: %v", boost::beast::http::to_string(method), pattern,
               parsed.error().message());
    return;
  }
  auto& list = impl_->routes[method];
  for (const auto& r : list) {
    if (r->pattern.text() == pattern) {
      log::Error("route %v %v registered twice; the first one stays",
                 boost::beast::http::to_string(method), pattern);
      return;
    }
  }
  auto route = std::make_unique<Route>(Route{std::move(*parsed), std::move(steps), {}});
  // Like the middleware of the engine, the chain is fixed when the route is
  // added: steps added later apply to later routes and the not-found chain.
  for (const Handler& h : impl_->middleware) route->chain.push_back(&h);
  for (size_t i = 0; i < route->steps.size(); ++i) {
    if (takes_body && i + 1 == route->steps.size()) route->chain.push_back(&impl_->read_body);
    route->chain.push_back(&route->steps[i]);
  }
  impl_->patterns[method].push_back(&route->pattern);
  list.push_back(std::move(route));
}

boost::asio::awaitable<void> Engine::Serve(Context& c) const {
  // Routes match the decoded path, so "/api/dashboards/a%20b" carries the id
  // "a b". A malformed escape is not a path at all.
  std::optional<std::string> path = DecodePath(c.path());
  if (!path) {
    c.Data(400, "text/plain; charset=utf-8", "400 Bad Request");
    co_return;
  }

  // HEAD is answered by its own route where there is one, else by the GET
  // route, whose reply the connection sends without its body.
  const http::verb asked[2] = {c.method(), http::verb::get};
  const std::span<const http::verb> methods(asked, c.method() == http::verb::head ? 2 : 1);
  for (http::verb method : methods) {
    auto routes = impl_->routes.find(method);
    if (routes == impl_->routes.end()) continue;
    RouteParams params;
    for (const auto& route : routes->second) {
      if (!route->pattern.Match(*path, &params)) continue;
      for (auto& [name, value] : params) c.SetParam(std::move(name), std::move(value));
      c.SetChain(route->chain);
      c.SetRoute(route->pattern.text());
      co_await c.Next();
      co_return;
    }
  }

  for (http::verb method : methods) {
    if (c.method() == http::verb::connect || *path == "/") break;
    auto patterns = impl_->patterns.find(method);
    if (patterns == impl_->patterns.end()) continue;
    if (auto fixed = FindRepair(*path, patterns->second)) {
      std::string location = EscapePath(*fixed);
      // Never a network-path reference ("//host/..."), whatever came in.
      while (location.size() > 1 && location[0] == '/' && location[1] == '/') location.erase(0, 1);
      if (!c.query().empty()) {
        location += '?';
        location += c.query();
      }
      c.Redirect(c.method() == http::verb::get ? 301 : 307, location);
      co_return;
    }
  }

  c.SetChain(impl_->not_found_chain);
  co_await c.Next();
  if (!c.written() && (c.status() == 0 || c.status() == 404)) co_await WriteNotFound(c);
}

}  // namespace plexora::http
