// Fuzzes the router's pure path code: cleaning, decoding, escaping, pattern
// parsing and matching, and the repairs. Each property that must hold for
// every input traps when it does not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/path_repair.h"

namespace {

using plexora::http::CleanPath;
using plexora::http::DecodePath;
using plexora::http::EscapePath;
using plexora::http::FindRepair;
using plexora::http::RouteParams;
using plexora::http::RoutePattern;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

const std::vector<RoutePattern>& Table() {
  static const std::vector<RoutePattern> kTable = [] {
    std::vector<RoutePattern> t;
    for (const char* p :
         {"/public/*filepath", "/app/*filepath", "/img/*filepath", "/api/dashboards/:id",
          "/api/search/", "/api/dashboard", "/login/*_", "/login", "/logout", "/register/*_",
          "/api/register/user", "/api/render", "/", "/dashboard/*_"}) {
      t.push_back(*RoutePattern::Parse(p));
    }
    return t;
  }();
  return kTable;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string clean = CleanPath(in);
  Check(!clean.empty() && clean.front() == '/');
  Check(clean.find("//") == std::string::npos);
  Check(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  Check(CleanPath(clean) == clean);

  std::string escaped = EscapePath(in);
  for (char c : escaped) Check(c > ' ' && c < 0x7F && c != '?' && c != '#' && c != '"');
  auto back = DecodePath(escaped);
  Check(back && *back == in);

  if (auto p = RoutePattern::Parse(in)) {
    RouteParams params;
    (void)p->Match(in, &params);
    (void)p->MatchFold(in);
  }

  std::vector<const RoutePattern*> routes;
  for (const auto& r : Table()) routes.push_back(&r);
  for (const auto& r : Table()) {
    RouteParams params;
    bool exact = r.Match(in, &params);
    auto folded = r.MatchFold(in);
    // An exact match is also a folded one, spelled the same.
    if (exact) Check(folded && *folded == in);
    if (!exact) Check(params.empty());
    // A folded match, spelled as the route spells it, matches exactly.
    if (folded) Check(r.Match(*folded, nullptr));
  }
  if (auto fixed = FindRepair(in, routes)) {
    Check(*fixed != in);
    bool matches = false;
    for (const auto& r : Table()) matches = matches || r.Match(*fixed, nullptr);
    Check(matches);
  }
  return 0;
}
