// JSON text for replies and stored documents, and its reading. Boost.JSON's own serializer
// writes doubles in its exponent form ("4.2E1"); we write numbers the way
// browsers and RethinkDB do: the shortest text that reads back to the same
// double, in plain notation for exponents -7 < e < 21 (42, 1.5, 0.001) and
// otherwise as 1e+21 / 1e-7.
//
// Thread safety: pure functions.
#pragma once

#include <boost/json/error.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace plexora::json {

std::string Serialize(const boost::json::value& v);
void SerializeTo(std::string& out, const boost::json::value& v);

// The number as text by the rule above. Non-finite values (which JSON cannot
// carry) are written as null.
void AppendNumber(std::string& out, double d);

// One JSON document, the whole of `text` (blanks around it allowed), read
// like boost::json::parse except that every number with a fraction or an
// exponent becomes the nearest double. Boost.JSON 1.81's own reading is off
// by a unit in the last place for some inputs (one in thirty 16-digit
// decimals), so a number read by it and written back could differ from what
// was sent. Integers stay int64/uint64 where they fit. A number too small for
// a double reads as 0; one beyond the double range is refused with
// error::exponent_overflow (an infinity cannot be written back as JSON).
// On error `ec` is set and the result is null.
boost::json::value Parse(std::string_view text, boost::json::error_code& ec, int max_depth = 32);

// What kind of value `v` is, as error messages name it: "null", "a boolean",
// "a number", "a text", "an array", "an object".
std::string_view KindName(const boost::json::value& v);

}  // namespace plexora::json
