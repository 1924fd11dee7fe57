/*
 * Converts between JSON text and boost::json::value, taking charge of how doubles are rounded on
 * reading and laid out on writing. Parse runs Boost's incremental parser, whose events build the
 * value from the inside out on a stack, while number text is gathered beside it for
 * std::from_chars. SerializeTo walks a value recursively and appends to one string owned by the
 * caller, passing doubles to AppendNumber. Calls share no state: the parser, its handler and its
 * stack live inside one Parse call.
 */
#include "base/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace plexora::json {

namespace {

// The serialized text brings its own quotes, so callers add none.
void AppendString(std::string& out, boost::json::string_view s) {
  // Boost.JSON's string escaping is correct and keeps UTF-8 as is.
  out += boost::json::serialize(boost::json::string_view(s));
}

// Builds the value the way boost::json::parse does, but takes each number's
// text to std::from_chars, which rounds correctly.
class PreciseHandler {
 public:
  // basic_parser requires these four limits of its handler; the largest size_t means that no
  // length is refused here.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // Finished values wait here until their container closes. Public because Parse must reset it
  // before the first event and release the result after the last.
  boost::json::value_stack st;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    // Replaces the top n values with one array holding them, so inner containers are complete
    // before outer ones.
    st.push_array(n);
    return true;
  }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    // Takes n key and value pairs off the stack; of duplicate keys the last one wins.
    st.push_object(n);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    // Pieces pile up on the stack until on_string or on_key delivers the last one and joins them.
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, boost::json::string_view, boost::json::error_code&) {
    // Boost's integer is exact already, so gathered text is only dropped, lest it run into the
    // next number.
    number_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code& ec) {
    // s is only the last piece; earlier ones came through on_number_part, and rounding needs the
    // whole text.
    number_.append(s.data(), s.size());
    double exact;
    // On a range error from_chars leaves exact unset, so d decides: 1e400 arrives as infinity and
    // is refused, 1e-400 arrives as 0 and is kept.
    auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    const bool exactly = err == std::errc() && end == number_.data() + number_.size();
    number_.clear();
    if (exactly) {
      d = exact;  // Boost 1.81 reads some of these (0e400) as NaN
    } else if (err != std::errc::result_out_of_range || !std::isfinite(d)) {
      // Beyond the double range: no value that JSON can give back. Refused
      // rather than stored as an infinity that would come back as null.
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    // Else too small for a double: Boost's zero (or nearest subnormal) stands.
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  std::string number_;
};

}  // namespace

boost::json::value Parse(std::string_view text, boost::json::error_code& ec, int max_depth) {
  boost::json::parse_options options;
  options.max_depth = static_cast<std::size_t>(max_depth);
  boost::json::basic_parser<PreciseHandler> parser(options);
  parser.handler().st.reset();
  ec = {};
  // The false says that no more text follows, so a document cut short is an error instead of a
  // wait for more.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  // Must come before release, which needs exactly one complete value on the stack.
  if (ec) return nullptr;
  return parser.handler().st.release();
}

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Also true for negative zero, whose sign only signbit reveals.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits and exponent, then laid out by the rule.
  char buf[64];
  // The longest shortest-form double takes 24 characters, so buf always suffices.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  // The digits without their point: 12.5 comes as 1.25e+01 and gives digits 125 and exp 1.
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts no leading plus, so it is skipped; a minus is left for it to read.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  if (negative) out += '-';
  int n = static_cast<int>(digits.size());
  if (exp > -7 && exp < 21) {
    if (exp < 0) {
      out += "0.";
      // 0.001 has digits 1 and exp -3, so two zeros go between the point and the digit.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= n) {
      // All digits lie before the point: 1500 has digits 15 and exp 3, so 3 + 1 - 2 = 2 zeros
      // follow.
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
    } else {
      // The point falls inside the digits: 125 with exp 1 splits after two, giving 12.5.
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(exp + 1));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  // to_string drops the padding zero that to_chars writes, so 1.5e-07 becomes 1.5e-7.
  out += std::to_string(exp < 0 ? -exp : exp);
}

// Appends without clearing out, which lets the recursion build nested values in place.
void SerializeTo(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      // A whole double loses its kind in the text: 42.0 is written as 42, which Parse reads back
      // as an int64.
      AppendNumber(out, v.get_double());
      return;
    case boost::json::kind::string:
      AppendString(out, v.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        SerializeTo(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, kv.key());
        out += ':';
        SerializeTo(out, kv.value());
      }
      out += '}';
      return;
    }
  }
}

std::string Serialize(const boost::json::value& v) {
  std::string out;
  SerializeTo(out, v);
  return out;
}

// The views point at string literals, so they stay valid after v is gone.
std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "a number";
    case boost::json::kind::string:
      return "a text";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value";
}

}  // namespace plexora::json
