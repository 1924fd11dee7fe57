#include "docserver/value/datum.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "docserver/value/number_text.h"
#include "docserver/value/time_zone.h"

namespace plexora::docserver {

namespace {

constexpr std::string_view kReqlType = "$reql_type$";

const Datum* Field(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

}  // namespace

std::vector<const boost::json::key_value_pair*> SortedFields(const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> out;
  out.reserve(o.size());
  for (const auto& kv : o) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return out;
}

namespace {

int Sign(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// r.minval (-1) and r.maxval (1) sort below and above every other value,
// inside arrays too (BETWEEN over compound index values); 0 for the rest.
int Extreme(const Datum& d) {
  if (!d.is_object()) return 0;
  const Datum* t = Field(d.get_object(), kReqlType);
  if (!t || !t->is_string()) return 0;
  if (t->get_string() == "MINVAL") return -1;
  if (t->get_string() == "MAXVAL") return 1;
  return 0;
}

int CompareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Scalars: numbers of every JSON kind as doubles, the rest as JSON.
void AppendScalar(std::string& out, const Datum& d) {
  switch (d.kind()) {
    case boost::json::kind::double_:
      AppendNumberText(out, d.get_double());
      return;
    case boost::json::kind::int64:
      AppendNumberText(out, static_cast<double>(d.get_int64()));
      return;
    case boost::json::kind::uint64:
      AppendNumberText(out, static_cast<double>(d.get_uint64()));
      return;
    default:
      json::SerializeTo(out, d);
  }
}

// RethinkDB's pretty form: one TAB per level, every array and object
// element on a line of its own, "key":<TAB>value. A binary is written
// compact and without the line break or TAB before it, as its writer does.
void AppendPretty(std::string& out, const Datum& d, int depth) {
  auto element = [&](const Datum& v, bool first, bool keyed) {
    if (TypeOf(v) == DatumType::kBinary) {
      out += keyed ? ":" : (first ? "" : ",");
      AppendJson(out, v);
      return;
    }
    if (keyed) {
      out += ":\t";
    } else {
      if (!first) out += ',';
      out += '\n';
      out.append(static_cast<size_t>(depth + 1), '\t');
    }
    AppendPretty(out, v, depth + 1);
  };
  switch (d.kind()) {
    case boost::json::kind::array: {
      const auto& a = d.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) element(a[i], i == 0, false);
      out += '\n';
      out.append(static_cast<size_t>(depth), '\t');
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      if (TypeOf(d) == DatumType::kBinary) {
        AppendJson(out, d);
        return;
      }
      const auto& o = d.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      auto fields = SortedFields(o);
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        out += '\n';
        out.append(static_cast<size_t>(depth + 1), '\t');
        json::SerializeTo(out, Datum(fields[i]->key()));
        element(fields[i]->value(), false, true);
      }
      out += '\n';
      out.append(static_cast<size_t>(depth), '\t');
      out += '}';
      return;
    }
    default:
      AppendScalar(out, d);
  }
}

void AppendEscapedBytes(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    out += c;
    if (c == '\0') out += '\x01';
  }
  out += '\0';
  out += '\0';
}

void AppendSortableDouble(std::string& out, double d) {
  if (d == 0) d = 0;  // -0 and 0 are one key
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  u = (u & 0x8000000000000000ull) ? ~u : (u ^ 0x8000000000000000ull);
  for (int i = 7; i >= 0; --i) out += static_cast<char>((u >> (8 * i)) & 0xff);
}

void AppendKey(std::string& out, const Datum& d) {
  if (int e = Extreme(d)) {
    out += e < 0 ? '\x01' : '\xfe';
    return;
  }
  switch (TypeOf(d)) {
    case DatumType::kArray:
      out += '\x10';
      for (const auto& e : d.get_array()) AppendKey(out, e);
      out += '\0';
      return;
    case DatumType::kBool:
      out += '\x20';
      out += d.get_bool() ? '\x01' : '\x00';
      return;
    case DatumType::kNull:
      out += '\x30';
      return;
    case DatumType::kNumber:
      out += '\x40';
      AppendSortableDouble(out, Num(d));
      return;
    case DatumType::kObject:
      out += '\x50';
      for (auto* kv : SortedFields(d.get_object())) {
        AppendEscapedBytes(out, kv->key());
        AppendKey(out, kv->value());
      }
      out += '\0';
      return;
    case DatumType::kBinary:
      out += '\x60';
      AppendEscapedBytes(out, BinaryBytes(d));
      return;
    case DatumType::kTime:
      out += '\x70';
      AppendSortableDouble(out, TimeEpoch(d));
      return;
    case DatumType::kString:
      out += '\x80';
      AppendEscapedBytes(out, d.get_string());
      return;
    case DatumType::kMinval:
    case DatumType::kMaxval:
      return;  // written above
  }
}

[[noreturn]] void FailTime(std::string_view why, const Datum& obj) {
  FailLogic("Invalid time object constructed (" + std::string(why) + "):\n" + Pretty(obj));
}

Datum CheckTime(Datum obj) {
  auto& o = obj.get_object();
  for (const auto* kv : SortedFields(o)) {
    std::string_view k = kv->key();
    if (k != kReqlType && k != "epoch_time" && k != "timezone")
      FailTime("unrecognized field `" + std::string(k) + "`", obj);
  }
  const Datum* epoch = Field(o, "epoch_time");
  if (!epoch) FailTime("no field `epoch_time`", obj);
  const Datum* tz = Field(o, "timezone");
  if (!tz) FailTime("no field `timezone`", obj);
  auto must_be = [&](std::string_view field, std::string_view type, const Datum& v) {
    FailTime("field `" + std::string(field) + "` must be a " + std::string(type) + " (got `" +
                 ToJson(v) + "` of type " + std::string(TypeName(v)) + ")",
             obj);
  };
  if (!epoch->is_number()) must_be("epoch_time", "number", *epoch);
  if (!tz->is_string()) must_be("timezone", "string", *tz);
  auto zone = StoredZone(tz->get_string());
  if (!zone) FailTime("invalid timezone string `" + ToJson(*tz) + "`", obj);
  return MakeTime(Num(*epoch), *zone);
}

Datum CheckBinary(Datum obj) {
  const auto& o = obj.get_object();
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    if (k != kReqlType && k != "data")
      FailLogic("Invalid binary pseudotype: illegal `" + std::string(k) + "` key.");
  }
  const Datum* data = Field(o, "data");
  if (!data) FailLogic("Invalid binary pseudotype: lacking `data` key.");
  if (!data->is_string()) FailType("STRING", *data);
  std::string why;
  if (!Base64Decode(data->get_string(), &why)) FailLogic(why);
  return obj;
}

}  // namespace

DatumType TypeOf(const Datum& d) {
  switch (d.kind()) {
    case boost::json::kind::null:
      return DatumType::kNull;
    case boost::json::kind::bool_:
      return DatumType::kBool;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return DatumType::kNumber;
    case boost::json::kind::string:
      return DatumType::kString;
    case boost::json::kind::array:
      return DatumType::kArray;
    case boost::json::kind::object: {
      const Datum* t = Field(d.get_object(), kReqlType);
      if (t && t->is_string()) {
        if (t->get_string() == "TIME") return DatumType::kTime;
        if (t->get_string() == "BINARY") return DatumType::kBinary;
        if (t->get_string() == "MINVAL") return DatumType::kMinval;
        if (t->get_string() == "MAXVAL") return DatumType::kMaxval;
      }
      return DatumType::kObject;
    }
  }
  return DatumType::kNull;
}

std::string_view TypeName(DatumType t) {
  switch (t) {
    case DatumType::kArray:
      return "ARRAY";
    case DatumType::kBool:
      return "BOOL";
    case DatumType::kNull:
      return "NULL";
    case DatumType::kNumber:
      return "NUMBER";
    case DatumType::kObject:
      return "OBJECT";
    case DatumType::kBinary:
      return "PTYPE<BINARY>";
    case DatumType::kTime:
      return "PTYPE<TIME>";
    case DatumType::kString:
      return "STRING";
    case DatumType::kMinval:
      return "MINVAL";
    case DatumType::kMaxval:
      return "MAXVAL";
  }
  return "DATUM";
}

std::string JsonKindName(const Datum& d) {
  switch (d.kind()) {
    case boost::json::kind::null:
      return "NULL";
    case boost::json::kind::bool_:
      return "BOOL";
    case boost::json::kind::string:
      return "STRING";
    case boost::json::kind::array:
      return "ARRAY";
    case boost::json::kind::object:
      return "OBJECT";
    default:
      return "NUMBER";
  }
}

double Num(const Datum& d) {
  switch (d.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(d.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(d.get_uint64());
    default:
      return d.get_double();
  }
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

size_t CodePointOffset(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return s.size();
}

size_t NestingDepth(const Datum& d) {
  // Iterative: the value may come from anywhere, and so may its depth.
  size_t deepest = 0;
  std::vector<std::pair<const Datum*, size_t>> todo{{&d, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (v->is_array()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& e : v->get_array()) {
        if (e.is_structured()) todo.emplace_back(&e, depth + 1);
      }
    } else if (v->is_object()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& kv : v->get_object()) {
        if (kv.value().is_structured()) todo.emplace_back(&kv.value(), depth + 1);
      }
    }
  }
  return deepest;
}

int Compare(const Datum& a, const Datum& b) {
  int ea = Extreme(a), eb = Extreme(b);
  if (ea || eb) return ea == eb ? 0 : (ea < eb ? -1 : 1);
  DatumType ta = TypeOf(a), tb = TypeOf(b);
  if (ta != tb) return ta < tb ? -1 : 1;
  switch (ta) {
    case DatumType::kNull:
    case DatumType::kMinval:  // (the extremes are compared above)
    case DatumType::kMaxval:
      return 0;
    case DatumType::kBool:
      return static_cast<int>(a.get_bool()) - static_cast<int>(b.get_bool());
    case DatumType::kNumber:
      return Sign(Num(a) - Num(b));
    case DatumType::kString:
      return CompareBytes(a.get_string(), b.get_string());
    case DatumType::kTime:
      return Sign(TimeEpoch(a) - TimeEpoch(b));
    case DatumType::kBinary:
      return CompareBytes(BinaryBytes(a), BinaryBytes(b));
    case DatumType::kArray: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = Compare(x[i], y[i])) return c;
      }
      return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
    case DatumType::kObject: {
      auto x = SortedFields(a.get_object());
      auto y = SortedFields(b.get_object());
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = CompareBytes(x[i]->key(), y[i]->key())) return c;
        if (int c = Compare(x[i]->value(), y[i]->value())) return c;
      }
      return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
  }
  return 0;
}

void AppendJson(std::string& out, const Datum& d) {
  switch (d.kind()) {
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : d.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto* kv : SortedFields(d.get_object())) {
        if (!first) out += ',';
        first = false;
        json::SerializeTo(out, Datum(kv->key()));
        out += ':';
        AppendJson(out, kv->value());
      }
      out += '}';
      return;
    }
    default:
      AppendScalar(out, d);
  }
}

std::optional<Datum> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  Datum v = json::Parse(text, ec, kMaxNesting);
  if (ec) return std::nullopt;
  return v;
}

std::string ToJson(const Datum& d) {
  std::string out;
  AppendJson(out, d);
  return out;
}

std::string PrettyLines(const Datum& d) { return Pretty(d); }

std::string Pretty(const Datum& d) {
  std::string out;
  AppendPretty(out, d, 0);
  return out;
}

void FailType(std::string_view expected, const Datum& got) {
  // A null where a value was needed is a missing value, which DEFAULT catches.
  Fail(got.is_null() ? reql::ErrorType::kNonExistence : reql::ErrorType::kQueryLogic,
       "Expected type " + std::string(expected) + " but found " + std::string(TypeName(got)) + ".");
}

const boost::json::string& AsString(const Datum& d) {
  if (!d.is_string()) FailType("STRING", d);
  return d.get_string();
}

double AsNumber(const Datum& d) {
  if (!d.is_number()) FailType("NUMBER", d);
  return Num(d);
}

int64_t AsInteger(const Datum& d) {
  double n = AsNumber(d);
  if (n != std::floor(n)) FailLogic("Number not an integer: " + ToJson(d));
  if (std::fabs(n) > 9007199254740992.0) {
    // Written out whole, as the integer it would have to be.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", n);
    FailLogic("Number not an integer (>2^53): " + std::string(buf));
  }
  return static_cast<int64_t>(n);
}

const boost::json::object& AsObject(const Datum& d) {
  if (TypeOf(d) != DatumType::kObject) FailType("OBJECT", d);
  return d.get_object();
}

const boost::json::array& AsArray(const Datum& d) {
  if (!d.is_array()) FailType("ARRAY", d);
  return d.get_array();
}

bool AsBool(const Datum& d) {
  if (!d.is_bool()) FailType("BOOL", d);
  return d.get_bool();
}

Datum CheckPseudoType(Datum obj) {
  if (!obj.is_object()) return obj;
  const Datum* t = Field(obj.get_object(), kReqlType);
  if (!t) return obj;
  if (!t->is_string()) FailType("STRING", *t);
  std::string_view name = t->get_string();
  if (name == "TIME") return CheckTime(std::move(obj));
  if (name == "BINARY") return CheckBinary(std::move(obj));
  if (name == "LITERAL") return obj;  // resolved by Merge; refused if it gets any further
  if (name == "MINVAL" || name == "MAXVAL") return obj;  // BETWEEN's open ends
  FailLogic("Unknown $reql_type$ `PTYPE<" + std::string(name) + ">`.");
}

Datum CheckPseudoTypesDeep(Datum d) {
  if (d.is_array()) {
    for (auto& e : d.get_array()) e = CheckPseudoTypesDeep(std::move(e));
  } else if (d.is_object()) {
    for (auto& kv : d.get_object()) kv.value() = CheckPseudoTypesDeep(std::move(kv.value()));
    return CheckPseudoType(std::move(d));
  }
  return d;
}

Datum MakeTime(double epoch_seconds, std::string_view timezone) {
  boost::json::object o;
  o[kReqlType] = "TIME";
  // Kept in milliseconds: seconds near a double's end have none.
  double epoch = std::round(epoch_seconds * 1000) / 1000;
  if (!std::isfinite(epoch))
    FailLogic(epoch < 0 ? "Non-finite number: -inf" : "Non-finite number: inf");
  o["epoch_time"] = epoch;
  o["timezone"] = timezone == "Z" ? std::string_view("+00:00") : timezone;
  return o;
}

double TimeEpoch(const Datum& time) { return Num(time.get_object().at("epoch_time")); }

std::string_view TimeZone(const Datum& time) {
  return time.get_object().at("timezone").get_string();
}

std::optional<int> ParseTimezone(std::string_view tz) {
  if (tz == "Z") return 0;
  if (tz.size() != 6 || (tz[0] != '+' && tz[0] != '-') || tz[3] != ':') return std::nullopt;
  auto digit = [&](size_t i) { return tz[i] >= '0' && tz[i] <= '9'; };
  if (!digit(1) || !digit(2) || !digit(4) || !digit(5)) return std::nullopt;
  int hours = (tz[1] - '0') * 10 + (tz[2] - '0');
  int minutes = (tz[4] - '0') * 10 + (tz[5] - '0');
  if (minutes > 59) return std::nullopt;
  if (tz == "-00:00") return std::nullopt;  // RFC 3339's "unknown offset"
  int offset = hours * 3600 + minutes * 60;
  return tz[0] == '-' ? -offset : offset;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, std::string* error) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  constexpr std::string_view kShort =
      "Invalid base64 length: 1 character remaining, cannot decode a full byte.";
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      // Padding ends the data, however much of it there is.
      if (!padded && bits >= 6) return fail(std::string(kShort));
      padded = true;
      continue;
    }
    if (padded) return fail("Invalid base64 format, data found after padding character '='.");
    int v = value(c);
    if (v < 0) return fail(std::string("Invalid base64 character found: '") + c + "'.");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (bits >= 6) return fail(std::string(kShort));
  return out;
}

std::string BinaryBytes(const Datum& bin) {
  auto bytes = Base64Decode(bin.get_object().at("data").get_string());
  return bytes ? std::move(*bytes) : std::string();
}

Datum MakeBinary(std::string_view bytes) {
  boost::json::object o;
  o[kReqlType] = "BINARY";
  o["data"] = Base64Encode(bytes);
  return o;
}

std::string NewUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // OpenSSL's generator does not fail once seeded; this is the fallback if it ever does.
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

bool IsLiteral(const Datum& d) {
  if (!d.is_object()) return false;
  const Datum* t = Field(d.get_object(), kReqlType);
  return t && t->is_string() && t->get_string() == "LITERAL";
}

namespace {

// A patch's value where nothing is merged into it: literals give their value.
Datum Unwrap(const Datum& d) {
  if (IsLiteral(d)) {
    const Datum* v = Field(d.get_object(), "value");
    return v ? Unwrap(*v) : Datum(nullptr);
  }
  if (d.is_object()) {
    boost::json::object o;
    for (const auto& kv : d.get_object()) {
      if (IsLiteral(kv.value()) && !Field(kv.value().get_object(), "value")) continue;
      o[kv.key()] = Unwrap(kv.value());
    }
    return o;
  }
  return d;
}

}  // namespace

Datum Merge(Datum base, const Datum& patch) {
  // An object merged into a time, or a time into an object, makes a new time
  // object, which must hold nothing but a time's fields.
  const bool into_time = TypeOf(base) == DatumType::kTime;
  const bool a_time = TypeOf(patch) == DatumType::kTime;
  if (IsLiteral(patch) || (TypeOf(patch) != DatumType::kObject && !a_time) ||
      (TypeOf(base) != DatumType::kObject && !into_time)) {
    return Unwrap(patch);
  }
  auto& out = base.get_object();
  for (const auto& kv : patch.get_object()) {
    const Datum& v = kv.value();
    if (IsLiteral(v) && !Field(v.get_object(), "value")) {
      out.erase(kv.key());
      continue;
    }
    auto it = out.find(kv.key());
    if (it != out.end()) {
      it->value() = Merge(std::move(it->value()), v);
    } else {
      out[kv.key()] = Unwrap(v);
    }
  }
  return into_time || a_time ? CheckPseudoType(std::move(base)) : base;
}

bool ContainsLiteral(const Datum& d) {
  if (IsLiteral(d)) return true;
  if (d.is_array()) {
    for (const auto& e : d.get_array()) {
      if (ContainsLiteral(e)) return true;
    }
  } else if (d.is_object()) {
    for (const auto& kv : d.get_object()) {
      if (ContainsLiteral(kv.value())) return true;
    }
  }
  return false;
}

std::string EncodeKey(const Datum& d) {
  std::string out;
  AppendKey(out, d);
  return out;
}

std::optional<std::string> InvalidPrimaryKey(const Datum& key) {
  DatumType t = TypeOf(key);
  if (t == DatumType::kNull || t == DatumType::kObject) {
    return "Primary keys must be either a number, string, bool, pseudotype or array (got type " +
           std::string(TypeName(t)) + "):\n" + Pretty(key);
  }
  if (EncodeKey(key).size() > 130) {
    return "Primary key too long (max 127 characters): " + Pretty(key);
  }
  // A NUL byte ends a key's string in the key order, at any depth of an
  // array key.
  std::vector<const Datum*> todo{&key};
  while (!todo.empty()) {
    const Datum* d = todo.back();
    todo.pop_back();
    if (d->is_array()) {
      for (auto it = d->get_array().rbegin(); it != d->get_array().rend(); ++it)
        todo.push_back(&*it);
      continue;
    }
    if (!d->is_string()) continue;
    std::string_view k = d->get_string();
    if (size_t nul = k.find('\0'); nul != std::string_view::npos) {
      std::string shown;
      for (char c : k) shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
      return "String \"" + shown + "\" (truncated) contains NULL byte at offset " +
             std::to_string(nul) + " in index key.";
    }
  }
  return std::nullopt;
}

}  // namespace plexora::docserver
