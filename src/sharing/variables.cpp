#include "sharing/variables.h"

namespace plexora::sharing {

namespace json = boost::json;

namespace {

bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

bool NameChar(char ch, bool first) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' ||
         (!first && ch >= '0' && ch <= '9');
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0)) return false;
  }
  return true;
}

bool SafeValue(std::string_view v) {
  for (unsigned char ch : v) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              std::string_view("_-.:/@+=,% ").find(static_cast<char>(ch)) != std::string_view::npos;
    if (!ok) return false;
  }
  return v.size() <= 256;
}

std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool Flag(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// "a, b, c" (or one a line) as a list, as the app reads a custom variable.
std::vector<std::string> Options(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    while (!part.empty() && IsSpace(part.front())) part.remove_prefix(1);
    while (!part.empty() && IsSpace(part.back())) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

std::string EscapeRegex(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace

Result<std::map<std::string, std::vector<std::string>>> ChosenValues(const json::array& variables,
                                                                     const json::object& chosen) {
  std::map<std::string, std::vector<std::string>> out;
  for (const json::value& item : variables) {
    if (!item.is_object()) continue;
    const json::object& v = item.get_object();
    const std::string name = Text(v, "name");
    if (!ValidName(name)) continue;
    const std::string kind = Text(v, "kind");
    const bool multi = Flag(v, "multi"), include_all = Flag(v, "includeAll");
    const std::vector<std::string> options = Options(Text(v, "options"));

    std::vector<std::string> list;
    if (const json::value* c = chosen.if_contains(name); c != nullptr) {
      if (c->is_string()) {
        list.emplace_back(c->get_string());
      } else if (c->is_array()) {
        for (const json::value& one : c->get_array()) {
          if (!one.is_string())
            return Error("variable " + name + ": values are texts", ErrorCode::kInvalid);
          list.emplace_back(one.get_string());
        }
      } else {
        return Error("variable " + name + ": values are texts", ErrorCode::kInvalid);
      }
    } else {
      const std::string fallback = Text(v, "default");
      if (!fallback.empty()) {
        list = multi ? Options(fallback) : std::vector<std::string>{fallback};
      } else if (include_all && kind != "text") {
        list = {std::string(kAllValue)};
      } else if (kind == "custom" && !options.empty()) {
        list = {options.front()};
      } else {
        list = {std::string()};
      }
    }
    if (!multi && list.size() > 1) list.resize(1);
    for (std::string& value : list) {
      if (value == "All" && include_all) value = std::string(kAllValue);
      if (value == kAllValue) {
        if (!include_all) return Error("variable " + name + " has no \"All\"", ErrorCode::kInvalid);
        continue;
      }
      if (kind == "custom") {
        bool known = false;
        for (const auto& o : options) known = known || o == value;
        // Its default may stand outside the options; anything else may not.
        if (!known && value != Text(v, "default")) {
          return Error("variable " + name + ": \"" + value + "\" is not one of its options",
                       ErrorCode::kInvalid);
        }
      }
      if (!SafeValue(value)) {
        return Error(
            "variable " + name + ": a value may hold only letters, digits, spaces and _-.:/@+=,%",
            ErrorCode::kInvalid);
      }
    }
    out[name] = std::move(list);
  }
  return out;
}

std::string Interpolate(std::string_view text,
                        const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    const bool braced = i + 1 < text.size() && text[i + 1] == '{';
    size_t start = i + (braced ? 2 : 1), end = start;
    while (end < text.size() && NameChar(text[end], end == start)) ++end;
    if (end == start || (braced && (end >= text.size() || text[end] != '}'))) {
      out += text[i++];
      continue;
    }
    const std::string name(text.substr(start, end - start));
    const size_t after = braced ? end + 1 : end;
    auto it = values.find(name);
    if (it == values.end()) {
      out.append(text.substr(i, after - i));
    } else {
      const auto& list = it->second;
      bool all = false;
      for (const auto& v : list) all = all || v == kAllValue;
      if (all) {
        out += ".*";
      } else if (list.size() == 1) {
        out += list[0];
      } else {
        out += '(';
        for (size_t k = 0; k < list.size(); ++k) {
          if (k > 0) out += '|';
          out += EscapeRegex(list[k]);
        }
        out += ')';
      }
    }
    i = after;
  }
  return out;
}

namespace {

// The last widget of the dashboard data `d` whose id is `id` (ids are
// unique in a saved dashboard; the last wins as in the app's lookup).
const json::object* FindPanel(const json::object& d, std::string_view id) {
  const json::object* panel = nullptr;
  if (const json::value* widgets = d.if_contains("widgets"); widgets && widgets->is_array()) {
    for (const json::value& w : widgets->get_array()) {
      if (w.is_object() && Text(w.get_object(), "id") == id) panel = &w.get_object();
    }
  }
  return panel;
}

// `label_values(label)` or `label_values(metric, label)`, with blanks
// around the parts: false for anything else (the app's pattern: no
// parenthesis or comma in the metric, the label a Prometheus name).
bool ParseLabelValues(std::string_view text, std::string* metric, std::string* label) {
  auto trim = [](std::string_view t) {
    const size_t b = t.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return std::string_view();
    return t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
  };
  text = trim(text);
  constexpr std::string_view kHead = "label_values(";
  if (text.substr(0, kHead.size()) != kHead || text.back() != ')') return false;
  std::string_view inner = text.substr(kHead.size(), text.size() - kHead.size() - 1);
  if (inner.find_first_of("()") != std::string_view::npos) return false;
  std::string_view name = inner;
  metric->clear();
  if (size_t comma = inner.find(','); comma != std::string_view::npos) {
    if (inner.find(',', comma + 1) != std::string_view::npos) return false;
    std::string_view m = trim(inner.substr(0, comma));
    if (m.empty()) return false;
    *metric = std::string(m);
    name = inner.substr(comma + 1);
  }
  name = trim(name);
  auto head = [](char ch) {
    return ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  };
  if (name.empty() || !head(name[0])) return false;
  for (char ch : name) {
    if (!head(ch) && !(ch >= '0' && ch <= '9')) return false;
  }
  *label = std::string(name);
  return true;
}

}  // namespace

Result<SharedQueries> SharedPanelQueries(const json::object& dashboard, const json::object& asked) {
  const json::value* data = dashboard.if_contains("Data");
  if (data == nullptr || !data->is_object()) return Error("no such panel", ErrorCode::kNotFound);
  const json::object& d = data->get_object();
  const json::value* panel_id = asked.if_contains("panel");
  if (panel_id == nullptr || !panel_id->is_string()) {
    return Error("the body names no \"panel\"", ErrorCode::kInvalid);
  }
  const json::object* panel = FindPanel(d, panel_id->get_string());
  const json::value* source = panel ? panel->if_contains("data") : nullptr;
  const std::string kind =
      source && source->is_object() ? Text(source->get_object(), "source") : "";
  if ((kind != "prometheus" && kind != "stored") ||
      Text(source->get_object(), "datasource").empty()) {
    return Error("no such panel with a data source", ErrorCode::kNotFound);
  }
  const json::object& spec = source->get_object();
  SharedQueries out;
  out.datasource = Text(spec, "datasource");
  auto with_range = [&](json::array queries) {
    out.request["queries"] = std::move(queries);
    for (const char* key : {"from", "to", "step"}) {
      if (const json::value* v = asked.if_contains(key)) out.request[key] = *v;
    }
    return out;
  };
  if (kind == "stored") {
    // A URL data source's document: one fetch of the stored address, which
    // has no query to fill in.
    return with_range(json::array{json::object{{"refId", "A"}, {"expr", ""}, {"instant", false}}});
  }

  static const json::array kNone;
  const json::value* variables = d.if_contains("variables");
  const json::value* vars = asked.if_contains("vars");
  static const json::object kNoChoice;
  auto values = ChosenValues(variables && variables->is_array() ? variables->get_array() : kNone,
                             vars && vars->is_object() ? vars->get_object() : kNoChoice);
  if (!values) return values.error();

  json::array queries;
  if (const json::value* list = spec.if_contains("queries"); list && list->is_array()) {
    for (const json::value& q : list->get_array()) {
      if (!q.is_object()) continue;
      const std::string expr = Text(q.get_object(), "expr");
      if (expr.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      std::string ref = Text(q.get_object(), "refId");
      if (ref.empty()) ref = std::string(1, static_cast<char>('A' + queries.size()));
      queries.push_back(json::object{{"refId", ref},
                                     {"expr", Interpolate(expr, *values)},
                                     {"instant", Flag(q.get_object(), "instant")}});
    }
  }
  return with_range(std::move(queries));
}

Result<std::string> SharedLinkUrl(const json::object& dashboard, std::string_view panel_id) {
  const json::value* data = dashboard.if_contains("Data");
  const json::object* panel =
      data != nullptr && data->is_object() ? FindPanel(data->get_object(), panel_id) : nullptr;
  if (panel == nullptr || Text(*panel, "type") != "link" || Text(*panel, "url").empty()) {
    return Error("no such Link panel", ErrorCode::kNotFound);
  }
  return Text(*panel, "url");
}

Result<SharedLabelQuery> SharedVariableQuery(const json::object& dashboard, std::string_view name) {
  const json::value* data = dashboard.if_contains("Data");
  const json::value* variables =
      data != nullptr && data->is_object() ? data->get_object().if_contains("variables") : nullptr;
  if (variables != nullptr && variables->is_array()) {
    for (const json::value& v : variables->get_array()) {
      if (!v.is_object() || Text(v.get_object(), "name") != name) continue;
      const json::object& o = v.get_object();
      SharedLabelQuery out;
      out.datasource = Text(o, "datasource");
      if (Text(o, "kind") == "query" && !out.datasource.empty() &&
          ParseLabelValues(Text(o, "query"), &out.match, &out.label)) {
        return out;
      }
      break;
    }
  }
  return Error("no such query variable", ErrorCode::kNotFound);
}

}  // namespace plexora::sharing
