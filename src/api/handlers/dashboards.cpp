// The dashboards group: load one dashboard by its slug, search the
// account's dashboards by title, and save a dashboard. Every route runs the
// access guard first, which puts the account id into the context.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/account_context.h"
#include "api/binding.h"
#include "api/http_server.h"
#include "auth/guard.h"
#include "base/log.h"
#include "http/context.h"
#include "http/query_string.h"
#include "models/dashboard.h"
#include "models/title_search.h"
#include "stores/store.h"

namespace plexora::api {

namespace {

namespace json = boost::json;

json::value ErrorResponse(std::string_view message) { return json::object{{"message", message}}; }

json::value SaveError() { return json::object{{"error", "bad request"}}; }

// Longer titles would file a dashboard under thousands of search grams.
const std::string kTitleTooLong = "the dashboard's title is longer than " +
                                  std::to_string(models::kMaxTitleLength) + " characters";

constexpr const char* kEmptySlug =
    "the dashboard's title has no letter or digit, so its slug would be empty";

// A request that cannot go on because the guard's account id or the sent
// dashboard object is unfit: 500 with no body, the reason recorded for the
// access log, and the store never called.
void Unfit(Context& c, std::string_view why) {
  c.AddError(std::string(why), "request aborted before the store was called");
  c.Empty(500);
}

// Why the bound dashboard object cannot be saved; nullopt when it can.
std::optional<std::string> UnfitDashboard(const std::optional<json::object>& dashboard) {
  if (!dashboard) return "the body carries no dashboard object";
  const json::value* title = dashboard->if_contains("title");
  if (title == nullptr) return "the dashboard object has no \"title\"";
  if (!title->is_string()) return "the dashboard object's \"title\" is not a text";
  const json::value* id = dashboard->if_contains("id");
  if (id != nullptr && !id->is_string() && !id->is_null()) {
    return "the dashboard object's \"id\" is neither a text nor null";
  }
  return std::nullopt;
}

}  // namespace

void registerDashboardRoutes(HttpServer& s) {
  Engine& r = s.router();
  r.GET("/api/dashboards/:id", {auth::auth(), [&s](Context& c) { return s.getDashboard(c); }});
  r.GET("/api/renamed/:id", {auth::auth(), [&s](Context& c) { return s.renamedDashboard(c); }});
  r.GET("/api/search/", {auth::auth(), [&s](Context& c) { return s.search(c); }});
  r.POST("/api/dashboard", {auth::auth(), [&s](Context& c) { return s.postDashboard(c); }});
  r.Handle(http::verb::delete_, "/api/dashboards/:id",
           {auth::auth(), [&s](Context& c) { return s.deleteDashboard(c); }});
}

boost::asio::awaitable<void> HttpServer::getDashboard(Context& c) {
  std::string slug(c.param("id"));
  std::optional<int64_t> account = AccountIdOf(c);
  if (!account) {
    Unfit(c, "the request context holds no integer \"accountId\"");
    co_return;
  }

  // The store's awaitables run their round trip on this I/O thread.
  // (Named before each co_await: see http::RunBlocking.)
  auto loading = store_->GetDashboard(slug, *account);
  Result<models::Dashboard> found = co_await std::move(loading);
  // No such dashboard and a failed query look the same to the browser.
  if (!found) {
    c.JSON(404, ErrorResponse("Dashboard not found"));
    co_return;
  }
  c.JSON(200, json::value(std::move(found->Data)));
}

// Where a dashboard that had the slug before a rename is now, as
// {"slug": ...}, so that an address from before the rename still leads to
// it. The load itself stays by the slug the dashboard has now.
boost::asio::awaitable<void> HttpServer::renamedDashboard(Context& c) {
  std::string slug(c.param("id"));
  std::optional<int64_t> account = AccountIdOf(c);
  if (!account) {
    Unfit(c, "the request context holds no integer \"accountId\"");
    co_return;
  }
  auto finding = store_->GetRenamedDashboard(slug, *account);
  Result<models::Dashboard> found = co_await std::move(finding);
  if (!found) {
    c.JSON(404, ErrorResponse("Dashboard not found"));
    co_return;
  }
  c.JSON(200, json::object{{"slug", found->Slug}});
}

boost::asio::awaitable<void> HttpServer::deleteDashboard(Context& c) {
  std::string slug(c.param("id"));
  std::optional<int64_t> account = AccountIdOf(c);
  if (!account) {
    Unfit(c, "the request context holds no integer \"accountId\"");
    co_return;
  }

  auto dropping = store_->DeleteDashboard(slug, *account);
  Result<void> deleted = co_await std::move(dropping);
  // Another account's slug looks the same as no such slug.
  if (!deleted && deleted.error().code() == ErrorCode::kNotFound) {
    c.JSON(404, ErrorResponse("Dashboard not found"));
    co_return;
  }
  if (!deleted) {
    log::Error("Store delete error: %v", deleted.error().message());
    c.JSON(500, ErrorResponse("Failed"));
    co_return;
  }
  c.JSON(200, json::object{{"status", "deleted"}});
}

boost::asio::awaitable<void> HttpServer::search(Context& c) {
  const auto params = http::ParseQuery(c.query());
  std::string text(params.Get("q"));
  // "with=modified" adds each hit's last save as "modifiedAt" (epoch ms), for
  // a list sorted by it; without it the reply stays the three keys it was.
  const bool with_modified = params.Get("with") == "modified";
  std::optional<int64_t> account = AccountIdOf(c);
  if (!account) {
    Unfit(c, "the request context holds no integer \"accountId\"");
    co_return;
  }

  auto searching = store_->Query(text, *account);
  Result<std::vector<models::SearchResult>> hits = co_await std::move(searching);
  if (!hits) {
    log::Error("Store query error: %v", hits.error().message());
    c.JSON(500, ErrorResponse("Failed"));
    co_return;
  }

  json::array out;
  out.reserve(hits->size());
  for (auto& hit : *hits) {
    json::object o{
        {"id", std::move(hit.Id)}, {"title", std::move(hit.Title)}, {"slug", std::move(hit.Slug)}};
    if (with_modified) {
      o["modifiedAt"] =
          hit.Modified.IsZero()
              ? json::value(nullptr)
              : json::value(hit.Modified.unix_seconds * 1000 + hit.Modified.nanos / 1'000'000);
    }
    out.push_back(std::move(o));
  }
  c.JSON(200, out);
}

boost::asio::awaitable<void> HttpServer::postDashboard(Context& c) {
  Result<saveDashboardCommand> command =
      BindSaveDashboardCommand(c.header("Content-Type"), c.body());
  if (!command) {
    c.AddError(command.error().message(), "Operation aborted");
    c.JSON(400, SaveError());
    co_return;
  }
  std::optional<int64_t> account = AccountIdOf(c);
  if (!account) {
    Unfit(c, "the request context holds no integer \"accountId\"");
    co_return;
  }
  if (auto why = UnfitDashboard(command->Dashboard)) {
    Unfit(c, *why);
    co_return;
  }

  json::object& data = *command->Dashboard;
  if (models::CodePointCount(data.at("title").get_string()) > models::kMaxTitleLength) {
    c.AddError(kTitleTooLong, "Operation aborted");
    c.JSON(400, json::object{{"error", "bad request"}, {"message", kTitleTooLong}});
    co_return;
  }
  // Every big field exists once from here on: the body goes as soon as it
  // is read into the command, and the record takes the sent object over
  // rather than copying its title (a save holds a few times its body, not
  // a dozen).
  c.ReleaseBody();
  models::Dashboard dash = models::NewDashboard(std::string());
  dash.Data = std::move(data);
  dash.Title = dash.GetString("title");
  dash.AccountId = *account;
  // The only identity a save knows is the account's; it is kept as text.
  dash.LastModifiedByUserId = std::to_string(*account);
  dash.UpdateSlug();
  // No page could ever load a dashboard by the empty slug.
  if (dash.Slug.empty()) {
    c.AddError(kEmptySlug, "Operation aborted");
    c.JSON(400, SaveError());
    co_return;
  }
  if (const json::value* id = dash.Data.if_contains("id"); id != nullptr && id->is_string()) {
    dash.Id = std::string(id->get_string());
  }

  auto saving = store_->SaveDashboard(dash);
  Result<void> saved = co_await std::move(saving);
  if (!saved) {
    // The access log shows why: a lost database, a cluster without a
    // primary, a key of another account.
    c.AddError(saved.error().message(), "the dashboard was not saved");
    c.JSON(500, SaveError());
    co_return;
  }
  c.JSON(200, json::object{{"slug", dash.Slug}, {"status", "success"}});
}

}  // namespace plexora::api
