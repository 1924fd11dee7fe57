// Share links, live views and history: the routes over the sharing
// subsystem (src/sharing/) and the store's history.
//
//   GET    /api/dashboards/:id/history            the versions saves replaced
//   GET    /api/dashboards/:id/history/:version   one of them (a dashboard object)
//   GET    /api/live?id=<key>                     server-sent events of the account's saves
//   POST   /api/dashboards/:id/shares             a new link {"expiresIn": seconds?}
//   GET    /api/dashboards/:id/shares             the dashboard's links
//   DELETE /api/dashboards/:id/shares/:share      revokes one
//   GET    /s/:token                              the page, in view mode, no login
//   GET    /api/s/:token                          the shared dashboard object
//   GET    /api/s/:token/live                     its saves as events
//   POST   /api/s/:token/query                    a panel's stored queries run
//          {"panel": id, "vars": {...}, "from", "to", "step"}
//   GET    /api/s/:token/render?panel=<panel id>  the thumbnail of a Link panel's
//          stored address
//   GET    /api/s/:token/variables/:name/values   a query variable's options, from
//          its stored query on its stored data source
//   GET    /api/dashboards/:id/png                a picture of the dashboard
//          ?width=1280&height=800&from=&to=&panel=<panel id>
//
// ":id" is the dashboard's slug, as in the load call. The owner's routes run
// the access guard; the share routes take the token as their only
// credential, and show one dashboard, read-only.
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "api/account_context.h"
#include "api/http_server.h"
#include "auth/guard.h"
#include "auth/session_store.h"
#include "base/log.h"
#include "components/phantom_renderer.h"
#include "datasources/proxy.h"
#include "http/connection.h"
#include "http/context.h"
#include "http/query_string.h"
#include "sharing/live_hub.h"
#include "sharing/services.h"
#include "sharing/shares.h"
#include "sharing/variables.h"
#include "stores/store.h"

namespace plexora::api {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The longest a link may be asked to live: ten years.
constexpr int64_t kMaxExpiresIn = 10ll * 365 * 24 * 3600;

json::value Message(std::string_view text) { return json::object{{"message", text}}; }

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The account of a guarded request; answers 500 itself when there is none.
std::optional<int64_t> AccountOrUnfit(Context& c) {
  std::optional<int64_t> account = AccountIdOf(c);
  if (!account) {
    c.AddError("the request context holds no integer \"accountId\"",
               "request aborted before the store was called");
    c.Empty(500);
  }
  return account;
}

sharing::Services* ServicesOrUnavailable(HttpServer& s, Context& c) {
  sharing::Services* services = s.sharing();
  if (services == nullptr) c.JSON(503, Message("sharing needs the database's changefeeds"));
  return services;
}

// The token is a credential: the access log shows only its first four
// characters.
void HideToken(Context& c) {
  std::string path(c.path());
  const std::string token(c.param("token"));
  if (token.size() > 4) {
    if (size_t at = path.find(token); at != std::string::npos) {
      path.replace(at + 4, token.size() - 4, "...");
    }
  }
  c.SetLoggedPath(std::move(path));
}

// The share the request's token opens, answering 404 itself when none.
boost::asio::awaitable<std::optional<sharing::Share>> OpenShare(sharing::Services* services,
                                                                Context& c) {
  HideToken(c);
  const std::string token(c.param("token"));
  auto resolving = services->shares->Resolve(token, UnixNow());
  Result<sharing::Share> share = co_await std::move(resolving);
  if (!share) {
    // Unknown, revoked and expired links look the same.
    c.JSON(share.error().Is(ErrorCode::kNotFound) ? 404 : 500, Message("Link not found"));
    co_return std::nullopt;
  }
  co_return std::move(*share);
}

// The stored dashboard document the share shows, answering 404 itself. A
// failed read is no answer about the link: a 404 would tell an open shared
// page that its link is dead during a database outage.
boost::asio::awaitable<std::optional<json::object>> SharedDocument(sharing::Services* services,
                                                                   const sharing::Share* share,
                                                                   Context& c) {
  auto loading = services->shares->Dashboard(*share);
  Result<json::object> doc = co_await std::move(loading);
  if (!doc) {
    c.JSON(doc.error().Is(ErrorCode::kNotFound) ? 404 : 500, Message("Link not found"));
    co_return std::nullopt;
  }
  co_return std::move(*doc);
}

// The share the request's token opens and the dashboard it shows,
// answering 404 itself when either is missing.
struct OpenedShare {
  sharing::Share share;
  json::object doc;
};
boost::asio::awaitable<std::optional<OpenedShare>> OpenSharedDashboard(sharing::Services* services,
                                                                       Context& c) {
  auto opening = OpenShare(services, c);
  std::optional<sharing::Share> share = co_await std::move(opening);
  if (!share) co_return std::nullopt;
  auto loading = SharedDocument(services, &*share, c);
  std::optional<json::object> doc = co_await std::move(loading);
  if (!doc) co_return std::nullopt;
  co_return OpenedShare{std::move(*share), std::move(*doc)};
}

// A live stream's writer loop: events as they come, a heartbeat when
// nothing came for kHeartbeat, and `still_ok` asked about once a second
// (false ends the stream after `farewell`).
struct StreamState {
  std::shared_ptr<sharing::Listener> listener;
  std::function<boost::asio::awaitable<bool>()> still_ok;
  std::string farewell;
};

boost::asio::awaitable<void> RunStream(StreamState* state, http::ReplyStream* out) {
  // The browser reconnects a second after a break.
  auto hello = out->Write("retry: 1000\n:\n\n");
  if (!co_await std::move(hello)) co_return;
  auto last_write = std::chrono::steady_clock::now();
  while (!out->stopping()) {
    auto next = state->listener->Next(1000ms);
    std::string text = co_await std::move(next);
    if (state->still_ok) {
      auto checking = state->still_ok();
      if (!co_await std::move(checking)) {
        auto bye = out->Write(state->farewell);
        co_await std::move(bye);
        co_return;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (text.empty()) {
      if (now - last_write < sharing::kHeartbeat) continue;
      text = sharing::kHeartbeatText;
    }
    last_write = now;
    auto writing = out->Write(text);
    if (!co_await std::move(writing)) co_return;
  }
}

// Answers the request with the stream of `listener`.
void StartStream(Context& c, StreamState state) {
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("X-Accel-Buffering", "no");
  auto held = std::make_shared<StreamState>(std::move(state));
  c.Stream(200, "text/event-stream; charset=utf-8",
           [held](http::ReplyStream* out) { return RunStream(held.get(), out); });
}

json::object VersionJson(const stores::DashboardVersion& v) {
  return json::object{{"version", v.Version}, {"replacedAt", v.ReplacedAtMs}, {"title", v.Title}};
}

// The key of the account's dashboard `slug`, answering 404 itself.
boost::asio::awaitable<std::optional<std::string>> DashboardKey(HttpServer& s, Context& c,
                                                                int64_t account) {
  std::string slug(c.param("id"));
  auto loading = s.store().GetDashboardAsync(slug, account);
  Result<models::Dashboard> dash = co_await std::move(loading);
  if (!dash || dash->Id.empty()) {
    c.JSON(404, Message("Dashboard not found"));
    co_return std::nullopt;
  }
  co_return dash->Id;
}

// A side of a picture from the query: `fallback` when absent, nullopt when
// it is no whole number from 16 to 4000.
std::optional<int> Side(const http::QueryValues& q, std::string_view name, int fallback) {
  if (!q.Has(name)) return fallback;
  std::string_view text = q.Get(name);
  if (text.empty() || text.size() > 4) return std::nullopt;
  int v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  if (v < 16 || v > 4000) return std::nullopt;
  return v;
}

std::string Encoded(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// How long the share behind a picture lives: the render's own limit and a
// margin; it is revoked as soon as the picture is taken.
constexpr int64_t kPictureShareSeconds = 30;

}  // namespace

boost::asio::awaitable<void> HttpServer::dashboardPicture(Context& c) {
  std::optional<int64_t> account = AccountOrUnfit(c);
  if (!account) co_return;
  sharing::Services* services = ServicesOrUnavailable(*this, c);
  if (services == nullptr) co_return;
  const http::QueryValues q = http::ParseQuery(c.query());
  std::optional<int> width = Side(q, "width", 1280), height = Side(q, "height", 800);
  if (!width || !height) {
    c.JSON(400, Message("width and height must be whole numbers of pixels from 16 to 4000"));
    co_return;
  }
  auto finding = DashboardKey(*this, c, *account);
  std::optional<std::string> key = co_await std::move(finding);
  if (!key) co_return;

  // The browser sees the dashboard through a share of its own, so it never
  // holds the user's cookie.
  const int64_t now = UnixNow();
  std::string token;
  auto creating = services->shares->Create(*account, *key, now + kPictureShareSeconds, now, &token);
  Result<sharing::Share> share = co_await std::move(creating);
  if (!share) {
    c.JSON(500, Message("Failed"));
    co_return;
  }
  auto port = http::ResolvePort(port_);
  if (!port) {
    c.JSON(500, Message("Failed"));
    co_return;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/s/" + token + "?kiosk";
  for (const char* name : {"from", "to", "panel"}) {
    if (q.Has(name)) url += std::string("&") + name + "=" + Encoded(q.Get(name));
  }
  auto rendering = renderer_->RenderToPng(url, components::RenderSize{*width, *height});
  Result<std::string> image = co_await std::move(rendering);
  auto removing = services->shares->Remove(*account, share->Id);
  if (Result<void> removed = co_await std::move(removing); !removed) {
    c.AddError(removed.error().message(), "the picture's share was left to expire");
  }
  if (!image) {
    if (image.error().Is(ErrorCode::kBusy)) {
      c.SetHeader("Retry-After", "1");
      c.JSON(503, Message(image.error().message()));
    } else {
      c.AddError(image.error().message(), "dashboardPicture");
      c.JSON(502, Message("the picture could not be taken"));
    }
    co_return;
  }
  // Read and removed: each picture has a name of its own (its share's
  // token), so keeping it would only fill the disk.
  std::string bytes;
  {
    std::ifstream in(*image, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    bytes = all.str();
  }
  std::error_code ignored;
  std::filesystem::remove(*image, ignored);
  if (bytes.size() < 8 || bytes.compare(1, 3, "PNG") != 0) {
    c.JSON(502, Message("the picture could not be taken"));
    co_return;
  }
  c.SetHeader("Cache-Control", "no-store");
  c.Data(200, "image/png", std::move(bytes));
}

boost::asio::awaitable<void> HttpServer::dashboardHistory(Context& c) {
  std::optional<int64_t> account = AccountOrUnfit(c);
  if (!account) co_return;
  // Named: the store's awaitables hold references until they are done.
  const std::string slug(c.param("id"));
  auto listing = store_->HistoryAsync(slug, *account);
  Result<std::vector<stores::DashboardVersion>> versions = co_await std::move(listing);
  if (!versions) {
    if (versions.error().Is(ErrorCode::kNotFound)) {
      c.JSON(404, Message("Dashboard not found"));
    } else if (versions.error().Is(ErrorCode::kUnavailable)) {
      c.JSON(503, Message("Failed"));
    } else {
      log::Error("Store history error: %v", versions.error().message());
      c.JSON(500, Message("Failed"));
    }
    co_return;
  }
  json::array out;
  for (const auto& v : *versions) out.push_back(VersionJson(v));
  c.JSON(200, out);
}

boost::asio::awaitable<void> HttpServer::dashboardVersion(Context& c) {
  std::optional<int64_t> account = AccountOrUnfit(c);
  if (!account) co_return;
  const std::string slug(c.param("id")), version(c.param("version"));
  auto reading = store_->VersionAsync(slug, *account, version);
  Result<json::object> data = co_await std::move(reading);
  if (!data) {
    if (data.error().Is(ErrorCode::kNotFound)) {
      c.JSON(404, Message(data.error().message()));
    } else {
      c.JSON(500, Message("Failed"));
    }
    co_return;
  }
  c.JSON(200, json::value(std::move(*data)));
}

boost::asio::awaitable<void> HttpServer::liveDashboards(Context& c) {
  std::optional<int64_t> account = AccountOrUnfit(c);
  if (!account) co_return;
  sharing::Services* services = ServicesOrUnavailable(*this, c);
  if (services == nullptr) co_return;
  std::string only(http::ParseQuery(c.query()).Get("id"));
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = services->live->Subscribe(executor, *account, std::move(only));
  if (!listener) {
    c.SetHeader("Retry-After", "5");
    c.JSON(503, Message("too many live views"));
    co_return;
  }
  StreamState state;
  state.listener = std::move(listener);
  // A logout ends the stream too, on the next second.
  auth::SessionEnds* ends = auth::sessionEnds();
  auth::Session& session = *auth::sessionStore().Get(c, auth::kSessionCookieName).session;
  if (ends != nullptr && !session.is_new()) {
    const int64_t id = *account, stamp = session.stamp();
    state.still_ok = [ends, id, stamp]() -> boost::asio::awaitable<bool> {
      // Only a logout known to have happened ends the stream: while the
      // database is away the page keeps its stream and hears the reload
      // once the feed is back.
      auto asking = ends->EndedIfKnown(id, stamp);
      std::optional<bool> ended = co_await std::move(asking);
      co_return !ended.value_or(false);
    };
    state.farewell = "event: ended\ndata: {}\n\n";
  }
  StartStream(c, std::move(state));
}

boost::asio::awaitable<void> HttpServer::createShare(Context& c) {
  std::optional<int64_t> account = AccountOrUnfit(c);
  if (!account) co_return;
  sharing::Services* services = ServicesOrUnavailable(*this, c);
  if (services == nullptr) co_return;

  std::optional<int64_t> expires_in;
  if (!c.body().empty()) {
    boost::system::error_code ec;
    json::value body = json::parse(c.body(), ec);
    const json::value* v =
        (!ec && body.is_object()) ? body.get_object().if_contains("expiresIn") : nullptr;
    if (ec || !body.is_object()) {
      c.JSON(400, Message("the body must be a JSON object"));
      co_return;
    }
    if (v != nullptr && !v->is_null()) {
      if (!v->is_number() || v->to_number<double>() < 1 ||
          v->to_number<double>() > static_cast<double>(kMaxExpiresIn)) {
        c.JSON(400, Message("expiresIn must be a number of seconds from 1 to 315360000"));
        co_return;
      }
      expires_in = static_cast<int64_t>(v->to_number<double>());
    }
  }

  auto finding = DashboardKey(*this, c, *account);
  std::optional<std::string> key = co_await std::move(finding);
  if (!key) co_return;
  const int64_t now = UnixNow();
  std::optional<int64_t> expires_at;
  if (expires_in) expires_at = now + *expires_in;
  std::string token;
  auto creating = services->shares->Create(*account, *key, expires_at, now, &token);
  Result<sharing::Share> share = co_await std::move(creating);
  if (!share) {
    c.AddError(share.error().message(), "the share was not stored");
    c.JSON(500, Message("Failed"));
    co_return;
  }
  c.JSON(200, json::object{{"token", token}, {"url", "/s/" + token}, {"share", share->ToJson()}});
}

boost::asio::awaitable<void> HttpServer::listShares(Context& c) {
  std::optional<int64_t> account = AccountOrUnfit(c);
  if (!account) co_return;
  sharing::Services* services = ServicesOrUnavailable(*this, c);
  if (services == nullptr) co_return;
  auto finding = DashboardKey(*this, c, *account);
  std::optional<std::string> key = co_await std::move(finding);
  if (!key) co_return;
  auto listing = services->shares->List(*account, *key);
  Result<std::vector<sharing::Share>> shares = co_await std::move(listing);
  if (!shares) {
    c.JSON(500, Message("Failed"));
    co_return;
  }
  const int64_t now = UnixNow();
  json::array out;
  for (const auto& s : *shares) {
    json::object o = s.ToJson();
    o["usable"] = s.UsableAt(now);
    out.push_back(std::move(o));
  }
  c.JSON(200, out);
}

boost::asio::awaitable<void> HttpServer::revokeShare(Context& c) {
  std::optional<int64_t> account = AccountOrUnfit(c);
  if (!account) co_return;
  sharing::Services* services = ServicesOrUnavailable(*this, c);
  if (services == nullptr) co_return;
  const std::string share_id(c.param("share"));
  auto revoking = services->shares->Revoke(*account, share_id);
  Result<void> revoked = co_await std::move(revoking);
  if (!revoked) {
    if (revoked.error().Is(ErrorCode::kNotFound)) {
      c.JSON(404, Message("Share not found"));
    } else {
      c.JSON(500, Message("Failed"));
    }
    co_return;
  }
  c.JSON(200, json::object{{"status", "revoked"}});
}

boost::asio::awaitable<void> HttpServer::sharePage(Context& c) {
  HideToken(c);
  // The token is the page's credential: no other site may learn it from
  // this page's links.
  c.SetHeader("Referrer-Policy", "no-referrer");
  co_await index(c);
}

boost::asio::awaitable<void> HttpServer::sharedDashboard(Context& c) {
  sharing::Services* services = ServicesOrUnavailable(*this, c);
  if (services == nullptr) co_return;
  c.SetHeader("Referrer-Policy", "no-referrer");
  auto opening = OpenSharedDashboard(services, c);
  std::optional<OpenedShare> opened = co_await std::move(opening);
  if (!opened) co_return;
  json::object* doc = &opened->doc;
  json::value data = json::object{};
  if (const json::value* d = doc->if_contains("Data"); d != nullptr && d->is_object()) data = *d;
  c.JSON(200, json::object{{"dashboard", std::move(data)}});
}

boost::asio::awaitable<void> HttpServer::sharedLive(Context& c) {
  sharing::Services* services = ServicesOrUnavailable(*this, c);
  if (services == nullptr) co_return;
  auto opening = OpenShare(services, c);
  std::optional<sharing::Share> share = co_await std::move(opening);
  if (!share) co_return;
  const std::string token(c.param("token"));
  auto executor = co_await boost::asio::this_coro::executor;
  // Only the shared dashboard's events: the account's other dashboards are
  // none of the viewer's business.
  auto listener = services->live->Subscribe(executor, share->AccountId, share->DashboardId);
  if (!listener) {
    c.SetHeader("Retry-After", "5");
    c.JSON(503, Message("too many live views"));
    co_return;
  }
  StreamState state;
  state.listener = std::move(listener);
  std::shared_ptr<sharing::ShareStore> shares = services->shares;
  state.still_ok = [shares, token]() -> boost::asio::awaitable<bool> {
    auto resolving = shares->Resolve(token, UnixNow());
    Result<sharing::Share> again = co_await std::move(resolving);
    // Only a link known to be gone ends the stream; a database blip does not.
    co_return again.ok() || !again.error().Is(ErrorCode::kNotFound);
  };
  state.farewell = "event: revoked\ndata: {}\n\n";
  StartStream(c, std::move(state));
}

boost::asio::awaitable<void> HttpServer::sharedQuery(Context& c) {
  sharing::Services* services = ServicesOrUnavailable(*this, c);
  if (services == nullptr) co_return;
  auto opening = OpenSharedDashboard(services, c);
  std::optional<OpenedShare> opened = co_await std::move(opening);
  if (!opened) co_return;
  const sharing::Share* share = &opened->share;
  json::object* doc = &opened->doc;
  boost::system::error_code ec;
  json::value body = json::parse(c.body(), ec);
  if (ec || !body.is_object()) {
    c.JSON(400, Message("the body must be a JSON object"));
    co_return;
  }
  const json::object& asked = body.get_object();
  // Whatever else the body holds, only the panel's stored queries run:
  // a query text from the viewer is never read.
  auto plan = sharing::SharedPanelQueries(*doc, asked);
  if (!plan) {
    c.JSON(plan.error().Is(ErrorCode::kNotFound) ? 404 : 400, Message(plan.error().message()));
    co_return;
  }
  datasources::QueryRange range;
  auto queries = datasources::ReadQueries(plan->request, range);
  if (!queries) {
    c.JSON(400, Message(queries.error().message()));
    co_return;
  }
  auto running = proxy().RunStoredQueries(store_.get(), share->AccountId, &plan->datasource,
                                          &*queries, &range);
  auto frames = co_await std::move(running);
  if (!frames) {
    c.JSON(frames.error().Is(ErrorCode::kNotFound) ? 404 : 400, Message(frames.error().message()));
    co_return;
  }
  c.JSON(200, json::object{{"frames", std::move(*frames)}});
}

boost::asio::awaitable<void> HttpServer::sharedRender(Context& c) {
  sharing::Services* services = ServicesOrUnavailable(*this, c);
  if (services == nullptr) co_return;
  auto opening = OpenSharedDashboard(services, c);
  std::optional<OpenedShare> opened = co_await std::move(opening);
  if (!opened) co_return;
  json::object* doc = &opened->doc;
  // The viewer names a panel; the address is the one stored in it, so a
  // link renders nothing its owner did not put on the dashboard.
  const std::string panel(http::ParseQuery(c.query()).Get("panel"));
  Result<std::string> url = sharing::SharedLinkUrl(*doc, panel);
  if (!url) {
    c.JSON(404, Message("No such link panel"));
    co_return;
  }
  auto rendering = renderer_->RenderToPng(std::move(*url));
  Result<std::string> image = co_await std::move(rendering);
  if (!image) {
    if (image.error().Is(ErrorCode::kInvalid)) {
      c.JSON(400, Message(image.error().message()));
    } else if (image.error().Is(ErrorCode::kBusy)) {
      c.SetHeader("Retry-After", "1");
      c.JSON(503, Message(image.error().message()));
    } else {
      c.AddError(image.error().message(), "sharedRender");
      c.JSON(502, Message("the picture could not be taken"));
    }
    co_return;
  }
  // The share may be revoked at any time: no cache keeps its pictures.
  c.SetHeader("Cache-Control", "no-store");
  c.File(*image);
}

boost::asio::awaitable<void> HttpServer::sharedVariableValues(Context& c) {
  sharing::Services* services = ServicesOrUnavailable(*this, c);
  if (services == nullptr) co_return;
  auto opening = OpenSharedDashboard(services, c);
  std::optional<OpenedShare> opened = co_await std::move(opening);
  if (!opened) co_return;
  const sharing::Share* share = &opened->share;
  json::object* doc = &opened->doc;
  Result<sharing::SharedLabelQuery> asked = sharing::SharedVariableQuery(*doc, c.param("name"));
  if (!asked) {
    c.JSON(404, Message("No such query variable"));
    co_return;
  }
  auto finding = store_->GetDataSourceAsync(asked->datasource, share->AccountId);
  Result<models::DataSource> source = co_await std::move(finding);
  if (!source) {
    c.JSON(source.error().Is(ErrorCode::kNotFound) ? 404 : 500,
           Message(source.error().Is(ErrorCode::kNotFound) ? "Data source not found" : "Failed"));
    co_return;
  }
  auto asking = proxy().Labels(&*source, &asked->label, &asked->match, false);
  Result<json::array> values = co_await std::move(asking);
  if (!values) {
    c.JSON(values.error().Is(ErrorCode::kBusy) ? 503 : 502, Message(values.error().message()));
    co_return;
  }
  c.JSON(200, std::move(*values));
}

void registerSharingRoutes(HttpServer& s) {
  Engine& r = s.router();
  r.GET("/api/dashboards/:id/history",
        {auth::auth(), [&s](Context& c) { return s.dashboardHistory(c); }});
  r.GET("/api/dashboards/:id/history/:version",
        {auth::auth(), [&s](Context& c) { return s.dashboardVersion(c); }});
  r.GET("/api/live", {auth::auth(), [&s](Context& c) { return s.liveDashboards(c); }});
  r.POST("/api/dashboards/:id/shares",
         {auth::auth(), [&s](Context& c) { return s.createShare(c); }});
  r.GET("/api/dashboards/:id/shares", {auth::auth(), [&s](Context& c) { return s.listShares(c); }});
  r.Handle(http::verb::delete_, "/api/dashboards/:id/shares/:share",
           {auth::auth(), [&s](Context& c) { return s.revokeShare(c); }});
  r.GET("/api/dashboards/:id/png",
        {auth::auth(), [&s](Context& c) { return s.dashboardPicture(c); }});
  r.GET("/s/:token", {[&s](Context& c) { return s.sharePage(c); }});
  r.GET("/api/s/:token", {[&s](Context& c) { return s.sharedDashboard(c); }});
  r.GET("/api/s/:token/live", {[&s](Context& c) { return s.sharedLive(c); }});
  r.POST("/api/s/:token/query", {[&s](Context& c) { return s.sharedQuery(c); }});
  r.GET("/api/s/:token/render", {[&s](Context& c) { return s.sharedRender(c); }});
  r.GET("/api/s/:token/variables/:name/values",
        {[&s](Context& c) { return s.sharedVariableValues(c); }});
}

}  // namespace plexora::api
