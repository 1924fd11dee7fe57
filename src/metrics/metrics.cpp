/*
 * Maps route patterns to groups and groups to label text, and holds the process-wide figures
 * behind one accessor per subsystem. Each accessor returns a function-local static, built
 * thread-safely on the first call and shared by later ones. The connection figures are pulled
 * instead of bumped: a stored callback is run when they are sampled.
 */
#include "metrics/metrics.h"

#include <mutex>

namespace plexora::metrics {

namespace {

struct RouteRow {
  std::string_view pattern;
  RouteGroup group;
};

// The route table, by group. A route added elsewhere and not listed here
// still counts, as "other".
constexpr RouteRow kRoutes[] = {
    {"/public/*filepath", RouteGroup::kStatic},
    {"/app/*filepath", RouteGroup::kStatic},
    {"/img/*filepath", RouteGroup::kStatic},
    {"/", RouteGroup::kIndex},
    {"/dashboard/*_", RouteGroup::kIndex},
    {"/api/dashboards/:id", RouteGroup::kDashboards},
    {"/api/search/", RouteGroup::kDashboards},
    {"/api/dashboard", RouteGroup::kDashboards},
    {"/login/*_", RouteGroup::kLogin},
    {"/login", RouteGroup::kLogin},
    {"/logout", RouteGroup::kLogin},
    {"/register/*_", RouteGroup::kRegister},
    {"/api/register/user", RouteGroup::kRegister},
    {"/api/render", RouteGroup::kRender},
    {"/api/health", RouteGroup::kHealth},
    {"/metrics", RouteGroup::kMetrics},
};

}  // namespace

std::string_view RouteGroupName(RouteGroup g) {
  switch (g) {
    case RouteGroup::kStatic:
      return "static";
    case RouteGroup::kIndex:
      return "index";
    case RouteGroup::kDashboards:
      return "dashboards";
    case RouteGroup::kLogin:
      return "login";
    case RouteGroup::kRegister:
      return "register";
    case RouteGroup::kRender:
      return "render";
    case RouteGroup::kHealth:
      return "health";
    case RouteGroup::kMetrics:
      return "metrics";
    case RouteGroup::kOther:
      return "other";
    // Both leave the switch for the return below it; without a default, compilers can warn when a
    // new group has no name.
    case RouteGroup::kUnmatched:
    case RouteGroup::kCount:
      break;
  }
  return "unmatched";
}

RouteGroup RouteGroupOf(std::string_view pattern) {
  if (pattern.empty()) return RouteGroup::kUnmatched;
  for (const RouteRow& r : kRoutes) {
    // The pattern text must match exactly, not the request path: "/api/dashboards/:id" gives
    // kDashboards, while "/api/dashboards/42" would end as kOther.
    if (r.pattern == pattern) return r.group;
  }
  return RouteGroup::kOther;
}

std::string_view DbErrorName(DbError k) {
  switch (k) {
    case DbError::kConnect:
      return "connect";
    case DbError::kExchange:
      return "exchange";
    case DbError::kServer:
    case DbError::kCount:
      break;
  }
  return "server";
}

HttpFigures& Http() {
  static HttpFigures f;
  return f;
}

namespace {
// The sampler is set once at start and read at each scrape; the lock is
// never taken on a request's path.
std::mutex sampler_mu;
}  // namespace

void DbFigures::SetConnections(std::function<Connections()> sample) {
  std::lock_guard<std::mutex> lock(sampler_mu);
  connections_ = std::move(sample);
}

bool DbFigures::SampleConnections(Connections* out) const {
  // The callback is copied under the lock but run after its release, so a slow one cannot hold up
  // SetConnections, and one that calls SetConnections does not deadlock.
  std::function<Connections()> sample;
  {
    std::lock_guard<std::mutex> lock(sampler_mu);
    sample = connections_;
  }
  // With no callback set, *out is left untouched, so callers must test the result first.
  if (!sample) return false;
  *out = sample();
  return true;
}

DbFigures& Db() {
  static DbFigures f;
  return f;
}

RenderFigures& Render() {
  static RenderFigures f;
  return f;
}

HashFigures& Hashing() {
  static HashFigures f;
  return f;
}

LogFigures& Log() {
  static LogFigures f;
  return f;
}

}  // namespace plexora::metrics
