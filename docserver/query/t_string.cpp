// Strings and binaries: MATCH (RE2), UPCASE, DOWNCASE, BINARY.
#include <re2/re2.h>

#include <list>
#include <unordered_map>

#include "docserver/query/terms.h"

namespace plexora::docserver {

namespace {

// Compiled patterns, per thread: a FILTER with MATCH runs the same pattern
// over every row.
class RegexCache {
 public:
  // A hit moves the pattern's node to the front of the list; `splice` relinks it without
  // invalidating the iterator kept in the map. A miss compiles the pattern and puts it at the
  // front. The shared pointer keeps a regex usable by its holder even after eviction.
  std::shared_ptr<const re2::RE2> Get(const std::string& pattern) {
    auto it = map_.find(pattern);
    if (it != map_.end()) {
      order_.splice(order_.begin(), order_, it->second.second);
      return it->second.first;
    }
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(pattern, opts);
    // The failed regex still goes back to the caller, who must check `ok()` before matching.
    if (!re->ok()) return re;  // errors are not worth remembering
    order_.push_front(pattern);
    map_[pattern] = {re, order_.begin()};
    // Checked after the insert, so a 65th pattern evicts the least recently used one. The map
    // entry goes first because its key is read from the list's last node.
    if (map_.size() > kCapacity) {
      map_.erase(order_.back());
      order_.pop_back();
    }
    return re;
  }

 private:
  static constexpr size_t kCapacity = 64;
  // Most recently used first; holds the same patterns as `map_`, whose entries point at their
  // nodes here.
  std::list<std::string> order_;
  std::unordered_map<std::string,
                     std::pair<std::shared_ptr<const re2::RE2>, std::list<std::string>::iterator>>
      map_;
};

// Offsets count bytes of the UTF-8 text, as RethinkDB's do (unlike COUNT
// and SLICE, which count code points).
Datum Span(std::string_view text, const re2::StringPiece& piece) {
  boost::json::object o;
  // `piece` must point into `text`, since the offset is a pointer difference. Matching `b` in "éb"
  // gives start 2 and end 3, as "é" takes two bytes.
  auto start = static_cast<double>(piece.data() - text.data());
  o["str"] = std::string_view(piece.data(), piece.size());
  o["start"] = start;
  o["end"] = start + static_cast<double>(piece.size());
  return o;
}

// The code point at `i` of UTF-8 text and its length in bytes; a broken
// sequence reads as its first byte alone.
std::pair<char32_t, size_t> CodePointAt(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + len > text.size()) return {c, 1};
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {c, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// Unicode's White_Space characters: what separates words in a split.
bool IsBlank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// A combining mark stays with the character before it when a text is split
// into characters.
bool IsCombiningMark(std::string_view code_point) {
  static const re2::RE2 mark("\\pM");
  return re2::RE2::FullMatch(code_point, mark);
}

// The byte offset where the blank, or the non-blank, run at `i` ends.
size_t SkipBlanks(std::string_view text, size_t i, bool blank) {
  while (i < text.size()) {
    auto [cp, len] = CodePointAt(text, i);
    if (IsBlank(cp) != blank) break;
    i += len;
  }
  return i;
}

}  // namespace

std::shared_ptr<const re2::RE2> CachedRegex(const std::string& pattern) {
  thread_local RegexCache cache;
  return cache.Get(pattern);
}

Val EvalMatch(Scope& s) {
  Datum text_d = s.ArgDatum(0);
  Datum pattern_d = s.ArgDatum(1);
  std::string_view text = AsString(text_d);
  std::string pattern(AsString(pattern_d));
  auto re = CachedRegex(pattern);
  if (!re->ok()) {
    FailLogic("Error in regexp `" + pattern + "` (portion `" + re->error_arg() +
              "`): " + re->error());
  }
  int groups = re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(groups) + 1);
  if (!re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED,
                 pieces.data(), groups + 1)) {
    return Datum(nullptr);
  }
  boost::json::object out = Span(text, pieces[0]).get_object();
  boost::json::array group_list;
  for (int g = 1; g <= groups; ++g) {
    const auto& p = pieces[static_cast<size_t>(g)];
    group_list.push_back(p.data() ? Span(text, p) : Datum(nullptr));
  }
  out["groups"] = std::move(group_list);
  return Datum(std::move(out));
}

Val EvalUpcase(Scope& s) {
  std::string out(AsString(s.ArgDatum(0)));
  for (auto& c : out) {
    // Only ASCII letters change; bytes of multi-byte UTF-8 characters fall outside the range.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Datum(out);
}

Val EvalDowncase(Scope& s) {
  std::string out(AsString(s.ArgDatum(0)));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Datum(out);
}

Val EvalSplit(Scope& s) {
  Datum text_d = s.ArgDatum(0);
  std::string_view text = AsString(text_d);
  std::optional<std::string> sep;
  if (s.argc() >= 2) {
    Datum d = s.ArgDatum(1);
    if (!d.is_null()) sep = std::string(AsString(d));
  }
  int64_t limit = -1;
  if (s.argc() == 3) limit = AsInteger(s.ArgDatum(2));
  boost::json::array out;
  auto room = [&] { return limit < 0 || static_cast<int64_t>(out.size()) < limit; };
  if (!sep) {
    // Runs of blanks separate; blanks at either end are dropped.
    size_t i = SkipBlanks(text, 0, true);
    while (i < text.size()) {
      if (!room()) {
        out.push_back(boost::json::string(text.substr(i)));  // the rest, as it is
        break;
      }
      size_t j = SkipBlanks(text, i, false);
      out.push_back(boost::json::string(text.substr(i, j - i)));
      i = SkipBlanks(text, j, true);
    }
  } else if (sep->empty()) {
    size_t i = 0;
    while (i < text.size()) {
      if (!room()) {
        out.push_back(boost::json::string(text.substr(i)));
        break;
      }
      size_t j = i + CodePointAt(text, i).second;
      while (j < text.size()) {
        size_t len = CodePointAt(text, j).second;
        if (!IsCombiningMark(text.substr(j, len))) break;
        j += len;
      }
      out.push_back(boost::json::string(text.substr(i, j - i)));
      i = j;
    }
  } else {
    size_t i = 0;
    while (true) {
      size_t j = room() ? text.find(*sep, i) : std::string_view::npos;
      if (j == std::string_view::npos) {
        out.push_back(boost::json::string(text.substr(i)));
        break;
      }
      out.push_back(boost::json::string(text.substr(i, j - i)));
      i = j + sep->size();
    }
  }
  return Datum(std::move(out));
}

Val EvalBinary(Scope& s) {
  Datum d = s.ArgDatum(0);
  if (TypeOf(d) == DatumType::kBinary) return d;
  return MakeBinary(AsString(d));
}

}  // namespace plexora::docserver
