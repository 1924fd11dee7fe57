// The render group: GET /api/render?url=... answers the PNG image of the
// page at that URL, rendered by the server's PhantomRenderer.
//
// Replies: the image through the file reply (200, 304, 206/416, or 404 when
// the render left no image); 500 with an empty body when "url" is missing;
// 400 {"error": "url must be an http or https URL"} for any other kind of
// URL; 503 {"error": "renderer busy"} when every render slot stayed taken;
// 500 with the error page when the renderer could not start its child.
#include <boost/json/value.hpp>

#include "api/http_server.h"
#include "auth/guard.h"
#include "components/phantom_renderer.h"
#include "http/context.h"
#include "http/query_string.h"
#include "http/template.h"

namespace plexora::api {

namespace {

constexpr const char* kErrorPagePath = "./views/error.html";
constexpr std::string_view kErrorPage = "error.html";

boost::json::value ErrorBody(std::string_view text) { return boost::json::object{{"error", text}}; }

// The error page is read when it is needed, which is seldom: a start
// failure means the renderer's install is broken, and the page then shows
// the fix as soon as it is on disk.
void ReplyStartFailure(Context& c, const Error& error) {
  c.AddError(error.message(), "renderToPng");
  http::page::PageSet pages("templates", "[[", "]]");
  (void)pages.ParseFile(kErrorPagePath);
  http::page::PageData data;
  auto html = pages.Render(kErrorPage, data);
  if (!html) {
    c.AddError(html.error().message(), "name: error.html, data: <nil>");
    c.Data(500, "text/html", "");
    return;
  }
  c.Data(500, "text/html", std::move(*html));
}

}  // namespace

void registerRenderRoutes(HttpServer& s) {
  s.router().GET("/api/render", {auth::apiAuth(), [&s](Context& c) { return s.renderToPng(c); }});
}

boost::asio::awaitable<void> HttpServer::renderToPng(Context& c) {
  http::QueryValues query = http::ParseQuery(c.query());
  if (!query.Has("url")) {
    c.Empty(500);
    co_return;
  }
  auto image = co_await renderer_->RenderToPng(std::string(query.Get("url")));
  if (!image) {
    const Error& error = image.error();
    if (error.Is(ErrorCode::kInvalid)) {
      c.JSON(400, ErrorBody(error.message()));
    } else if (error.Is(ErrorCode::kBusy)) {
      c.SetHeader("Retry-After", "1");
      c.JSON(503, ErrorBody(error.message()));
    } else {
      ReplyStartFailure(c, error);
    }
    co_return;
  }
  c.File(*image);
}

}  // namespace plexora::api
