/*
 * Checks Parse from base/json.h: number texts must give the nearest double, documents must match
 * what Boost.JSON reads, and refused input must set the error code and leave a null value. The
 * reference changes with the test: strtod for fixed number texts, the starting bit pattern for
 * generated ones, boost::json::parse for documents. The generated test writes its text with
 * AppendNumber, so it holds writer and reader to each other.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "base/json.h"

namespace plexora::json {
namespace {

TEST(JsonParse, NumbersReadAsTheNearestDouble) {
  // Each of these reads one unit in the last place off with Boost.JSON 1.81.
  for (const char* text :
       {"90869470.91848643", "90653085.49769099", "91425796.52806703", "5.409760742964738e+124",
        "1.7161392603081718e+277", "-2.128409656321987e-239"}) {
    boost::json::error_code ec;
    boost::json::value v = Parse(text, ec);
    ASSERT_FALSE(ec) << text;
    ASSERT_TRUE(v.is_double()) << text;
    EXPECT_EQ(v.get_double(), std::strtod(text, nullptr)) << text;
  }
}

TEST(JsonParse, ShortestTextOfAnyDoubleReadsBackToIt) {
  // The fixed seed gives the same 20000 bit patterns on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // JSON has no number text for infinities and NaNs.
    if (!std::isfinite(d)) continue;
    std::string text;
    AppendNumber(text, d);
    boost::json::error_code ec;
    boost::json::value v = Parse("[" + text + "]", ec);
    ASSERT_FALSE(ec) << text;
    const boost::json::value& n = v.as_array()[0];
    // A whole value such as 42 is written without a point and may parse as an integer, hence the
    // conversion.
    double back = n.is_double() ? n.get_double() : n.to_number<double>();
    // Comparing bytes also tells -0.0 from 0.0, which == takes as equal.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  }
}

TEST(JsonParse, ReadsDocumentsLikeBoost) {
  const char* kDocs[] = {
      R"({"a":[1,-2,18446744073709551615,18446744073709551616,1.5,1e21,true,false,null],"b":{"c":"\u00e9\n\"x\""}})",
      R"(  [ ]  )",
      R"("text")",
      "0",
      "-0.0",
  };
  for (const char* doc : kDocs) {
    boost::json::error_code ec;
    boost::json::value mine = Parse(doc, ec);
    ASSERT_FALSE(ec) << doc;
    EXPECT_EQ(mine, boost::json::parse(doc)) << doc;
  }
  boost::json::error_code ec;
  boost::json::value ints =
      Parse("[9223372036854775807, 9223372036854775808, 1e-400, 0e400, -0e99999]", ec);
  ASSERT_FALSE(ec);
  const auto& a = ints.as_array();
  // 9223372036854775807 is 2^63 - 1, the largest int64; one more only fits a uint64.
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_TRUE(a[1].is_uint64());
  EXPECT_EQ(a[2].as_double(), 0.0);
  // Boost.JSON 1.81 reads a zero with a huge exponent as NaN.
  EXPECT_EQ(a[3].as_double(), 0.0);
  EXPECT_EQ(a[4].as_double(), 0.0);
  // -0.0 == 0.0 holds, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(a[4].as_double()));
}

TEST(JsonParse, RefusesNumbersBeyondTheDoubleRange) {
  // 17976931348623159e292 is 1.7976931348623159e308, just past the largest double,
  // 1.7976931348623157e308.
  for (const char* doc : {"1e400", "[-1e309]", R"({"a":{"b":[17976931348623159e292]}})"}) {
    boost::json::error_code ec;
    boost::json::value v = Parse(doc, ec);
    EXPECT_EQ(ec, boost::json::error::exponent_overflow) << doc;
    EXPECT_TRUE(v.is_null()) << doc;
  }
  // The largest double itself is in range.
  boost::json::error_code ec;
  EXPECT_EQ(Parse("1.7976931348623157e308", ec).as_double(), std::numeric_limits<double>::max());
  EXPECT_FALSE(ec);
}

TEST(JsonParse, RefusesWhatIsNotOneDocument) {
  const std::string kBad[] = {"",          " ",        "{",
                              "{} {}",     "[1,]",     "01",
                              "{\"a\" 1}", "\"\xff\"", "/* c */ 1",
                              "1 x",       "nul",      std::string(40, '[') + std::string(40, ']')};
  for (const auto& doc : kBad) {
    boost::json::error_code ec;
    boost::json::value v = Parse(doc, ec);
    EXPECT_TRUE(ec) << doc;
    EXPECT_TRUE(v.is_null()) << doc;
  }
  // The same forty brackets pass with 64 as the third argument, so it was their depth that got
  // them refused above.
  boost::json::error_code ec;
  (void)Parse(std::string(40, '[') + std::string(40, ']'), ec, 64);
  EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace plexora::json
