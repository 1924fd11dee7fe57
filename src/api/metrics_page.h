// The /metrics page: every figure of metrics/ and the process's own, as
// Prometheus metric families in its text format (prometheus-cpp's
// serializer). Built when scraped; nothing here runs on a request's path.
//
// Thread safety: may be called from many threads at once.
#pragma once

#include <string>
#include <string_view>

namespace plexora::api {

// The page's body.
std::string MetricsPage();

// Its Content-Type.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Whether an Authorization header carries `token` as a bearer token. The
// comparison takes the same time wherever the texts differ.
bool BearerMatches(std::string_view authorization, std::string_view token);

}  // namespace plexora::api
