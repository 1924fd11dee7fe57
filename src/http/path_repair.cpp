#include "http/path_repair.h"

#include "base/ascii.h"
#include "http/percent_decode.h"

namespace plexora::http {

namespace {

// Takes an unsigned byte, so bytes from 0x80 up fall outside every range and get escaped. "%" is
// not kept either: a literal one becomes "%25" and survives the next decoding.
bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

// Splits at "/" and drops empty pieces.
std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // `i` ends at p.size() + 1, so an empty path also gets one pass, which pushes nothing. The
  // pieces are views into `p` and must not outlive it.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// True when `p` is its own cleaned form: rooted, with no empty, "." or ".."
// segment (a trailing "/" aside). Most paths asked for are.
bool AlreadyClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (size_t i = 1; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (AlreadyClean(p)) return std::string(p);
  std::vector<std::string_view> kept;
  for (std::string_view seg : Segments(p)) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

std::optional<std::string> DecodePath(std::string_view raw) {
  return PercentDecode(raw, PlusSign::kKept);
}

bool Decodable(std::string_view raw) {
  for (size_t i = raw.find('%'); i != std::string_view::npos; i = raw.find('%', i + 3)) {
    if (i + 2 >= raw.size() || HexValue(raw[i + 1]) < 0 || HexValue(raw[i + 2]) < 0) return false;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (KeptInPath(c)) {
      out += ch;
    } else {
      // `c` is unsigned, so both halves index 0 to 15: byte 0xC3 becomes "%C3".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<RoutePattern> RoutePattern::Parse(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    return Error("route pattern must begin with \"/\": " + std::string(pattern),
                 ErrorCode::kInvalid);
  }
  RoutePattern out;
  out.text_ = std::string(pattern);
  std::string_view rest = pattern.substr(1);
  // The final "/" comes off before the split, or it would be refused as an empty segment:
  // "/d/:id/" leaves "d/:id" and the flag.
  if (!rest.empty() && rest.back() == '/') {
    out.trailing_slash_ = true;
    rest.remove_suffix(1);
  }
  if (rest.empty()) return out;  // "/"
  size_t i = 0;
  while (true) {
    size_t j = rest.find('/', i);
    std::string_view seg = rest.substr(i, j == std::string_view::npos ? rest.size() - i : j - i);
    bool last = j == std::string_view::npos;
    if (seg.empty()) {
      return Error("empty segment in route pattern " + out.text_, ErrorCode::kInvalid);
    }
    if (seg.front() == ':' || seg.front() == '*') {
      if (seg.size() == 1) {
        return Error("unnamed parameter in route pattern " + out.text_, ErrorCode::kInvalid);
      }
      bool catch_all = seg.front() == '*';
      if (catch_all && (!last || out.trailing_slash_)) {
        return Error("catch-all must be the last segment of " + out.text_, ErrorCode::kInvalid);
      }
      out.segments_.push_back(
          {catch_all ? Segment::kCatchAll : Segment::kParam, std::string(seg.substr(1))});
    } else {
      if (seg.find_first_of(":*") != std::string_view::npos) {
        return Error("a parameter must be a whole segment in " + out.text_, ErrorCode::kInvalid);
      }
      out.segments_.push_back({Segment::kLiteral, std::string(seg)});
    }
    if (last) break;
    i = j + 1;
  }
  return out;
}

namespace {

// The shared walk of exact and case-insensitive matching. `rebuilt`, when not
// null, receives the path as the route spells it.
template <bool kFold>
bool MatchImpl(std::string_view path, const auto& segments, bool trailing_slash,
               RouteParams* params, std::string* rebuilt) {
  if (path.empty() || path.front() != '/') return false;
  size_t pos = 1;  // just after a "/"
  // Failure removes just the entries this call added. Engine::Serve hands one vector to route
  // after route, so a half-matched route must leave nothing behind.
  size_t added = params ? params->size() : 0;
  auto fail = [&] {
    if (params) params->resize(added);
    return false;
  };
  for (size_t k = 0; k < segments.size(); ++k) {
    const auto& seg = segments[k];
    if (seg.kind == std::decay_t<decltype(seg)>::kCatchAll) {
      // The rest with its leading "/": pos - 1 is that "/".
      std::string_view value = path.substr(pos - 1);
      if (params) params->emplace_back(seg.text, std::string(value));
      if (rebuilt) rebuilt->append(value);
      return true;
    }
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(pos, end - pos);
    if (seg.kind == std::decay_t<decltype(seg)>::kParam) {
      if (piece.empty()) return fail();
      if (params) params->emplace_back(seg.text, std::string(piece));
      if (rebuilt) {
        *rebuilt += '/';
        rebuilt->append(piece);
      }
    } else {
      bool same = kFold ? EqualsIgnoreCase(piece, seg.text) : piece == seg.text;
      if (!same) return fail();
      if (rebuilt) {
        *rebuilt += '/';
        *rebuilt += seg.text;
      }
    }
    bool last = k + 1 == segments.size();
    // For the pattern "/a/", the path "/a/" has end 2 and size 3, so end + 1 equals the size and
    // it matches; "/a" has end 2 and size 2 and fails.
    if (last) {
      // Either the path ends here, or the pattern wants one more "/".
      if (end == path.size()) {
        if (trailing_slash) return fail();
        return true;
      }
      // A catch-all after this segment would have been taken above.
      if (trailing_slash && end + 1 == path.size()) {
        if (rebuilt) *rebuilt += '/';
        return true;
      }
      return fail();
    }
    if (end == path.size()) {
      // The next segment, if it is a catch-all, still wants its "/".
      return fail();
    }
    pos = end + 1;
  }
  // The pattern "/" (no segments).
  if (path == "/") {
    if (rebuilt) *rebuilt = "/";
    return true;
  }
  return fail();
}

}  // namespace

bool RoutePattern::Match(std::string_view path, RouteParams* params) const {
  return MatchImpl<false>(path, segments_, trailing_slash_, params, nullptr);
}

// A failed walk can leave part of a path in `rebuilt`, so that text is returned only on success.
std::optional<std::string> RoutePattern::MatchFold(std::string_view path) const {
  std::string rebuilt;
  if (!MatchImpl<true>(path, segments_, trailing_slash_, nullptr, &rebuilt)) return std::nullopt;
  return rebuilt;
}

std::optional<std::string> FindRepair(std::string_view path,
                                      const std::vector<const RoutePattern*>& routes) {
  if (path.empty()) return std::nullopt;
  auto toggled = [](std::string_view p) -> std::optional<std::string> {
    if (p.size() > 1 && p.back() == '/') return std::string(p.substr(0, p.size() - 1));
    if (p.back() != '/') return std::string(p) + '/';
    return std::nullopt;  // "/" has nothing to remove
  };
  if (auto t = toggled(path)) {
    for (const RoutePattern* r : routes) {
      if (r->Match(*t, nullptr)) return t;
    }
  }
  std::string cleaned = CleanPath(path);
  std::optional<std::string> cleaned_toggled = toggled(cleaned);
  // Each candidate is tried on all routes before the next. With the route "/api/users",
  // "/API//Users/" cleans to "/API/Users/", which fails on its slash; the toggled "/API/Users"
  // then yields "/api/users".
  for (const std::string* candidate : {&cleaned, cleaned_toggled ? &*cleaned_toggled : nullptr}) {
    if (candidate == nullptr) continue;
    for (const RoutePattern* r : routes) {
      // A result equal to `path` is passed over, since redirecting there would repeat the same
      // request.
      if (auto fixed = r->MatchFold(*candidate); fixed && *fixed != path) return fixed;
    }
  }
  return std::nullopt;
}

}  // namespace plexora::http
