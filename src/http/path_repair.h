// Pure path helpers of the router: cleaning a path, percent-decoding and
// re-escaping it, route patterns (literal segments, ":name" segments, a final
// "*name" catch-all) with exact and case-insensitive matching, and the two
// repairs tried when no route matches (trailing slash, then the cleaned path
// without regard to letter case).
//
// Nothing here touches the network or the file system, so the fuzz target
// exercises it directly.
//
// Thread safety: pure functions; a RoutePattern is immutable once parsed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace plexora::http {

// The rooted, shortest path equivalent to `p`: "." and ".." segments
// resolved (never above the root), repeated "/" folded, a trailing "/" kept.
// "" becomes "/".
std::string CleanPath(std::string_view p);

// `raw` with each "%XX" decoded once ("+" stays "+"). nullopt when a "%" is
// not followed by two hex digits.
std::optional<std::string> DecodePath(std::string_view raw);
// Whether DecodePath(raw) succeeds, without making the decoded copy.
bool Decodable(std::string_view raw);

// `path` escaped for a URL path: unreserved characters, sub-delims, ":", "@"
// and "/" stand as they are, every other byte becomes "%XX". So the result
// never holds a blank, "?", "#", "%" not of an escape, or a control byte.
std::string EscapePath(std::string_view path);

using RouteParams = std::vector<std::pair<std::string, std::string>>;

class RoutePattern {
 public:
  // A pattern starts with "/"; ":name" must be a whole segment and "*name"
  // the last one; names must not be empty.
  static Result<RoutePattern> Parse(std::string_view pattern);

  const std::string& text() const { return text_; }

  // True when `path` matches exactly; the parameters are appended to
  // `params` when it is not null. A ":name" segment matches one non-empty
  // segment; "*name" matches the rest of the path with its leading "/".
  bool Match(std::string_view path, RouteParams* params) const;

  // Matches without regard to the case of literal segments. On success the
  // path spelled as the route spells it, parameter text kept as sent.
  std::optional<std::string> MatchFold(std::string_view path) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kParam, kCatchAll } kind;
    std::string text;  // the literal, or the parameter's name
  };
  std::string text_;
  std::vector<Segment> segments_;  // the pattern split at "/", leading "/" dropped
  bool trailing_slash_ = false;    // the pattern ends with "/" (after a literal)
};

// The path to redirect to when `path` matched none of `routes` (the routes of
// the request's method), or nullopt. Tries, in order: `path` with one
// trailing "/" added or removed; then the cleaned path, and the cleaned path
// with its trailing "/" toggled, without regard to letter case. The caller
// skips the repairs for "/" and for CONNECT.
std::optional<std::string> FindRepair(std::string_view path,
                                      const std::vector<const RoutePattern*>& routes);

}  // namespace plexora::http
