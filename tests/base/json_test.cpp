/*
 * Pins the exact text that AppendNumber and Serialize produce: the fewest digits that read back to
 * the same double, and documents with their key order and UTF-8 text unchanged.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace plexora::json {
namespace {

TEST(JsonNumber, ShortestRoundTripText) {
  // The cases fix where exponents begin: 1e20 is written in full but 1e21 is not, 0.000001 stays
  // plain but 1e-7 does not.
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {42, "42"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {-0.25, "-0.25"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0, "0"},
      {-1e-10, "-1e-10"},
      {2.5e25, "2.5e+25"},
  };
  for (const auto& c : cases) {
    std::string s;
    AppendNumber(s, c.in);
    EXPECT_EQ(s, c.out) << c.in;
    if (std::string(c.out) != "0") {
      EXPECT_EQ(std::strtod(s.c_str(), nullptr), c.in);
    }
  }
  // JSON cannot express infinity, so null stands in for it.
  std::string inf;
  AppendNumber(inf, std::numeric_limits<double>::infinity());
  EXPECT_EQ(inf, "null");
}

TEST(JsonSerialize, KeepsStructureOrderAndUnicode) {
  auto v =
      boost::json::parse(R"({"b":[1,2.5,{"x":null}],"a":"é \"q\"\n","t":true,"n":-7,"d":4.0})");
  EXPECT_EQ(Serialize(v), R"({"b":[1,2.5,{"x":null}],"a":"é \"q\"\n","t":true,"n":-7,"d":4})");
  // 4.0 is written as 4 and reads back as an integer, so the expected text has 4 too.
  EXPECT_EQ(
      boost::json::parse(Serialize(v)),
      boost::json::parse(R"({"b":[1,2.5,{"x":null}],"a":"é \"q\"\n","t":true,"n":-7,"d":4})"));
}

}  // namespace
}  // namespace plexora::json
