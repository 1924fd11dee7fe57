// HttpServer: the web front end. ListenAndServe builds the pipeline (engine,
// middleware, static mounts, page set, the route groups of routeHandlers in
// their order, then "/" and "/dashboard/*_") and serves HTTP on ":" + port.
//
// Names: `routeHandlers`, `routeHandlerRegisterFn` and the handlers
// `getDashboard`, `postDashboard`, `loginPost`, `logoutPost`,
// `registerUserPost` and `renderToPng`: they are fixed from outside (callers,
// stored fields, messages) and keep their spelling; everything else here
// follows Google style.
//
// Thread safety: every field is set before the listener opens and only read
// afterwards, so request tasks share them without locks.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/connection.h"
#include "http/context.h"
#include "http/router.h"

namespace plexora::components {
class PhantomRenderer;
}
namespace plexora::stores {
class Store;
}
namespace plexora::sharing {
struct Services;
}
namespace plexora::datasources {
class Proxy;
}

namespace plexora::api {

// The engine's vocabulary, which every handler speaks.
using http::Context;
using http::Engine;
using http::Handler;

class HttpServer {
 public:
  HttpServer(std::string port, std::shared_ptr<stores::Store> store,
             std::shared_ptr<components::PhantomRenderer> renderer);
  ~HttpServer();

  // Builds the pipeline and serves. Returns only when the listener fails,
  // with the listener's error, or after Shutdown.
  Error ListenAndServe();

  // Stops accepting and lets the requests in progress finish for up to
  // `grace`; ListenAndServe then returns. Called before the listener is
  // open, it makes ListenAndServe return at once. May be called from any
  // thread.
  void Shutdown(std::chrono::milliseconds grace);

  // The engine, once ListenAndServe (or BuildPipeline) has made it.
  Engine& router() { return *router_; }

  // Makes the engine with its middleware, mounts, pages and routes without
  // listening. ListenAndServe calls it first; tests call it directly.
  void BuildPipeline();

  // ---- Handlers. Each route group's file registers its own.
  boost::asio::awaitable<void> index(Context& c);
  boost::asio::awaitable<void> getDashboard(Context& c);
  boost::asio::awaitable<void> search(Context& c);
  boost::asio::awaitable<void> postDashboard(Context& c);
  boost::asio::awaitable<void> deleteDashboard(Context& c);
  // GET /api/renamed/:id: the slug now of the dashboard that had :id before.
  boost::asio::awaitable<void> renamedDashboard(Context& c);
  boost::asio::awaitable<void> registerUserPost(Context& c);
  boost::asio::awaitable<void> loginPost(Context& c);
  boost::asio::awaitable<void> logoutPost(Context& c);
  boost::asio::awaitable<void> logoutEverywherePost(Context& c);
  boost::asio::awaitable<void> renderToPng(Context& c);
  // handlers/sharing.cpp
  boost::asio::awaitable<void> dashboardHistory(Context& c);
  boost::asio::awaitable<void> dashboardVersion(Context& c);
  boost::asio::awaitable<void> liveDashboards(Context& c);
  boost::asio::awaitable<void> createShare(Context& c);
  boost::asio::awaitable<void> listShares(Context& c);
  boost::asio::awaitable<void> revokeShare(Context& c);
  boost::asio::awaitable<void> sharePage(Context& c);
  boost::asio::awaitable<void> sharedDashboard(Context& c);
  boost::asio::awaitable<void> sharedLive(Context& c);
  boost::asio::awaitable<void> sharedQuery(Context& c);
  boost::asio::awaitable<void> sharedRender(Context& c);
  boost::asio::awaitable<void> sharedVariableValues(Context& c);
  boost::asio::awaitable<void> dashboardPicture(Context& c);

  // Share links, live views and session ends; before the listener opens.
  // Without them (a test's fake store) their routes answer 503.
  void SetSharing(std::shared_ptr<sharing::Services> sharing) { sharing_ = std::move(sharing); }
  sharing::Services* sharing() { return sharing_.get(); }

  stores::Store& store() { return *store_; }
  // The data source proxy; one with the default settings when none was
  // given before the pipeline is built.
  void SetProxy(std::shared_ptr<datasources::Proxy> proxy) { proxy_ = std::move(proxy); }
  datasources::Proxy& proxy() { return *proxy_; }
  components::PhantomRenderer& renderer() { return *renderer_; }
  const std::string& port() const { return port_; }

  // The bearer token GET /metrics asks for; empty leaves it open. Before
  // the pipeline is built.
  void SetMetricsToken(std::string token) { metrics_token_ = std::move(token); }
  const std::string& metrics_token() const { return metrics_token_; }
  // The listener's options as the start read them, or why they could not
  // be read: ListenAndServe then fails as on a port it cannot listen on.
  void SetListenerOptions(Result<http::ListenerOptions> options) {
    listener_options_ = std::move(options);
  }

 private:
  const std::string port_;
  const std::shared_ptr<stores::Store> store_;
  const std::shared_ptr<components::PhantomRenderer> renderer_;
  std::shared_ptr<datasources::Proxy> proxy_;
  std::shared_ptr<sharing::Services> sharing_;
  std::string metrics_token_;
  Result<http::ListenerOptions> listener_options_ = http::ListenerOptions{};
  std::unique_ptr<Engine> router_;
  std::mutex stop_mu_;
  http::Listener* listener_ = nullptr;  // GUARDED_BY(stop_mu_); while serving
  bool stop_requested_ = false;         // GUARDED_BY(stop_mu_)
  struct Pages;
  std::unique_ptr<Pages> pages_;  // the page set "templates"
  // The "/app" and "/public" mounts' directories, for asset versions.
  std::string app_root_;
  std::string public_root_;
};

// Registers one group of routes on the server's engine.
using routeHandlerRegisterFn = void (*)(HttpServer&);

// The route groups in their fixed order: dashboards, login, register, render,
// data sources.
const std::vector<routeHandlerRegisterFn>& routeHandlers();

// The groups (each in its file under handlers/).
void registerDashboardRoutes(HttpServer& s);
void registerLoginRoutes(HttpServer& s);
void registerRegisterRoutes(HttpServer& s);
void registerRenderRoutes(HttpServer& s);
void registerDataSourceRoutes(HttpServer& s);
// GET /api/health and GET /metrics (handlers/ops.cpp), outside the groups.
void registerOpsRoutes(HttpServer& s);
// History, live views and share links (handlers/sharing.cpp), outside the
// groups too.
void registerSharingRoutes(HttpServer& s);

}  // namespace plexora::api
