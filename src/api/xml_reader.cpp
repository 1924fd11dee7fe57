#include "api/xml_reader.h"

#include <cctype>
#include <optional>
#include <set>

#include "base/ascii.h"
#include "base/utf8.h"

namespace plexora::api::xml {

namespace {

bool IsXmlSpace(char32_t c) { return c == 0x20 || c == 0x9 || c == 0xD || c == 0xA; }

bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsNameStartChar(char32_t c) {
  return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) {
  return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The position in the document and the first failure. Every reading step
// below takes the cursor, returns false on failure, and leaves the reason
// in it; only the first reason counts.
struct Cursor {
  std::string_view s;
  size_t pos = 0;
  std::string error;
  size_t error_at = 0;

  bool Fail(std::string why) {
    if (error.empty()) {
      error = std::move(why);
      error_at = pos;
    }
    return false;
  }
  bool AtEnd() const { return pos >= s.size(); }
  bool Starts(std::string_view lit) const { return s.substr(pos).starts_with(lit); }
  // Consumes `lit` when the document goes on with it.
  bool Take(std::string_view lit) {
    if (!Starts(lit)) return false;
    pos += lit.size();
    return true;
  }
  bool Expect(std::string_view lit) {
    return Take(lit) || Fail("expected \"" + std::string(lit) + "\"");
  }
  // The code point at pos without consuming it; 0 bytes at the end or for a
  // byte that does not start well-formed UTF-8.
  size_t Peek(char32_t& out) const { return DecodeUtf8(s.substr(pos), out); }
  // Consumes one character; fails at the end, on broken UTF-8, or on a code
  // point XML does not allow.
  bool Next(char32_t& c) {
    if (AtEnd()) return Fail("unexpected end of the document");
    size_t n = Peek(c);
    if (n == 0) return Fail("the document is not valid UTF-8");
    if (!IsXmlChar(c)) return Fail("a character that XML does not allow");
    pos += n;
    return true;
  }
  // Skips white space; true when there was any.
  bool SkipSpace() {
    size_t start = pos;
    while (!AtEnd() && IsXmlSpace(static_cast<unsigned char>(s[pos]))) ++pos;
    return pos != start;
  }
};

// ---- Lexical pieces.

bool ReadName(Cursor& in, std::string& out) {
  size_t start = in.pos;
  char32_t c;
  size_t n = in.Peek(c);
  if (n == 0 || !IsNameStartChar(c)) return in.Fail("expected a name");
  in.pos += n;
  while ((n = in.Peek(c)) != 0 && IsNameChar(c)) in.pos += n;
  out.assign(in.s.substr(start, in.pos - start));
  return true;
}

// The digits of a character reference, in `base`. Values beyond Unicode
// stop growing (and are refused by the caller) however many digits follow.
bool ReadCharRefDigits(Cursor& in, int base, char32_t& value) {
  size_t digits = 0;
  for (; !in.AtEnd(); ++in.pos, ++digits) {
    char ch = in.s[in.pos];
    int d = base == 16 ? (std::isxdigit(static_cast<unsigned char>(ch)) ? HexValue(ch) : -1)
                       : (ch >= '0' && ch <= '9' ? ch - '0' : -1);
    if (d < 0) break;
    if (value <= 0x10FFFF) value = value * base + static_cast<char32_t>(d);
  }
  return digits > 0 || in.Fail("a character reference without digits");
}

std::optional<char32_t> PredefinedEntity(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  return std::nullopt;
}

// At '&': one of the five predefined entities or a character reference. Its
// character goes to `text` unless that is null.
bool ReadReference(Cursor& in, std::string* text) {
  ++in.pos;  // '&'
  char32_t value = 0;
  if (in.Take("#x")) {
    if (!ReadCharRefDigits(in, 16, value)) return false;
  } else if (in.Take("#")) {
    if (!ReadCharRefDigits(in, 10, value)) return false;
  } else {
    std::string name;
    if (!ReadName(in, name)) return false;
    std::optional<char32_t> known = PredefinedEntity(name);
    if (!known) return in.Fail("unknown entity &" + name + ";");
    value = *known;
  }
  if (!in.Expect(";")) return false;
  if (!IsXmlChar(value)) {
    return in.Fail("a character reference to a character XML does not allow");
  }
  if (text != nullptr) AppendUtf8(*text, value);
  return true;
}

// After "<!--".
bool ReadComment(Cursor& in) {
  for (;;) {
    if (in.Take("--")) return in.Expect(">");  // "--" may only close the comment
    char32_t c;
    if (!in.Next(c)) return false;
  }
}

// After "<?": a processing instruction; the target "xml" is reserved for
// the declaration at the very start.
bool ReadProcessingInstruction(Cursor& in) {
  std::string target;
  if (!ReadName(in, target)) return false;
  if (EqualsIgnoreCase(target, "xml")) {
    return in.Fail("an XML declaration that is not at the start");
  }
  if (in.Take("?>")) return true;
  if (!in.SkipSpace()) return in.Fail("expected a blank after the processing instruction's target");
  for (;;) {
    if (in.Take("?>")) return true;
    char32_t c;
    if (!in.Next(c)) return false;
  }
}

// A quoted attribute value; its text (references resolved) goes to `out`.
bool ReadQuoted(Cursor& in, std::string& out) {
  if (in.AtEnd() || (in.s[in.pos] != '"' && in.s[in.pos] != '\'')) {
    return in.Fail("expected a quoted value");
  }
  char quote = in.s[in.pos++];
  for (;;) {
    if (in.AtEnd()) return in.Fail("unexpected end of the document");
    char ch = in.s[in.pos];
    if (ch == quote) {
      ++in.pos;
      return true;
    }
    if (ch == '<') return in.Fail("'<' inside an attribute value");
    if (ch == '&') {
      if (!ReadReference(in, &out)) return false;
      continue;
    }
    char32_t c;
    if (!in.Next(c)) return false;
    AppendUtf8(out, c);
  }
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Name="value" pairs up to '>', "/>" or "?>" (not consumed). Each pair needs
// a blank before it; a name may appear only once. Collected unless
// `collect` is null.
bool ReadAttributes(Cursor& in, Attributes* collect) {
  std::set<std::string> seen;
  for (;;) {
    bool blank = in.SkipSpace();
    if (in.Starts(">") || in.Starts("/>") || in.Starts("?>")) return true;
    if (!blank) return in.Fail("expected a blank before an attribute");
    std::string name;
    if (!ReadName(in, name)) return false;
    if (!seen.insert(name).second) return in.Fail("the attribute " + name + " appears twice");
    in.SkipSpace();
    if (!in.Expect("=")) return false;
    in.SkipSpace();
    std::string value;
    if (!ReadQuoted(in, value)) return false;
    if (collect != nullptr) collect->emplace_back(std::move(name), std::move(value));
  }
}

// After "<?xml": version (1.0), then optional encoding (UTF-8 only, as that
// is what is read) and standalone, in that order.
bool ReadDeclaration(Cursor& in) {
  Attributes attrs;
  if (!ReadAttributes(in, &attrs) || !in.Expect("?>")) return false;
  size_t i = 0;
  auto next_is = [&](std::string_view name) { return i < attrs.size() && attrs[i].first == name; };
  if (!next_is("version")) return in.Fail("the declaration has no version");
  if (attrs[i].second != "1.0") return in.Fail("unsupported XML version " + attrs[i].second);
  ++i;
  if (next_is("encoding")) {
    if (!EqualsIgnoreCase(attrs[i].second, "utf-8")) {
      return in.Fail("unsupported encoding " + attrs[i].second);
    }
    ++i;
  }
  if (next_is("standalone")) {
    if (attrs[i].second != "yes" && attrs[i].second != "no") {
      return in.Fail("bad standalone value");
    }
    ++i;
  }
  if (i != attrs.size()) return in.Fail("unknown item " + attrs[i].first + " in the declaration");
  return true;
}

// Comments, processing instructions and blanks, outside the root.
bool ReadMisc(Cursor& in) {
  for (;;) {
    in.SkipSpace();
    if (in.Take("<!--")) {
      if (!ReadComment(in)) return false;
    } else if (in.Take("<?")) {
      if (!ReadProcessingInstruction(in)) return false;
    } else {
      return true;
    }
  }
}

// Line ends are read as "\n", whether written "\r\n" or "\r".
void AppendText(Cursor& in, std::string& out, char32_t c) {
  if (c == '\r') {
    in.Take("\n");
    c = '\n';
  }
  AppendUtf8(out, c);
}

// ---- The root element and what is lifted out of it.

using Fields = std::map<std::string, std::string, std::less<>>;

struct OpenElement {
  std::string name;
  std::string* text;  // where its direct text goes: a wanted child of the root, or nowhere
};

struct Walk {
  Cursor& in;
  const RootFields& rules;
  Fields& fields;
  std::vector<OpenElement> open;
};

std::string_view LocalName(std::string_view name) {
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos)
    name.remove_prefix(colon + 1);
  return name;
}

// After '<': a start tag. Opens the element unless it is empty ("/>"). A
// child of the root may be refused, or wanted: then its text starts anew.
bool ReadStartTag(Walk& w) {
  std::string name;
  if (!ReadName(w.in, name) || !ReadAttributes(w.in, nullptr)) return false;
  bool empty = w.in.Starts("/>");
  if (!w.in.Expect(empty ? "/>" : ">")) return false;

  std::string* text = nullptr;
  if (w.open.size() == 1) {
    std::string_view local = LocalName(name);
    for (const auto& [refused, why] : w.rules.refused) {
      if (local == refused) return w.in.Fail(std::string(why));
    }
    for (std::string_view wanted : w.rules.wanted) {
      if (local == wanted) {
        text = &w.fields[std::string(wanted)];
        text->clear();
      }
    }
  }
  if (!empty) w.open.push_back({std::move(name), text});
  return true;
}

// After "</".
bool ReadEndTag(Walk& w) {
  std::string name;
  if (!ReadName(w.in, name)) return false;
  w.in.SkipSpace();
  if (!w.in.Expect(">")) return false;
  if (name != w.open.back().name) {
    return w.in.Fail("</" + name + "> closes <" + w.open.back().name + ">");
  }
  w.open.pop_back();
  return true;
}

// After "<![CDATA[".
bool ReadCdata(Cursor& in, std::string* text) {
  while (!in.Take("]]>")) {
    char32_t c;
    if (!in.Next(c)) return false;
    if (text != nullptr) AppendText(in, *text, c);
  }
  return true;
}

// The root element and everything in it, one item at a time.
bool ReadRoot(Walk& w) {
  Cursor& in = w.in;
  if (!in.Expect("<") || !ReadStartTag(w)) return false;
  while (!w.open.empty()) {
    if (in.AtEnd()) return in.Fail("<" + w.open.back().name + "> is never closed");
    std::string* text = w.open.back().text;
    bool ok = true;
    if (in.Take("</")) {
      ok = ReadEndTag(w);
    } else if (in.Take("<!--")) {
      ok = ReadComment(in);
    } else if (in.Take("<![CDATA[")) {
      ok = ReadCdata(in, text);
    } else if (in.Take("<?")) {
      ok = ReadProcessingInstruction(in);
    } else if (in.Starts("<!")) {
      ok = in.Fail("a declaration inside an element");
    } else if (in.Take("<")) {
      ok = ReadStartTag(w);
    } else if (in.Starts("&")) {
      ok = ReadReference(in, text);
    } else if (in.Starts("]]>")) {
      ok = in.Fail("\"]]>\" in character data");
    } else {
      char32_t c;
      ok = in.Next(c);
      if (ok && text != nullptr) AppendText(in, *text, c);
    }
    if (!ok) return false;
  }
  return true;
}

bool ReadDocument(Walk& w) {
  Cursor& in = w.in;
  in.Take("\xEF\xBB\xBF");
  if (in.Starts("<?xml") && in.pos + 5 < in.s.size() &&
      (IsXmlSpace(static_cast<unsigned char>(in.s[in.pos + 5])) || in.s[in.pos + 5] == '?')) {
    in.pos += 5;
    if (!ReadDeclaration(in)) return false;
  }
  if (!ReadMisc(in)) return false;
  if (in.Starts("<!DOCTYPE")) return in.Fail("a document type declaration is not accepted");
  if (in.AtEnd()) return in.Fail("the document has no root element");
  if (!in.Starts("<")) return in.Fail("text before the root element");
  if (!ReadRoot(w) || !ReadMisc(in)) return false;
  if (!in.AtEnd()) return in.Fail("content after the root element");
  return true;
}

}  // namespace

Result<Fields> ReadRootFields(std::string_view doc, const RootFields& rules) {
  Cursor in;
  in.s = doc;
  Fields fields;
  Walk walk{in, rules, fields, {}};
  if (!ReadDocument(walk)) {
    return Error("invalid XML at byte " + std::to_string(in.error_at) + ": " + in.error,
                 ErrorCode::kInvalid);
  }
  return fields;
}

}  // namespace plexora::api::xml
