/*
 * Turns page text with embedded actions into a flat list of nodes and renders it against JSON
 * data, escaping a value for the spot in the HTML where it lands. ParseTemplate() cuts the text at
 * the delimiters and runs Advance() over the literal parts, so a Ctx follows the markup through
 * tags, attributes, scripts and styles; an action node keeps a copy of the Ctx at its place.
 * Execute() looks values up and passes them with that Ctx to Escape(), so rendering reads no
 * markup. PageSet holds parsed pages and failure reasons by name; Render() finds a page only after
 * it was parsed.
 */
#include "http/template.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/json.h"

namespace plexora::http::page {

namespace {

// ---------------------------------------------------------------------------
// Where in the markup an action stands.

enum class State {
  kText,         // element content
  kTag,          // inside a tag, between attributes
  kAttrName,     // inside an attribute's name
  kAfterName,    // after a name, before "=" or the next attribute
  kBeforeValue,  // after "=", before the value
  kAttr,         // inside an attribute's value
  kRcdata,       // content of title / textarea
  kScript,       // content of script
  kStyle,        // content of style
  kComment,      // inside <!-- -->
};
enum class AttrKind { kPlain, kUrl, kScript, kStyle };
enum class Delim { kDouble, kSingle, kSpace };
enum class Js { kCode, kDouble, kSingle, kTemplate, kLineComment, kBlockComment };
enum class Css { kCode, kDouble, kSingle, kComment };
// kStart means nothing of the URL is out yet, so a value there could still supply the scheme.
// kQuery also covers the part after "#", and a URL does not leave it before the attribute ends.
enum class UrlPart { kStart, kPath, kQuery };

// The parser's position in the markup, carried from one literal chunk to the next. The sub-states
// only count in their own place: `js` in scripts and event attributes, `css` in styles, `url` in
// URL attributes, `delim` while state is kAttr. They are reset on entry, so old values elsewhere
// do no harm.
struct Ctx {
  State state = State::kText;
  AttrKind attr = AttrKind::kPlain;
  Delim delim = Delim::kDouble;
  Js js = Js::kCode;
  Css css = Css::kCode;
  UrlPart url = UrlPart::kStart;
  // Cleared by a closing tag, which makes EndOfTag() fall back to plain text at its ">".
  std::string element;  // the open tag's name, lower case
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// `prefix` must already be lower case, as only `s` is folded. `at` must not exceed s.size(), or
// the unsigned subtraction wraps and the length check passes.
bool StartsWithFold(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[at + i]) != prefix[i]) return false;
  }
  return true;
}

// Decides which language an attribute's value is in. A namespace and then a "data-" prefix are
// dropped first, so "xlink:href" is judged as "href" and "data-onclick" as "onclick". Names
// outside the list still count as URLs when they contain "src", "uri" or "url": "data-img-src"
// becomes "img-src" and ends as kUrl.
AttrKind KindOfAttribute(std::string name) {
  for (char& c : name) c = Lower(c);
  if (auto colon = name.find(':'); colon != std::string::npos) {
    // Namespace declarations take a URI as their value, whatever name follows the colon.
    if (name.compare(0, colon, "xmlns") == 0) return AttrKind::kUrl;
    name = name.substr(colon + 1);
  }
  if (name.compare(0, 5, "data-") == 0) name = name.substr(5);
  if (name.size() > 2 && name.compare(0, 2, "on") == 0) return AttrKind::kScript;
  if (name == "style") return AttrKind::kStyle;
  static constexpr std::string_view kUrlAttrs[] = {
      "action", "archive",    "background", "cite",   "classid",  "codebase",
      "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
      "poster", "profile",    "src",        "srcset", "usemap"};
  for (std::string_view a : kUrlAttrs) {
    if (name == a) return AttrKind::kUrl;
  }
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrKind::kUrl;
  }
  return AttrKind::kPlain;
}

// Moves the script state over the character at `i`. `i` is the caller's loop index: it is advanced
// here when two characters belong together, and the caller's own ++i then steps past the second
// one.
void StepJs(Js& js, std::string_view s, size_t& i) {
  char c = s[i];
  char next = i + 1 < s.size() ? s[i + 1] : '\0';
  switch (js) {
    case Js::kCode:
      if (c == '"')
        js = Js::kDouble;
      else if (c == '\'')
        js = Js::kSingle;
      else if (c == '`')
        js = Js::kTemplate;
      else if (c == '/' && next == '/')
        js = Js::kLineComment, ++i;
      else if (c == '/' && next == '*')
        js = Js::kBlockComment, ++i;
      break;
    case Js::kDouble:
    case Js::kSingle:
    case Js::kTemplate: {
      char close = js == Js::kDouble ? '"' : js == Js::kSingle ? '\'' : '`';
      // The escaped character is skipped unseen, so \" does not end the string. A backslash at the
      // end of the chunk pushes `i` past the end, which just finishes the caller's loop.
      if (c == '\\')
        ++i;
      else if (c == close)
        js = Js::kCode;
      break;
    }
    case Js::kLineComment:
      if (c == '\n') js = Js::kCode;
      break;
    case Js::kBlockComment:
      if (c == '*' && next == '/') js = Js::kCode, ++i;
      break;
  }
}

// The style counterpart of StepJs(), with the same contract for `i`.
void StepCss(Css& css, std::string_view s, size_t& i) {
  char c = s[i];
  char next = i + 1 < s.size() ? s[i + 1] : '\0';
  switch (css) {
    case Css::kCode:
      if (c == '"')
        css = Css::kDouble;
      else if (c == '\'')
        css = Css::kSingle;
      else if (c == '/' && next == '*')
        css = Css::kComment, ++i;
      break;
    case Css::kDouble:
    case Css::kSingle:
      if (c == '\\')
        ++i;
      else if (c == (css == Css::kDouble ? '"' : '\''))
        css = Css::kCode;
      break;
    case Css::kComment:
      if (c == '*' && next == '/') css = Css::kCode, ++i;
      break;
  }
}

// Picks the content state once a tag's ">" is reached. Script and style start in code state,
// because a new element inherits nothing from an earlier one.
void EndOfTag(Ctx& ctx) {
  if (ctx.element == "script") {
    ctx.state = State::kScript;
    ctx.js = Js::kCode;
  } else if (ctx.element == "style") {
    ctx.state = State::kStyle;
    ctx.css = Css::kCode;
  } else if (ctx.element == "title" || ctx.element == "textarea") {
    ctx.state = State::kRcdata;
  } else {
    ctx.state = State::kText;
  }
}

// A closing tag of the raw-text element at `i` ("</script", case aside).
bool ClosesElement(std::string_view s, size_t i, const std::string& element) {
  // The check on i + 1 also guarantees i + 2 <= s.size(), which StartsWithFold() relies on.
  if (s[i] != '<' || i + 1 >= s.size() || s[i + 1] != '/') return false;
  if (!StartsWithFold(s, i + 2, element)) return false;
  size_t after = i + 2 + element.size();
  // The name has to end here, so "</scripty" does not close a script. The end of the chunk counts
  // as an end of the name.
  return after >= s.size() || IsSpace(s[after]) || s[after] == '>' || s[after] == '/';
}

// Moves `ctx` over the literal markup `s`.
void Advance(Ctx& ctx, std::string_view s) {
  // A state that has read up to `j` sets i to j - 1, and one that wants the same character seen
  // again in a new state does --i. Either may wrap at index 0; the loop's ++i brings the unsigned
  // index back to 0.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (ctx.state) {
      case State::kText:
        if (c != '<') break;
        // Has to be tested before the tag cases. Three characters are skipped here and the loop
        // skips the fourth.
        if (s.compare(i, 4, "<!--") == 0) {
          ctx.state = State::kComment;
          i += 3;
        } else if (i + 1 < s.size() && IsAlpha(s[i + 1])) {
          size_t j = i + 1;
          ctx.element.clear();
          while (j < s.size() && (IsAlpha(s[j]) || IsDigit(s[j]) || s[j] == '-')) {
            ctx.element += Lower(s[j++]);
          }
          ctx.state = State::kTag;
          i = j - 1;
        } else if (i + 2 < s.size() && s[i + 1] == '/' && IsAlpha(s[i + 2])) {
          size_t j = i + 2;
          while (j < s.size() && (IsAlpha(s[j]) || IsDigit(s[j]) || s[j] == '-')) ++j;
          ctx.element.clear();  // a closing tag opens nothing
          ctx.state = State::kTag;
          i = j - 1;
        }
        break;
      case State::kComment:
        if (s.compare(i, 3, "-->") == 0) {
          ctx.state = State::kText;
          i += 2;
        }
        break;
      case State::kTag:
        if (c == '>') {
          EndOfTag(ctx);
        } else if (!IsSpace(c) && c != '/') {
          // "=" right after an action that wrote the name gives an empty name here: in <a
          // {{.X}}="v"> the second chunk starts with "=", j stays at i and the kind becomes
          // kPlain. That agrees with NameFilter(), which lets only plain names through. The "=" is
          // then read again as kAfterName.
          size_t j = i;
          while (j < s.size() && !IsSpace(s[j]) && s[j] != '=' && s[j] != '>' && s[j] != '/') ++j;
          ctx.attr = KindOfAttribute(std::string(s.substr(i, j - i)));
          // Reaching the end of the chunk means the name may go on after an action, so it is not
          // taken as finished.
          ctx.state = j < s.size() ? State::kAfterName : State::kAttrName;
          i = j - 1;
        }
        break;
      case State::kAttrName:
        if (IsSpace(c) || c == '=' || c == '>' || c == '/') {
          ctx.state = State::kAfterName;
          --i;  // look at it again as the end of the name
        }
        break;
      case State::kAfterName:
        if (c == '=') {
          ctx.state = State::kBeforeValue;
        } else if (!IsSpace(c)) {
          // Something other than "=" follows, so the attribute had no value, like "checked" in
          // <input checked name=x>. The character is handed back to kTag, as it may be ">" or
          // start the next name.
          ctx.state = State::kTag;
          --i;
        }
        break;
      case State::kBeforeValue:
        if (IsSpace(c)) break;
        ctx.state = State::kAttr;
        // A new value starts from scratch; a string left open in an earlier event attribute must
        // not colour this one.
        ctx.js = Js::kCode;
        ctx.css = Css::kCode;
        ctx.url = UrlPart::kStart;
        if (c == '"') {
          ctx.delim = Delim::kDouble;
        } else if (c == '\'') {
          ctx.delim = Delim::kSingle;
        } else if (c == '>') {
          EndOfTag(ctx);
        } else {
          // The value's first character is already part of it, so it is looked at again in kAttr
          // to move the URL, script or style state.
          ctx.delim = Delim::kSpace;
          --i;
        }
        break;
      case State::kAttr: {
        bool ends = ctx.delim == Delim::kDouble   ? c == '"'
                    : ctx.delim == Delim::kSingle ? c == '\''
                                                  : (IsSpace(c) || c == '>');
        if (ends) {
          ctx.state = State::kTag;
          // In an unquoted value ">" ends both the value and the tag. It is given back so that
          // kTag can call EndOfTag().
          if (ctx.delim == Delim::kSpace && c == '>') --i;
          break;
        }
        switch (ctx.attr) {
          case AttrKind::kUrl:
            // For href="/a?x= the "/" moves kStart to kPath and the "?" moves on to kQuery. Later
            // characters leave kQuery alone, because only kStart turns into kPath.
            if (c == '?' || c == '#')
              ctx.url = UrlPart::kQuery;
            else if (ctx.url == UrlPart::kStart)
              ctx.url = UrlPart::kPath;
            break;
          case AttrKind::kScript:
            StepJs(ctx.js, s, i);
            break;
          case AttrKind::kStyle:
            StepCss(ctx.css, s, i);
            break;
          case AttrKind::kPlain:
            break;
        }
        break;
      }
      case State::kRcdata:
      case State::kScript:
      case State::kStyle:
        // The HTML parser ends these at their closing tag, even inside a
        // string or comment of the embedded language.
        if (ClosesElement(s, i, ctx.element)) {
          // For "</script" that is 1 + 6 = 7 places on from the "<", the "t". The loop then goes
          // on behind the name in kTag.
          i += 1 + ctx.element.size();  // on the name's last letter
          ctx.element.clear();
          ctx.state = State::kTag;
          break;
        }
        if (ctx.state == State::kScript) StepJs(ctx.js, s, i);
        if (ctx.state == State::kStyle) StepCss(ctx.css, s, i);
        break;
    }
  }
}

// An action's output leaves the markup where it was, except that a URL has
// now begun.
void AfterAction(Ctx& ctx) {
  if (ctx.state == State::kBeforeValue) {
    ctx.state = State::kAttr;
    ctx.delim = Delim::kSpace;
    ctx.js = Js::kCode;
    ctx.css = Css::kCode;
    ctx.url = UrlPart::kStart;
  }
  if (ctx.state == State::kAttr && ctx.attr == AttrKind::kUrl && ctx.url == UrlPart::kStart) {
    ctx.url = UrlPart::kPath;
  }
}

// ---------------------------------------------------------------------------
// Escapers.

constexpr std::string_view kFailsafe = "ZgotmplZ";
constexpr char kHex[] = "0123456789abcdef";

void AppendUtf8Replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// With `nospace` set, for unquoted attribute values, characters that could end or confuse the
// value are written as numeric references too: "a b" becomes "a&#32;b". A NUL turns into U+FFFD,
// as HTML text cannot hold one.
std::string HtmlEscape(std::string_view s, bool nospace) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        AppendUtf8Replacement(out);
        break;
      default:
        if (nospace && (IsSpace(c) || c == '=' || c == '`')) {
          out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Percent-encodes byte by byte, so UTF-8 text comes out as one triplet per byte. With
// `keep_reserved` the URL's structure survives: "/a b?x=1" gives "/a%20b?x=1". Without it the
// value is one piece of data: "a&b=c" gives "a%26b%3Dc", and "%" itself becomes "%25".
std::string PercentEscape(std::string_view s, bool keep_reserved) {
  std::string out;
  for (char ch : s) {
    // Shifting a negative char would give a negative index into kHex for bytes from 0x80 up.
    auto c = static_cast<unsigned char>(ch);
    bool unreserved =
        IsAlpha(ch) || IsDigit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
    bool reserved = std::string_view("!#$&*+,/:;=?@[]'()").find(ch) != std::string_view::npos;
    // A "%" already escaping something stays; a URL is not escaped twice.
    bool kept = unreserved || (keep_reserved && (reserved || ch == '%'));
    if (kept) {
      out += ch;
    } else {
      out += '%';
      out += static_cast<char>(std::toupper(kHex[c >> 4]));
      out += static_cast<char>(std::toupper(kHex[c & 15]));
    }
  }
  return out;
}

// Lets through relative URLs and the schemes http, https and mailto, in any case; another scheme
// yields "#ZgotmplZ". "/a:b" passes because its "/" comes before the colon, while "host:8080/x" is
// refused, as "host" reads as a scheme.
std::string UrlFilter(std::string_view s) {
  // A scheme is what stands before a ":" that comes before any "/", "?" or "#".
  size_t colon = s.find(':');
  if (colon != std::string_view::npos &&
      s.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    std::string scheme;
    for (char c : s.substr(0, colon)) scheme += Lower(c);
    if (scheme != "http" && scheme != "https" && scheme != "mailto")
      return "#" + std::string(kFailsafe);
  }
  return std::string(s);
}

void AppendJsEscape(std::string& out, std::string_view s, bool in_template) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '/':
        out += "\\/";
        continue;
      case '"':
      case '\'':
      case '&':
      case '<':
      case '>':
      case '+':
      case '`':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        continue;
      // Leaves only the switch; the cases above use `continue` to go on to the next character.
      default:
        break;
    }
    // In a template literal an unescaped "${" would start an expression.
    if (in_template && c == '$') {
      out += "\\u0024";
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    // U+2028 and U+2029 end a line in older JavaScript.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += s[i];
  }
}

bool IsJsIdentPart(char c) { return IsAlpha(c) || IsDigit(c) || c == '_' || c == '$'; }

// Writes a value as a complete JavaScript expression, for an action standing in code. Strings
// bring their own quotes, so the page must not add any: var n = {{.Name}} works as it is.
std::string JsValue(const boost::json::value& v) {
  std::string json = plexora::json::Serialize(v);
  std::string out;
  out.reserve(json.size() + 2);
  // Markup-significant characters only occur inside JSON strings, where the
  // \u form means the same.
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
             (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  // Keeps "1" from joining the code around it into another token.
  if (!out.empty() && (IsJsIdentPart(out.front()) || IsJsIdentPart(out.back()))) {
    out = " " + out + " ";
  }
  return out;
}

// Escapes text for the inside of a quoted CSS string, turning special characters into a backslash
// and their hex code.
std::string CssEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool special = c < 0x20 || std::string_view("\"&'()+/:;<>\\{}").find(static_cast<char>(c)) !=
                                   std::string_view::npos;
    if (!special) {
      out += s[i];
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    out += '\\';
    // Codes below 16 get a single digit, so a newline becomes \a.
    if (c >= 16) out += kHex[c >> 4];
    out += kHex[c & 15];
    // A hex digit or blank after the escape would be read as part of it.
    if (i + 1 < s.size()) {
      char n = s[i + 1];
      // CSS swallows one blank after a hex escape. A quote followed by "b" becomes \22 b; without
      // the blank it would be read as the single code 22b.
      if (IsDigit(n) || (Lower(n) >= 'a' && Lower(n) <= 'f') || IsSpace(n)) out += ' ';
    }
  }
  return out;
}

// A bare style value is refused rather than escaped. The list has no ":", ";", brackets, quotes,
// "/" or backslash, so a value cannot end its declaration or call a function: "10px" and "#ff0000"
// pass, "url(x)" gives the failsafe word.
std::string CssValueFilter(std::string_view s) {
  std::string lower;
  for (char c : s) {
    bool allowed =
        IsAlpha(c) || IsDigit(c) || std::string_view(" #%+,-._!").find(c) != std::string_view::npos;
    if (!allowed) return std::string(kFailsafe);
    lower += Lower(c);
  }
  if (lower.find("expression") != std::string::npos ||
      lower.find("mozbinding") != std::string::npos) {
    return std::string(kFailsafe);
  }
  return std::string(s);
}

// For a value that writes an attribute's name or a part of it. "title" passes; an empty value, a
// blank, "=" or a colon yields the failsafe word.
std::string NameFilter(std::string_view s) {
  if (s.empty()) return std::string(kFailsafe);
  for (char c : s) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '_') return std::string(kFailsafe);
  }
  // A name that would make the value script, style or a URL is refused.
  if (KindOfAttribute(std::string(s)) != AttrKind::kPlain) return std::string(kFailsafe);
  return std::string(s);
}

// The plain text of a value before escaping. Null prints as nothing; numbers, arrays and objects
// print as JSON.
std::string TextOf(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return {};
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  return plexora::json::Serialize(v);
}

// The value escaped for where it stands.
std::string Escape(const Ctx& ctx, const boost::json::value& v) {
  switch (ctx.state) {
    // Title and textarea contents share the rule for text, because browsers decode character
    // references in both.
    case State::kText:
    case State::kRcdata:
      return HtmlEscape(TextOf(v), false);
    case State::kComment:
      // The value is dropped altogether inside a comment.
      return {};
    case State::kTag:
    case State::kAttrName:
    case State::kAfterName:
      return NameFilter(TextOf(v));
    // Browsers do not decode character references inside script and style elements, so
    // HtmlEscape() is left out for both and the script and style escapers work alone.
    case State::kScript:
      switch (ctx.js) {
        case Js::kCode:
          return JsValue(v);
        case Js::kDouble:
        case Js::kSingle:
        case Js::kTemplate: {
          std::string out;
          AppendJsEscape(out, TextOf(v), ctx.js == Js::kTemplate);
          return out;
        }
        case Js::kLineComment:
        case Js::kBlockComment:
          return {};
      }
      return {};
    case State::kStyle:
      switch (ctx.css) {
        case Css::kCode:
          return CssValueFilter(TextOf(v));
        case Css::kDouble:
        case Css::kSingle:
          return CssEscape(TextOf(v));
        case Css::kComment:
          return {};
      }
      return {};
    case State::kBeforeValue:
    case State::kAttr: {
      // kBeforeValue means no quote has been seen, since a quote would already have moved the
      // state to kAttr.
      bool unquoted = ctx.state == State::kBeforeValue || ctx.delim == Delim::kSpace;
      std::string inner;
      switch (ctx.attr) {
        case AttrKind::kPlain:
          inner = TextOf(v);
          break;
        case AttrKind::kUrl:
          // Only the start of a URL can hold a scheme, so the filter runs just there. It must see
          // the raw text, before percent-encoding.
          if (ctx.state == State::kBeforeValue || ctx.url == UrlPart::kStart) {
            inner = PercentEscape(UrlFilter(TextOf(v)), true);
          } else if (ctx.url == UrlPart::kPath) {
            inner = PercentEscape(TextOf(v), true);
          } else {
            // In the query a value is data: an "&" in it becomes "%26" and cannot add another
            // parameter.
            inner = PercentEscape(TextOf(v), false);
          }
          break;
        case AttrKind::kScript:
          switch (ctx.js) {
            case Js::kCode:
              inner = JsValue(v);
              break;
            case Js::kDouble:
            case Js::kSingle:
            case Js::kTemplate:
              AppendJsEscape(inner, TextOf(v), ctx.js == Js::kTemplate);
              break;
            case Js::kLineComment:
            case Js::kBlockComment:
              break;
          }
          break;
        case AttrKind::kStyle:
          inner = ctx.css == Css::kCode      ? CssValueFilter(TextOf(v))
                  : ctx.css == Css::kComment ? std::string()
                                             : CssEscape(TextOf(v));
          break;
      }
      // HTML escaping comes last because the browser undoes it first, and only then reads the
      // result as URL, script or style. In onclick="f({{.X}})" the string Bob becomes "Bob" with
      // quotes, then &#34;Bob&#34;, which does not end the attribute.
      return HtmlEscape(inner, unquoted);
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Templates.

class Template {
 public:
  struct Node {
    enum Kind { kText, kDot, kFields, kLiteral } kind = kText;
    // For actions this is only quoted in error messages; the value comes from `fields` or
    // `literal`.
    std::string text;                 // the text, or the action as written
    std::vector<std::string> fields;  // kFields
    boost::json::value literal;       // kLiteral
    // Where the action stands, fixed at parse time. Unused for text nodes.
    Ctx ctx;
    int line = 1;
    int col = 1;
  };

  std::string name;
  std::vector<Node> nodes;

  Result<std::string> Execute(const PageData& data) const;
};

namespace {

struct Position {
  int line;
  int col;
};

Position PositionOf(std::string_view text, size_t offset) {
  Position p{1, 1};
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.col = 1;
    } else {
      ++p.col;
    }
  }
  return p;
}

Error ParseError(const std::string& name, int line, const std::string& what) {
  return Error("template: " + name + ":" + std::to_string(line) + ": " + what, ErrorCode::kInvalid);
}

bool IsIdent(char c) { return IsAlpha(c) || IsDigit(c) || c == '_'; }

// The Go-style escapes of a double-quoted literal.
std::optional<std::string> Unquote(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      if (c == '\n') return std::nullopt;
      out += c;
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    switch (body[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '\'':
        out += '\'';
        break;
      case 'x': {
        if (i + 2 >= body.size()) return std::nullopt;
        auto hex = [](char h) -> int {
          if (IsDigit(h)) return h - '0';
          h = Lower(h);
          return (h >= 'a' && h <= 'f') ? h - 'a' + 10 : -1;
        };
        int hi = hex(body[i + 1]), lo = hex(body[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // \x41 gives 4 * 16 + 1 = 65, "A". The two digits are then skipped.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// One action's words, between the delimiters and trim markers.
Result<Template::Node> ParseAction(const std::string& name, std::string_view src, int line) {
  Template::Node node;
  std::string_view a = src;
  while (!a.empty() && IsSpace(a.front())) a.remove_prefix(1);
  while (!a.empty() && IsSpace(a.back())) a.remove_suffix(1);
  node.text = std::string(a);
  if (a.empty()) return ParseError(name, line, "missing value for command");
  if (a == ".") {
    node.kind = Template::Node::kDot;
    return node;
  }
  if (a.front() == '.') {
    node.kind = Template::Node::kFields;
    size_t i = 0;
    // Each round takes one dot and one name: ".User.Name" yields "User" with i at 5, then "Name"
    // with i at 10, the end. Two dots in a row or a dot at the end leave an empty name and fail.
    while (i < a.size()) {
      if (a[i] != '.') break;
      size_t j = i + 1;
      while (j < a.size() && IsIdent(a[j])) ++j;
      if (j == i + 1) return ParseError(name, line, "bad field in \"" + node.text + "\"");
      node.fields.emplace_back(a.substr(i + 1, j - i - 1));
      i = j;
    }
    if (i != a.size()) {
      if (a[i] == ' ' || a[i] == '|') {
        return ParseError(name, line,
                          "pipelines and arguments are not supported: \"" + node.text + "\"");
      }
      return ParseError(name, line, "bad character in \"" + node.text + "\"");
    }
    return node;
  }
  // The size check keeps a lone quote from serving as both the opening and the closing one.
  if (a.front() == '"' && a.size() >= 2 && a.back() == '"') {
    auto s = Unquote(a.substr(1, a.size() - 2));
    if (!s) return ParseError(name, line, "bad string literal " + node.text);
    node.kind = Template::Node::kLiteral;
    node.literal = boost::json::string(*s);
    return node;
  }
  if (a.front() == '`' && a.size() >= 2 && a.back() == '`' &&
      a.substr(1, a.size() - 2).find('`') == std::string_view::npos) {
    node.kind = Template::Node::kLiteral;
    node.literal = boost::json::string(a.substr(1, a.size() - 2));
    return node;
  }
  if (a == "true" || a == "false") {
    node.kind = Template::Node::kLiteral;
    node.literal = a == "true";
    return node;
  }
  if (IsDigit(a.front()) ||
      ((a.front() == '-' || a.front() == '+') && a.size() > 1 && IsDigit(a[1]))) {
    std::string num(a);
    char* end = nullptr;
    if (num.find_first_of(".eE") == std::string::npos) {
      long long v = std::strtoll(num.c_str(), &end, 10);
      // The whole word has to be used up: for "12px" `end` stops at the "p", and the error after
      // the branches is returned.
      if (end && *end == '\0') {
        node.kind = Template::Node::kLiteral;
        node.literal = static_cast<int64_t>(v);
        return node;
      }
    } else {
      double v = std::strtod(num.c_str(), &end);
      if (end && *end == '\0') {
        node.kind = Template::Node::kLiteral;
        node.literal = v;
        return node;
      }
    }
    return ParseError(name, line, "bad number syntax: \"" + node.text + "\"");
  }
  std::string word(a.substr(0, a.find_first_of(" \t\n")));
  // These words only get a clearer message; the action is refused either way.
  static constexpr std::string_view kKeywords[] = {"if",    "else",     "end",      "range",
                                                   "with",  "define",   "template", "block",
                                                   "break", "continue", "nil"};
  for (std::string_view k : kKeywords) {
    if (word == k)
      return ParseError(name, line, "\"" + word + "\" is not supported by this page engine");
  }
  return ParseError(name, line, "function \"" + word + "\" not defined");
}

// Each round handles the text up to the next action and then the action itself; the last round
// finds no delimiter and leaves the loop. The first error ends the parse, so no partly built
// template gets out.
Result<std::shared_ptr<const Template>> ParseTemplate(const std::string& name,
                                                      std::string_view text,
                                                      const std::string& left,
                                                      const std::string& right) {
  auto t = std::make_shared<Template>();
  t->name = name;
  Ctx ctx;
  size_t pos = 0;
  bool trim_next = false;
  while (pos <= text.size()) {
    size_t open = text.find(left, pos);
    std::string_view chunk =
        text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (trim_next) {
      while (!chunk.empty() && IsSpace(chunk.front())) chunk.remove_prefix(1);
      trim_next = false;
    }
    size_t body = open == std::string_view::npos ? 0 : open + left.size();
    // The "-" trims only with a blank behind it. {{- 3}} trims the text before and prints 3, while
    // {{-3}} prints minus three.
    bool trim_left = open != std::string_view::npos && body + 1 < text.size() &&
                     text[body] == '-' && IsSpace(text[body + 1]);
    if (trim_left) {
      while (!chunk.empty() && IsSpace(chunk.back())) chunk.remove_suffix(1);
      body += 2;
    }
    if (!chunk.empty()) {
      Template::Node n;
      n.kind = Template::Node::kText;
      n.text = std::string(chunk);
      t->nodes.push_back(std::move(n));
      // Runs on the trimmed chunk, because the context has to match what will really be written.
      Advance(ctx, chunk);
    }
    if (open == std::string_view::npos) break;

    Position at = PositionOf(text, open);
    // Find the closing delimiter, stepping over quoted literals and comments.
    size_t i = body;
    while (i < text.size() && IsSpace(text[i]) && text.compare(i, 2, "/*") != 0) ++i;
    size_t close = std::string_view::npos;
    bool comment = text.compare(body, 2, "/*") == 0;
    if (comment) {
      size_t end = text.find("*/", body + 2);
      if (end == std::string_view::npos) return ParseError(name, at.line, "unclosed comment");
      i = end + 2;
      // The second comparison runs only once " -" has matched, so i + 2 lies within the text;
      // compare() throws for a position past the end.
      bool trim_right =
          text.compare(i, 2, " -") == 0 && text.compare(i + 2, right.size(), right) == 0;
      if (trim_right) i += 2;
      if (text.compare(i, right.size(), right) != 0)
        return ParseError(name, at.line, "comment ends before closing delimiter");
      trim_next = trim_right;
      pos = i + right.size();
      // A comment leaves no node and does not touch `ctx`, so the text behind it continues in the
      // same place of the markup.
      continue;
    }
    // Looks for the closing delimiter outside of literals, so {{"}}"}} prints the delimiter
    // itself. `i` rests on a literal's closing quote when it has been passed.
    for (i = body; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        for (++i; i < text.size() && text[i] != '"' && text[i] != '\n'; ++i) {
          if (text[i] == '\\') ++i;
        }
        if (i >= text.size() || text[i] != '"')
          return ParseError(name, at.line, "unterminated quoted string");
        continue;
      }
      if (c == '`') {
        i = text.find('`', i + 1);
        // Has to be checked before the loop's ++i, which would wrap npos to 0 and start over.
        if (i == std::string_view::npos)
          return ParseError(name, at.line, "unterminated raw quoted string");
        continue;
      }
      if (text.compare(i, right.size(), right) == 0) {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) return ParseError(name, at.line, "unclosed action");
    std::string_view inner = text.substr(body, close - body);
    // As on the left side, the "-" needs a blank next to it to be a marker.
    bool trim_right = inner.size() >= 2 && inner.back() == '-' && IsSpace(inner[inner.size() - 2]);
    if (trim_right) inner.remove_suffix(2);
    auto node = ParseAction(name, inner, at.line);
    if (!node) return node.error();
    // Copied before AfterAction() moves on: the node needs the context in which its output begins.
    // In href="{{.A}}{{.B}}" the first node gets kStart and the second kPath.
    node->ctx = ctx;
    node->line = at.line;
    // Points at the first byte behind the delimiter: an action opening in column 1 with "{{"
    // reports column 3.
    node->col = at.col + static_cast<int>(left.size());
    t->nodes.push_back(std::move(*node));
    AfterAction(ctx);
    trim_next = trim_right;
    pos = close + right.size();
  }
  return std::shared_ptr<const Template>(std::move(t));
}

}  // namespace

// Joins the text nodes and the escaped values in page order. The first failing action returns its
// error, and what was rendered so far is dropped.
Result<std::string> Template::Execute(const PageData& data) const {
  std::string out;
  for (const Node& n : nodes) {
    if (n.kind == Node::kText) {
      out += n.text;
      continue;
    }
    auto fail = [&](const std::string& why) {
      return Error("template: " + name + ":" + std::to_string(n.line) + ":" +
                       std::to_string(n.col) + ": executing \"" + name + "\" at <" + n.text +
                       ">: " + why,
                   ErrorCode::kInvalid);
    };
    boost::json::value value;
    switch (n.kind) {
      case Node::kLiteral:
        value = n.literal;
        break;
      case Node::kDot: {
        // The data itself: its readable fields only.
        value = data.fields;
        break;
      }
      case Node::kFields: {
        const std::string& first = n.fields.front();
        // Checked before the lookup, so a name present in both sets is refused too.
        if (data.private_fields.contains(first)) {
          return fail(first + " is an unexported field of struct type " + data.type_name);
        }
        const boost::json::value* at = data.fields.if_contains(first);
        if (at == nullptr)
          return fail("can't evaluate field " + first + " in type " + data.type_name);
        for (size_t k = 1; k < n.fields.size(); ++k) {
          // Reached for .A.B when A is not an object, a null included: that is an error, unlike a
          // key missing from an object.
          if (!at->is_object()) {
            return fail("can't evaluate field " + n.fields[k] + " in type " +
                        std::string(at->is_string()  ? "string"
                                    : at->is_array() ? "array"
                                                     : "value"));
          }
          at = at->get_object().if_contains(n.fields[k]);
          // For .A.B.C without a B this also skips C. `value` then stays null, which prints as
          // nothing in HTML text and as null in script code.
          if (at == nullptr) break;  // a missing key reads as no value
        }
        if (at != nullptr) value = *at;
        break;
      }
      // Not reached, as text nodes are handled at the top of the loop; it keeps the switch
      // complete.
      case Node::kText:
        break;
    }
    out += Escape(n.ctx, value);
  }
  return out;
}

// Unlike {{.}} this includes the private fields, after the others: User{Name:"Bob" age:3}.
std::string PageData::Describe() const {
  std::string out = type_name + "{";
  bool first = true;
  for (const auto* part : {&fields, &private_fields}) {
    for (const auto& [k, v] : *part) {
      if (!first) out += " ";
      first = false;
      out += std::string(k) + ":" + plexora::json::Serialize(v);
    }
  }
  return out + "}";
}

PageSet::PageSet(std::string name, std::string left_delim, std::string right_delim)
    : name_(std::move(name)), left_(std::move(left_delim)), right_(std::move(right_delim)) {}
PageSet::~PageSet() = default;
PageSet::PageSet(PageSet&&) noexcept = default;
PageSet& PageSet::operator=(PageSet&&) noexcept = default;

// Replaces an earlier page of the same name. A failed parse removes that page and keeps the
// message, so Render() reports the failure instead of showing the old text; a later success clears
// the message.
Result<void> PageSet::Parse(const std::string& page_name, std::string_view text) {
  auto t = ParseTemplate(page_name, text, left_, right_);
  if (!t) {
    failures_[page_name] = t.error().message();
    pages_.erase(page_name);
    return t.error();
  }
  pages_[page_name] = std::move(*t);
  failures_.erase(page_name);
  return Ok();
}

Result<void> PageSet::ParseFile(const std::filesystem::path& path) {
  // Only the last path component names the page, so a/index.html and b/index.html share one entry
  // and the later one wins.
  std::string page_name = path.filename().string();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string why = "open " + path.string() + ": " + std::strerror(errno);
    // Kept so that Render() can say why the page is missing. Unlike a parse failure, this leaves
    // `pages_` as it was.
    failures_[page_name] = why;
    return Error("template: " + why, ErrorCode::kIo);
  }
  std::stringstream buf;
  // An empty file adds nothing to the buffer and becomes a page without nodes, which renders as an
  // empty string.
  buf << in.rdbuf();
  return Parse(page_name, buf.str());
}

// An unknown page gives kNotFound, with the stored reason in brackets if its parse or open failed.
// Errors from running the page come back as kInvalid, so callers can tell the two apart.
Result<std::string> PageSet::Render(std::string_view page_name, const PageData& data) const {
  auto it = pages_.find(page_name);
  if (it == pages_.end()) {
    std::string msg =
        "template: \"" + std::string(page_name) + "\" is undefined in \"" + name_ + "\"";
    if (auto f = failures_.find(page_name); f != failures_.end()) msg += " (" + f->second + ")";
    return Error(msg, ErrorCode::kNotFound);
  }
  return it->second->Execute(data);
}

}  // namespace plexora::http::page
