// JSON text for replies and stored documents. Boost.JSON's own serializer
// writes doubles in its exponent form ("4.2E1"); we write numbers the way
// browsers and RethinkDB do: the shortest text that reads back to the same
// double, in plain notation for exponents -7 < e < 21 (42, 1.5, 0.001) and
// otherwise as 1e+21 / 1e-7.
//
// Thread safety: pure functions.
#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace plexora::json {

std::string Serialize(const boost::json::value& v);
void SerializeTo(std::string& out, const boost::json::value& v);

// The number as text by the rule above. Non-finite values (which JSON cannot
// carry) are written as null.
void AppendNumber(std::string& out, double d);

}  // namespace plexora::json
