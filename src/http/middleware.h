// The steps every route (and the not-found handling) runs first:
//
//   Recovery()   catches an exception thrown by any later step, writes
//                "YYYY/MM/DD HH:MM:SS PANIC: <what>" and a stack trace to
//                standard error in one write, and answers 500 with no body
//                (unless a reply was already written). The access-log step
//                is skipped by the unwinding, so such a request leaves no
//                entry.
//   AccessLog()  times the rest of the chain and writes one entry (the line
//                and the request's recorded errors) with one log::Raw call,
//                so entries never interleave with each other or log lines.
//   CacheHeadersMiddleware() (declared in http_server.h) adds the
//                Cache-Control header before the later steps run.
//
// The formatting helpers are pure so the tests can pin every byte.
//
// Thread safety: the steps keep no state; they may run on many tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/context.h"

namespace plexora::http {

Handler Recovery();
Handler AccessLog();

// The step that adds "Cache-Control: max-age=0, public, must-revalidate,
// proxy-revalidate" to every reply.
Handler CacheHeadersMiddleware();

// A duration the way Go's time.Duration prints it: "0s", "850ns",
// "1.234µs", "12.5ms", "2.5s", "1m2.5s", "1h2m3s" (shortest decimal,
// trailing zeros dropped).
std::string FormatDuration(std::chrono::nanoseconds d);

// The client as the access log shows it. Headers naming the client are
// believed only from a trusted proxy (anyone else could write any address
// there): from one, X-Real-IP if not empty, else the last entry of
// X-Forwarded-For that is not a trusted proxy itself; otherwise, and by
// default, the peer's host:port.
std::string ClientAddress(const Context& c);
// The same without the peer's port: the key for counting a client's
// attempts.
std::string ClientHost(const Context& c);

// The peers whose X-Real-IP and X-Forwarded-For are believed: addresses
// and CIDR ranges, separated by commas or blanks; empty trusts none. An
// entry that is neither is an error naming it, and nothing changes. Set
// before serving.
Result<void> SetTrustedProxies(std::string_view list);
inline constexpr std::string_view kTrustedProxiesVariable = "PLEXORA_TRUSTED_PROXIES";

struct AccessEntry {
  std::time_t end = 0;  // when the chain finished
  unsigned status = 0;  // 0 when no step set one
  std::chrono::nanoseconds latency{0};
  std::string client;
  std::string method;
  std::string path;  // without the query
  std::vector<RecordedError> errors;
};

// The whole entry, the line and two lines per error, in local time:
// "[PLEXORA] 2015/01/20 - 10:00:05 |\x1b[97;42m 200 \x1b[0m|     1.234ms |
// 127.0.0.1:5000  GET /api/search/\n".
std::string FormatAccessEntry(const AccessEntry& e);

// The ANSI colour sequence of a status class.
std::string_view StatusColour(unsigned status);

// Whether access-log entries colour their status. On by default; the
// process entry turns it off when standard output is not a terminal (a
// journal or a file), and the entries keep their layout without the codes.
void SetAccessLogColours(bool on);

}  // namespace plexora::http
