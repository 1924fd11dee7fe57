// The data sources group: an account's data sources (list, add, change,
// delete, test) and the calls that run through them (queries and the query
// field's autocomplete). Every route runs the access guard first; another
// account's data source answers exactly as a missing one. No reply and no
// log line carries a credential: records leave as models::PublicView, and
// errors are the proxy's texts, which never hold one.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/account_context.h"
#include "api/http_server.h"
#include "auth/guard.h"
#include "base/log.h"
#include "datasources/proxy.h"
#include "http/context.h"
#include "http/query_string.h"
#include "models/data_source.h"
#include "stores/store.h"

namespace plexora::api {

namespace {

namespace json = boost::json;
using boost::asio::awaitable;

json::value Message(std::string_view message) { return json::object{{"message", message}}; }

void NotFound(Context& c) { c.JSON(404, Message("Data source not found")); }

// What a failed call through a data source answers.
void UpstreamFailed(Context& c, const Error& e) {
  unsigned status = e.Is(ErrorCode::kBusy) ? 503 : 502;
  c.JSON(status, Message(e.message()));
}

void StoreFailed(Context& c, const Error& e) {
  log::Error("Store data source error: %v", e.message());
  c.JSON(500, Message("Failed"));
}

// The body as one JSON object, or a 400 with the reason.
std::optional<json::object> JsonBody(Context& c) {
  std::string_view type = c.header("Content-Type");
  type = type.substr(0, type.find_first_of("; "));
  if (type != "application/json") {
    c.JSON(400, Message("the body must be application/json"));
    return std::nullopt;
  }
  boost::system::error_code ec;
  json::value v = json::parse(c.body(), ec);
  if (ec || !v.is_object()) {
    c.JSON(400, Message("the body must be a JSON object"));
    return std::nullopt;
  }
  return std::move(v.get_object());
}

// Every handler's first steps: the account, then (where the route names
// one) its data source. Empty when the reply is written already.
struct Found {
  int64_t account = 0;
  models::DataSource source;
};

awaitable<std::optional<int64_t>> Account(Context* c) {
  std::optional<int64_t> account = AccountIdOf(*c);
  if (!account) {
    c->AddError("the request context holds no integer \"accountId\"",
                "request aborted before the store was called");
    c->Empty(500);
  }
  co_return account;
}

awaitable<std::optional<Found>> Load(HttpServer* s, Context* c) {
  auto accounting = Account(c);
  std::optional<int64_t> account = co_await std::move(accounting);
  if (!account) co_return std::nullopt;
  const std::string id(c->param("id"));
  auto loading = s->store().GetDataSource(id, *account);
  auto source = co_await std::move(loading);
  if (!source) {
    if (source.error().Is(ErrorCode::kNotFound)) {
      NotFound(*c);
    } else {
      StoreFailed(*c, source.error());
    }
    co_return std::nullopt;
  }
  co_return Found{*account, std::move(source).value()};
}

awaitable<void> List(HttpServer* s, Context* c) {
  auto accounting = Account(c);
  std::optional<int64_t> account = co_await std::move(accounting);
  if (!account) co_return;
  auto listing = s->store().ListDataSources(*account);
  auto sources = co_await std::move(listing);
  if (!sources) {
    StoreFailed(*c, sources.error());
    co_return;
  }
  json::array out;
  for (const auto& source : *sources) out.push_back(models::PublicView(source));
  c->JSON(200, out);
}

awaitable<void> Show(HttpServer* s, Context* c) {
  auto loading = Load(s, c);
  std::optional<Found> found = co_await std::move(loading);
  if (!found) co_return;
  c->JSON(200, models::PublicView(found->source));
}

// A new one (POST) or a change of a stored one (PUT, loaded first).
awaitable<void> Save(HttpServer* s, Context* c, bool create) {
  models::DataSource source;
  if (create) {
    auto accounting = Account(c);
    std::optional<int64_t> account = co_await std::move(accounting);
    if (!account) co_return;
    source.AccountId = *account;
    source.CreatedOn = models::Time::Now();
  } else {
    auto loading = Load(s, c);
    std::optional<Found> found = co_await std::move(loading);
    if (!found) co_return;
    source = std::move(found->source);
  }
  std::optional<json::object> body = JsonBody(*c);
  if (!body) co_return;
  if (auto applied = models::ApplyDataSourceInput(*body, source); !applied) {
    c->JSON(400, Message(applied.error().message()));
    co_return;
  }
  source.ModifiedOn = models::Time::Now();
  auto saving = s->store().SaveDataSource(source);
  auto saved = co_await std::move(saving);
  if (!saved) {
    if (saved.error().Is(ErrorCode::kNotFound)) {
      NotFound(*c);
    } else {
      StoreFailed(*c, saved.error());
    }
    co_return;
  }
  c->JSON(create ? 201 : 200, models::PublicView(source));
}

awaitable<void> Delete(HttpServer* s, Context* c) {
  auto accounting = Account(c);
  std::optional<int64_t> account = co_await std::move(accounting);
  if (!account) co_return;
  const std::string id(c->param("id"));
  auto dropping = s->store().DeleteDataSource(id, *account);
  auto dropped = co_await std::move(dropping);
  if (!dropped) {
    if (dropped.error().Is(ErrorCode::kNotFound)) {
      NotFound(*c);
    } else {
      StoreFailed(*c, dropped.error());
    }
    co_return;
  }
  c->JSON(200, json::object{{"status", "deleted"}});
}

awaitable<void> Test(HttpServer* s, Context* c) {
  auto loading = Load(s, c);
  std::optional<Found> found = co_await std::move(loading);
  if (!found) co_return;
  auto testing = s->proxy().Test(&found->source);
  auto info = co_await std::move(testing);
  if (!info) {
    UpstreamFailed(*c, info.error());
    co_return;
  }
  c->JSON(200, json::object{{"status", "ok"}, {"info", std::move(*info)}});
}

awaitable<void> Query(HttpServer* s, Context* c) {
  auto loading = Load(s, c);
  std::optional<Found> found = co_await std::move(loading);
  if (!found) co_return;
  boost::system::error_code ec;
  json::value body = json::parse(c->body(), ec);
  if (ec) {
    c->JSON(400, Message("the body must be a JSON object"));
    co_return;
  }
  datasources::QueryRange range;
  auto queries = datasources::ReadQueries(body, range);
  if (!queries) {
    c->JSON(400, Message(queries.error().message()));
    co_return;
  }
  auto running = s->proxy().RunQueries(&found->source, &*queries, &range);
  auto frames = co_await std::move(running);
  if (!frames) {
    c->JSON(400, Message(frames.error().message()));
    co_return;
  }
  c->JSON(200, json::object{{"frames", std::move(*frames)}});
}

// `what`: "metrics" (metric names), "labels" (label names) or "values" (the
// values of the label in the path).
awaitable<void> Labels(HttpServer* s, Context* c, std::string_view what) {
  auto loading = Load(s, c);
  std::optional<Found> found = co_await std::move(loading);
  if (!found) co_return;
  http::QueryValues q = http::ParseQuery(c->query());
  const std::string match(q.Get("match"));
  const std::string label =
      what == "metrics" ? std::string("__name__") : std::string(c->param("name"));
  auto asking = s->proxy().Labels(&found->source, &label, &match, what == "labels");
  auto values = co_await std::move(asking);
  if (!values) {
    UpstreamFailed(*c, values.error());
    co_return;
  }
  c->JSON(200, *values);
}

}  // namespace

void registerDataSourceRoutes(HttpServer& s) {
  Engine& r = s.router();
  HttpServer* sp = &s;
  r.GET("/api/datasources", {auth::auth(), [sp](Context& c) { return List(sp, &c); }});
  r.POST("/api/datasources", {auth::auth(), [sp](Context& c) { return Save(sp, &c, true); }});
  r.GET("/api/datasources/:id", {auth::auth(), [sp](Context& c) { return Show(sp, &c); }});
  r.Handle(http::verb::put, "/api/datasources/:id",
           {auth::auth(), [sp](Context& c) { return Save(sp, &c, false); }});
  r.Handle(http::verb::delete_, "/api/datasources/:id",
           {auth::auth(), [sp](Context& c) { return Delete(sp, &c); }});
  r.Handle(http::verb::post, "/api/datasources/:id/test",
           {auth::auth(), [sp](Context& c) { return Test(sp, &c); }}, false);
  r.POST("/api/datasources/:id/query", {auth::auth(), [sp](Context& c) { return Query(sp, &c); }});
  r.GET("/api/datasources/:id/metrics",
        {auth::auth(), [sp](Context& c) { return Labels(sp, &c, "metrics"); }});
  r.GET("/api/datasources/:id/labels",
        {auth::auth(), [sp](Context& c) { return Labels(sp, &c, "labels"); }});
  r.GET("/api/datasources/:id/labels/:name/values",
        {auth::auth(), [sp](Context& c) { return Labels(sp, &c, "values"); }});
}

}  // namespace plexora::api
