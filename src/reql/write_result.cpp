/*
 * Turns the server's answer to a write into a WriteResult and converts JSON numbers to 64-bit
 * integers. ParseWriteResult reads the counters through ToInt64, then the optional fields, and
 * returns at the first one that has the wrong kind.
 */
#include "reql/write_result.h"

#include <cmath>
#include <limits>

namespace plexora::reql {

namespace bj = boost::json;

// A break leaves the switch for the range error at the end; a value that is not a number returns
// its own error from the default case.
Result<int64_t> ToInt64(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::int64:
      return value.get_int64();
    case bj::kind::uint64:
      if (value.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
      return static_cast<int64_t>(value.get_uint64());
    case bj::kind::double_: {
      // The fraction goes before the range check: 2.9 gives 2 and -2.9 gives -2. NaN and infinity
      // pass through trunc and are caught below. -2^63 itself is accepted.
      double d = std::trunc(value.get_double());
      // 2^63 itself is out of range; every double below it converts exactly.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) break;
      return static_cast<int64_t>(d);
    }
    default:
      return Error("expected a number", ErrorCode::kInvalid);
  }
  return Error("number out of the range of a 64-bit integer", ErrorCode::kInvalid);
}

Result<WriteResult> ParseWriteResult(const bj::value& value) {
  if (!value.is_object()) return Error("write result is not an object");
  const bj::object& o = value.get_object();
  WriteResult out;
  // Pairs each key with the address of its field in `out`, so one loop reads all the counters.
  struct Counter {
    const char* key;
    int64_t* field;
  } counters[] = {
      {"inserted", &out.inserted}, {"replaced", &out.replaced}, {"unchanged", &out.unchanged},
      {"skipped", &out.skipped},   {"deleted", &out.deleted},   {"errors", &out.errors},
  };
  for (const auto& c : counters) {
    const bj::value* v = o.if_contains(c.key);
    if (v == nullptr) continue;
    // A counter that is present but null fails here, unlike the optional fields below, where null
    // counts as absent.
    auto n = ToInt64(*v);
    if (!n)
      return Error(std::string("write result: bad \"") + c.key + "\": " + n.error().message());
    *c.field = *n;
  }
  if (const bj::value* v = o.if_contains("first_error"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return Error("write result: \"first_error\" is not a string");
    out.first_error = std::string(v->get_string());
  }
  if (const bj::value* v = o.if_contains("generated_keys"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return Error("write result: \"generated_keys\" is not an array");
    for (const auto& k : v->get_array()) {
      if (!k.is_string()) return Error("write result: a generated key is not a string");
      out.generated_keys.emplace_back(k.get_string());
    }
  }
  if (const bj::value* v = o.if_contains("changes"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return Error("write result: \"changes\" is not an array");
    out.changes = v->get_array();
  }
  return out;
}

}  // namespace plexora::reql
