#include "api/http_server.h"

#include "auth/guard.h"
#include "base/log.h"
#include "base/service_notify.h"
#include "datasources/proxy.h"
#include "http/connection.h"
#include "http/middleware.h"
#include "http/static_files.h"
#include "http/template.h"

namespace plexora::api {

namespace {

constexpr const char* kIndexPage = "index.html";
constexpr const char* kGreeting = "Welcome to Plexora-Pro";

// The page shell runs the app's own scripts and styles and nothing else, so
// markup that slips into a panel cannot run script. Data and pictures may
// come from anywhere on the web: panels load their data from a URL of the
// user's choosing, and Markdown may show pictures; thumbnails arrive as
// data: and blob: URLs. No other site may frame the page (clickjacking).
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data: blob: http: https:; connect-src 'self' http: https:; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'";

}  // namespace

struct HttpServer::Pages {
  http::page::PageSet set{"templates", "[[", "]]"};
};

HttpServer::HttpServer(std::string port, std::shared_ptr<stores::Store> store,
                       std::shared_ptr<components::PhantomRenderer> renderer)
    : port_(std::move(port)), store_(std::move(store)), renderer_(std::move(renderer)) {}

HttpServer::~HttpServer() = default;

void HttpServer::BuildPipeline() {
  router_ = std::make_unique<Engine>();
  if (proxy_ == nullptr) {
    datasources::ProxySettings defaults;
    defaults.deny = datasources::DenyList::Parse("", "").value();
    proxy_ = std::make_shared<datasources::Proxy>(std::move(defaults));
  }
  router_->Use(http::Recovery());
  router_->Use(http::AccessLog());
  router_->Use(http::CacheHeadersMiddleware());

  MountStatic(*router_, "/public", "./public");
  MountStatic(*router_, "/app", "./public/app");
  app_root_ = http::MountRoot("./public/app");
  public_root_ = http::MountRoot("./public");
  MountStatic(*router_, "/img", "./public/img");

  // A page that cannot be read or parsed is not fatal here: every request
  // for it then fails with the engine's message in the access log.
  pages_ = std::make_unique<Pages>();
  (void)pages_->set.ParseFile("./views/index.html");

  for (routeHandlerRegisterFn group : routeHandlers()) group(*this);
  registerOpsRoutes(*this);
  registerSharingRoutes(*this);

  router_->GET("/", {auth::auth(), [this](Context& c) { return index(c); }});
  router_->GET("/dashboard/*_", {auth::auth(), [this](Context& c) { return index(c); }});
  router_->GET("/datasources/", {auth::auth(), [this](Context& c) { return index(c); }});
}

Error HttpServer::ListenAndServe() {
  log::Info("Starting Http Listener on port %v", port_);
  BuildPipeline();
  if (!listener_options_) {
    // With the port wrong too, the port's error is the one reported, as
    // Listener::Open checks the port before it applies anything.
    if (auto number = http::ResolvePort(port_); !number) return number.error();
    return listener_options_.error();
  }
  auto listener = http::Listener::Open(port_, *listener_options_);
  if (!listener) return listener.error();
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    if (stop_requested_) return Error("stopped before serving");
    listener_ = listener->get();
  }
  // Listening already: connections from here on wait in the backlog until
  // the threads take them, so the service manager may send them now.
  NotifyServiceManager("READY=1");
  Error err = (*listener)->Serve(*router_);
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    listener_ = nullptr;
  }
  // Requests still in flight (a store call on a blocking worker, say) hold
  // on to the listener's io_context; the process ends soon after this
  // returns, so it is left standing rather than torn down under them.
  (void)listener->release();
  return err;
}

void HttpServer::Shutdown(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> lock(stop_mu_);
  stop_requested_ = true;
  if (listener_ != nullptr) listener_->Shutdown(grace);
}

boost::asio::awaitable<void> HttpServer::index(Context& c) {
  http::page::PageData data;
  data.type_name = "indexViewModel";
  data.private_fields["title"] = kGreeting;
  // The app's code at its current versioned address, kept by browsers
  // until any of it changes.
  data.fields["Assets"] = "/app/~" + http::AssetVersion(app_root_);
  data.fields["Vendor"] = "/public/~" + http::AssetVersion(public_root_) + "/vendor";
  auto html = pages_->set.Render(kIndexPage, data);
  if (!html) {
    std::string meta = "name: index.html, data: ";
    meta += data.Describe();
    c.AddError(html.error().message(), std::move(meta));
    c.AbortWithStatus(500);
    co_return;
  }
  c.SetHeader("Content-Security-Policy", kPagePolicy);
  // Dashboard addresses name their dashboards; other sites need not learn
  // them from the Referer of a link or a panel's request.
  c.SetHeader("Referrer-Policy", "same-origin");
  c.Data(200, "text/html", std::move(*html));
}

}  // namespace plexora::api
