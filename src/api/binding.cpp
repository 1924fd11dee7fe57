#include "api/binding.h"

#include <boost/json/value.hpp>
#include <cctype>
#include <set>
#include <vector>

#include "api/query_string.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/utf8.h"

namespace plexora::api {

namespace {

namespace json = boost::json;

// Deeper bodies are refused. Dashboards nest a few levels (rows, panels,
// targets); the bound keeps the recursive walks below shallow.
constexpr int kMaxJsonDepth = 64;

Error Refuse(std::string why) { return Error(std::move(why), ErrorCode::kInvalid); }

// The key spelled exactly as `name`, else the last one that differs from it
// only in ASCII letter case.
json::value* FindField(json::object& object, std::string_view name) {
  if (json::value* exact = object.if_contains(name)) return exact;
  json::value* folded = nullptr;
  for (auto& kv : object) {
    if (EqualsIgnoreCase(kv.key(), name)) folded = &kv.value();
  }
  return folded;
}

// Every number becomes a double, as the record keeps numbers. (A number that
// no double holds, such as 1e400, was already refused by the reader.)
void NumbersToDoubles(json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      v = static_cast<double>(v.get_int64());
      return;
    case json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      return;
    case json::kind::array:
      for (auto& e : v.get_array()) NumbersToDoubles(e);
      return;
    case json::kind::object:
      for (auto& kv : v.get_object()) NumbersToDoubles(kv.value());
      return;
    default:
      return;
  }
}

// ---- XML.
//
// A well-formedness check of the whole document that lifts out what the
// command needs on the way: the direct text of the root's children "Id" and
// "Title". It walks the document with an explicit stack of open elements,
// so nesting depth costs memory, not native stack.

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

class XmlReader {
 public:
  explicit XmlReader(std::string_view doc) : s_(doc) {}

  Result<saveDashboardCommand> Read() {
    if (!Document()) {
      return Refuse("invalid XML at byte " + std::to_string(error_at_) + ": " + error_);
    }
    return std::move(command_);
  }

 private:
  // Which field a child of the root feeds.
  enum class Field { kNone, kId, kTitle };

  bool Fail(std::string why) {
    if (error_.empty()) {
      error_ = std::move(why);
      error_at_ = pos_;
    }
    return false;
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  bool Starts(std::string_view lit) const { return s_.substr(pos_).starts_with(lit); }

  // Decodes the code point at pos_ without consuming it; 0 bytes at the end
  // or for a byte that does not start well-formed UTF-8.
  size_t Peek(char32_t& out) const { return DecodeUtf8(s_.substr(pos_), out); }

  // Consumes one character of the document; false (with the reason) at the
  // end, on broken UTF-8, or on a code point XML does not allow.
  bool Next(char32_t& c) {
    if (AtEnd()) return Fail("unexpected end of the document");
    size_t n = Peek(c);
    if (n == 0) return Fail("the document is not valid UTF-8");
    if (!IsXmlChar(c)) return Fail("a character that XML does not allow");
    pos_ += n;
    return true;
  }

  bool Expect(std::string_view lit) {
    if (!Starts(lit)) return Fail("expected \"" + std::string(lit) + "\"");
    pos_ += lit.size();
    return true;
  }

  // Skips white space; true when there was any.
  bool SkipSpace() {
    size_t start = pos_;
    while (!AtEnd() && IsXmlSpace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return pos_ != start;
  }

  bool Name(std::string& out) {
    size_t start = pos_;
    char32_t c;
    size_t n = Peek(c);
    if (n == 0 || !IsNameStartChar(c)) return Fail("expected a name");
    pos_ += n;
    while ((n = Peek(c)) != 0 && IsNameChar(c)) pos_ += n;
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // After '&': one of the five predefined entities or a character reference.
  bool Reference(std::string* text) {
    ++pos_;  // '&'
    char32_t value = 0;
    if (Starts("#x")) {
      pos_ += 2;
      size_t digits = 0;
      for (; !AtEnd() && std::isxdigit(static_cast<unsigned char>(s_[pos_])); ++pos_, ++digits) {
        int d = HexValue(s_[pos_]);
        if (value > 0x10FFFF) continue;  // already out of range; keep scanning
        value = value * 16 + static_cast<char32_t>(d);
      }
      if (digits == 0) return Fail("a character reference without digits");
    } else if (Starts("#")) {
      ++pos_;
      size_t digits = 0;
      for (; !AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; ++pos_, ++digits) {
        if (value > 0x10FFFF) continue;
        value = value * 10 + static_cast<char32_t>(s_[pos_] - '0');
      }
      if (digits == 0) return Fail("a character reference without digits");
    } else {
      std::string name;
      if (!Name(name)) return false;
      if (name == "lt")
        value = '<';
      else if (name == "gt")
        value = '>';
      else if (name == "amp")
        value = '&';
      else if (name == "quot")
        value = '"';
      else if (name == "apos")
        value = '\'';
      else
        return Fail("unknown entity &" + name + ";");
    }
    if (!Expect(";")) return false;
    if (!IsXmlChar(value)) return Fail("a character reference to a character XML does not allow");
    if (text != nullptr) AppendUtf8(*text, value);
    return true;
  }

  // After "<!--".
  bool Comment() {
    for (;;) {
      if (Starts("--")) {
        pos_ += 2;
        return Expect(">");  // "--" may only close the comment
      }
      char32_t c;
      if (!Next(c)) return false;
    }
  }

  // After "<?": a processing instruction; the target "xml" is reserved for
  // the declaration at the very start.
  bool ProcessingInstruction() {
    std::string target;
    if (!Name(target)) return false;
    if (EqualsIgnoreCase(target, "xml")) return Fail("an XML declaration that is not at the start");
    if (Starts("?>")) {
      pos_ += 2;
      return true;
    }
    if (!SkipSpace()) return Fail("expected a blank after the processing instruction's target");
    for (;;) {
      if (Starts("?>")) {
        pos_ += 2;
        return true;
      }
      char32_t c;
      if (!Next(c)) return false;
    }
  }

  // A quoted value; its text (references resolved) goes to `out`.
  bool Quoted(std::string& out) {
    if (AtEnd() || (s_[pos_] != '"' && s_[pos_] != '\'')) return Fail("expected a quoted value");
    char quote = s_[pos_++];
    for (;;) {
      if (AtEnd()) return Fail("unexpected end of the document");
      char ch = s_[pos_];
      if (ch == quote) {
        ++pos_;
        return true;
      }
      if (ch == '<') return Fail("'<' inside an attribute value");
      if (ch == '&') {
        if (!Reference(&out)) return false;
        continue;
      }
      char32_t c;
      if (!Next(c)) return false;
      AppendUtf8(out, c);
    }
  }

  // Name="value" pairs up to '>' or "/>" (not consumed). Each pair needs a
  // blank before it; a name may appear only once.
  bool Attributes(std::vector<std::pair<std::string, std::string>>* collect) {
    std::set<std::string> seen;
    for (;;) {
      bool blank = SkipSpace();
      if (Starts(">") || Starts("/>") || Starts("?>")) return true;
      if (!blank) return Fail("expected a blank before an attribute");
      std::string name;
      if (!Name(name)) return false;
      if (!seen.insert(name).second) return Fail("the attribute " + name + " appears twice");
      SkipSpace();
      if (!Expect("=")) return false;
      SkipSpace();
      std::string value;
      if (!Quoted(value)) return false;
      if (collect != nullptr) collect->emplace_back(std::move(name), std::move(value));
    }
  }

  // After "<?xml": version (1.0), then optional encoding (UTF-8 only, as
  // that is what is read) and standalone.
  bool Declaration() {
    std::vector<std::pair<std::string, std::string>> attrs;
    if (!Attributes(&attrs)) return false;
    if (!Expect("?>")) return false;
    size_t i = 0;
    if (i >= attrs.size() || attrs[i].first != "version")
      return Fail("the declaration has no version");
    if (attrs[i].second != "1.0") return Fail("unsupported XML version " + attrs[i].second);
    ++i;
    if (i < attrs.size() && attrs[i].first == "encoding") {
      if (!EqualsIgnoreCase(attrs[i].second, "utf-8")) {
        return Fail("unsupported encoding " + attrs[i].second);
      }
      ++i;
    }
    if (i < attrs.size() && attrs[i].first == "standalone") {
      if (attrs[i].second != "yes" && attrs[i].second != "no") return Fail("bad standalone value");
      ++i;
    }
    if (i != attrs.size()) return Fail("unknown item " + attrs[i].first + " in the declaration");
    return true;
  }

  // Comments, processing instructions and blanks, outside the root.
  bool Misc() {
    for (;;) {
      SkipSpace();
      if (Starts("<!--")) {
        pos_ += 4;
        if (!Comment()) return false;
      } else if (Starts("<?")) {
        pos_ += 2;
        if (!ProcessingInstruction()) return false;
      } else {
        return true;
      }
    }
  }

  // After '<': a start tag. Pushes the element unless it is empty ("/>").
  bool StartTag() {
    std::string name;
    if (!Name(name)) return false;
    if (!Attributes(nullptr)) return false;
    bool empty = Starts("/>");
    if (!Expect(empty ? "/>" : ">")) return false;

    // The children of the root are the fields; matched by local name.
    Field field = Field::kNone;
    if (open_.size() == 1) {
      std::string_view local = name;
      if (size_t colon = local.rfind(':'); colon != std::string_view::npos) {
        local.remove_prefix(colon + 1);
      }
      if (local == "Dashboard") return Fail("a dashboard object cannot be given as XML");
      if (local == "Id") {
        field = Field::kId;
        command_.Id.emplace();
      } else if (local == "Title") {
        field = Field::kTitle;
        command_.Title.emplace();
      }
    }
    if (!empty) open_.push_back({std::move(name), field});
    return true;
  }

  // After "</".
  bool EndTag() {
    std::string name;
    if (!Name(name)) return false;
    SkipSpace();
    if (!Expect(">")) return false;
    if (name != open_.back().name) {
      return Fail("</" + name + "> closes <" + open_.back().name + ">");
    }
    open_.pop_back();
    return true;
  }

  // Where the current character data goes: the text of the field whose
  // element is open directly, or nowhere.
  std::string* TextSink() {
    if (open_.size() != 2) return nullptr;
    switch (open_.back().field) {
      case Field::kId:
        return &*command_.Id;
      case Field::kTitle:
        return &*command_.Title;
      case Field::kNone:
        return nullptr;
    }
    return nullptr;
  }

  // The root element and everything in it.
  bool Root() {
    if (!Expect("<")) return false;
    if (!StartTag()) return false;
    while (!open_.empty()) {
      if (AtEnd()) return Fail("<" + open_.back().name + "> is never closed");
      std::string* text = TextSink();
      if (Starts("</")) {
        pos_ += 2;
        if (!EndTag()) return false;
      } else if (Starts("<!--")) {
        pos_ += 4;
        if (!Comment()) return false;
      } else if (Starts("<![CDATA[")) {
        pos_ += 9;
        while (!Starts("]]>")) {
          char32_t c;
          if (!Next(c)) return false;
          if (text != nullptr) AppendText(*text, c);
        }
        pos_ += 3;
      } else if (Starts("<?")) {
        pos_ += 2;
        if (!ProcessingInstruction()) return false;
      } else if (Starts("<!")) {
        return Fail("a declaration inside an element");
      } else if (Starts("<")) {
        ++pos_;
        if (!StartTag()) return false;
      } else if (Starts("&")) {
        if (!Reference(text)) return false;
      } else {
        if (Starts("]]>")) return Fail("\"]]>\" in character data");
        char32_t c;
        if (!Next(c)) return false;
        if (text != nullptr) AppendText(*text, c);
      }
    }
    return true;
  }

  // Line ends are read as "\n", whether written "\r\n" or "\r".
  void AppendText(std::string& out, char32_t c) {
    if (c == '\r') {
      if (Starts("\n")) ++pos_;
      c = '\n';
    }
    AppendUtf8(out, c);
  }

  bool Document() {
    if (Starts("\xEF\xBB\xBF")) pos_ += 3;
    if (Starts("<?xml") && pos_ + 5 < s_.size() &&
        (IsXmlSpace(static_cast<unsigned char>(s_[pos_ + 5])) || s_[pos_ + 5] == '?')) {
      pos_ += 5;
      if (!Declaration()) return false;
    }
    if (!Misc()) return false;
    if (Starts("<!DOCTYPE")) return Fail("a document type declaration is not accepted");
    if (AtEnd()) return Fail("the document has no root element");
    if (!Starts("<")) return Fail("text before the root element");
    if (!Root()) return false;
    if (!Misc()) return false;
    if (!AtEnd()) return Fail("content after the root element");
    return true;
  }

  struct Open {
    std::string name;
    Field field;
  };

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Open> open_;
  saveDashboardCommand command_;
  std::string error_;
  size_t error_at_ = 0;
};

}  // namespace

std::string_view MediaTypeOf(std::string_view content_type) {
  return content_type.substr(0, content_type.find_first_of(" ;"));
}

Result<saveDashboardCommand> ReadJsonCommand(std::string_view body) {
  json::error_code ec;
  json::value top = plexora::json::Parse(body, ec, kMaxJsonDepth);
  if (ec) return Refuse("invalid JSON: " + ec.message());

  saveDashboardCommand command;
  if (top.is_null()) return command;
  if (!top.is_object())
    return Refuse("the body is " + std::string(plexora::json::KindName(top)) + ", not an object");
  json::object& object = top.get_object();

  // Every key that binds a field, in either spelling, must carry its type.
  for (const auto& kv : object) {
    const json::value& v = kv.value();
    if (EqualsIgnoreCase(kv.key(), "id") || EqualsIgnoreCase(kv.key(), "title")) {
      if (!v.is_string() && !v.is_null()) {
        return Refuse("\"" + std::string(kv.key()) + "\" must be a text, not " +
                      std::string(plexora::json::KindName(v)));
      }
    } else if (EqualsIgnoreCase(kv.key(), "dashboard")) {
      if (!v.is_object() && !v.is_null()) {
        return Refuse("\"" + std::string(kv.key()) + "\" must be an object, not " +
                      std::string(plexora::json::KindName(v)));
      }
    }
  }

  if (const json::value* id = FindField(object, "id"); id != nullptr && id->is_string()) {
    command.Id = std::string(id->get_string());
  }
  if (const json::value* t = FindField(object, "title"); t != nullptr && t->is_string()) {
    command.Title = std::string(t->get_string());
  }
  if (json::value* d = FindField(object, "Dashboard"); d != nullptr && d->is_object()) {
    NumbersToDoubles(*d);
    command.Dashboard = std::move(d->get_object());
  }
  return command;
}

Result<saveDashboardCommand> ReadFormCommand(std::string_view body) {
  saveDashboardCommand command;
  size_t i = 0;
  while (i <= body.size()) {
    size_t end = body.find('&', i);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(i, end - i);
    i = end + 1;
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return Refuse("invalid form: ';' in a pair");
    size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return Refuse("invalid form: a bad \"%\" escape");
    // The first value of a name counts.
    if (*name == "id" && !command.Id) command.Id = std::move(*value);
    if (*name == "title" && !command.Title) command.Title = std::move(*value);
  }
  return command;
}

Result<saveDashboardCommand> ReadXmlCommand(std::string_view body) {
  return XmlReader(body).Read();
}

Result<saveDashboardCommand> BindSaveDashboardCommand(std::string_view content_type,
                                                      std::string_view body) {
  std::string_view type = MediaTypeOf(content_type);
  if (type == "application/json") return ReadJsonCommand(body);
  if (type == "application/x-www-form-urlencoded") return ReadFormCommand(body);
  if (type == "application/xml" || type == "text/xml") return ReadXmlCommand(body);
  return Refuse("unknown content-type: " + std::string(type));
}

}  // namespace plexora::api
