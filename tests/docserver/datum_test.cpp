#include "docserver/value/datum.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstring>

#include "docserver/value/number_text.h"

namespace plexora::docserver {
namespace {

// A malformed text makes parse throw, which ends the calling test instead of failing one
// expectation. Numbers keep their JSON kind: 1 arrives as an integer and 1.0 as a double.
Datum J(const char* text) { return boost::json::parse(text); }

// memcmp promises only a sign, so its result is reduced to -1, 0 or 1 before it is compared with
// an expected value.
int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Values in the query language's order, each strictly below the next.
const char* kOrdered[] = {
    R"({"$reql_type$":"MINVAL"})",
    R"([])",
    R"([null])",
    R"([1])",
    R"([1,"a"])",
    R"([1,{"$reql_type$":"MAXVAL"}])",
    R"([2])",
    R"(false)",
    R"(true)",
    R"(null)",
    R"(-1e300)",
    R"(-2.5)",
    R"(0)",
    R"(1)",
    R"(1.5)",
    R"(1e300)",
    R"({})",
    R"({"a":1})",
    R"({"a":2})",
    R"({"b":0})",
    R"({"$reql_type$":"BINARY","data":""})",
    R"({"$reql_type$":"BINARY","data":"AA=="})",
    R"({"$reql_type$":"BINARY","data":"AQ=="})",
    R"({"$reql_type$":"TIME","epoch_time":-5,"timezone":"+00:00"})",
    R"({"$reql_type$":"TIME","epoch_time":10,"timezone":"+00:00"})",
    R"("")",
    R"("\u0000")",
    R"("a")",
    R"("a\u0000")",
    R"("ab")",
    R"("b")",
    R"("é")",
    R"({"$reql_type$":"MAXVAL"})",
};

// Walks all ordered pairs, a value with itself included. A new entry in kOrdered must go in its
// sorted place, because the expected result comes from positions alone.
TEST(DatumOrder, CompareAndKeyBytesAgreeOnEveryPair) {
  std::vector<Datum> values;
  for (const char* text : kOrdered) values.push_back(J(text));
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) {
      // Entry 2 against entry 5 wants -1, 5 against 2 wants 1, and 5 against itself wants 0.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(values[i], values[j]), want) << kOrdered[i] << " vs " << kOrdered[j];
      std::string a = EncodeKey(values[i]), b = EncodeKey(values[j]);
      int bytes = Sign(std::memcmp(a.data(), b.data(), std::min(a.size(), b.size())));
      // A key that is a prefix of the other sorts first: sizes 3 and 5 give -2, so -1. The casts
      // keep the subtraction signed.
      if (bytes == 0) bytes = Sign(static_cast<int>(a.size()) - static_cast<int>(b.size()));
      EXPECT_EQ(bytes, want) << "key bytes of " << kOrdered[i] << " vs " << kOrdered[j];
    }
  }
}

TEST(DatumOrder, NumbersAreOneTypeWhateverTheirJsonKind) {
  EXPECT_TRUE(Equal(J("1"), J("1.0")));
  EXPECT_TRUE(Equal(J("-0.0"), J("0")));
  // Equal values must give identical bytes, or a row stored under 1 could not be found by asking
  // for 1.0.
  EXPECT_EQ(EncodeKey(J("1")), EncodeKey(J("1.0")));
  EXPECT_EQ(EncodeKey(J("-0.0")), EncodeKey(J("0")));
  EXPECT_TRUE(Equal(J(R"({"a":1,"b":2})"), J(R"({"b":2.0,"a":1})")));
  EXPECT_EQ(EncodeKey(J(R"({"a":1,"b":2})")), EncodeKey(J(R"({"b":2,"a":1})")));
}

// Members come out sorted by key, with a TAB after the colon and one more TAB per level, as the
// first case shows: id stands before a in the input and after it in the output.
TEST(DatumPretty, PrintsAsRethinkDbErrorMessagesDo) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"id":2,"a":2})", "{\n\t\"a\":\t2,\n\t\"id\":\t2\n}"},
      {R"({"a":{"b":[1,"x",{}]},"c":[]})",
       "{\n\t\"a\":\t{\n\t\t\"b\":\t[\n\t\t\t1,\n\t\t\t\"x\",\n\t\t\t{}\n\t\t]\n\t},\n\t\"c\":\t[]"
       "\n}"},
      {R"({})", "{}"},
      {R"([1.5,null,true])", "[\n\t1.5,\n\tnull,\n\ttrue\n]"},
      {R"([1e300,1e16,-0.0,1.2345e20,0.0000125])",
       "[\n\t1e300,\n\t10000000000000000.0,\n\t-0.0,\n\t123450000000000000000.0,\n\t0.0000125\n]"},
      {R"("q\"uote")", "\"q\\\"uote\""},
      // Binaries are written compact, with no break or TAB before them.
      {R"({"a":[{"$reql_type$":"BINARY","data":"aGk="},1],"b":{"$reql_type$":"BINARY","data":""}})",
       "{\n\t\"a\":\t[{\"$reql_type$\":\"BINARY\",\"data\":\"aGk=\"},\n\t\t1\n\t],\n\t\"b\":{\"$"
       "reql_type$\":"
       "\"BINARY\",\"data\":\"\"}\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Pretty(J(c.in)), c.out) << c.in;
}

// The digits RethinkDB's writer picks, read off a real server: not always
// the shortest that read back, nor the closest.
TEST(NumberText, WritesTheDigitsRethinkDbWrites) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0.30000000000000004, "0.30000000000000007"},
      {-4460659625474363.5, "-4460659625474363.7"},
      {162502938.95019388, "162502938.95019389"},
      {3898.8805817531393, "3898.8805817531393"},
      {27792901522479952.0, "27792901522479953.0"},
      {-0.0030843379107860173, "-0.0030843379107860174"},
      {1e21, "1e21"},
      {1e16, "10000000000000000.0"},
      {-0.0, "-0.0"},
      {0.0, "0"},
      {123.0, "123"},
      {9007199254740992.0, "9007199254740992"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendNumberText(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Byte order is that of the UTF-8 encoding: Z is 0x5A, z is 0x7A and é starts with 0xC3. The texts
// are compared, not the values, since Equal ignores member order.
TEST(DatumJson, ObjectsAreWrittenWithTheirKeysInByteOrderAtEveryDepth) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"title":"t","rows":[1,{"x":1,"B":2}],"id":"ids"})",
       R"({"id":"ids","rows":[1,{"B":2,"x":1}],"title":"t"})"},
      {R"({"\u00e9":1,"z":2,"Z":3})", "{\"Z\":3,\"z\":2,\"\u00e9\":1}"},
      {R"([{"b":{},"a":[]}])", R"([{"a":[],"b":{}}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJson(J(c.in)), c.out) << c.in;
}

TEST(DatumPseudoTypes, TimesAreCheckedAndMadeCanonical) {
  Datum t = CheckPseudoType(J(R"({"$reql_type$":"TIME","epoch_time":1.4444445,"timezone":"Z"})"));
  EXPECT_EQ(TypeOf(t), DatumType::kTime);
  EXPECT_EQ(TimeEpoch(t), 1.444);
  EXPECT_EQ(TimeZone(t), "+00:00");
  struct Bad {
    const char* in;
    const char* message;
  } bad[] = {
      {R"({"$reql_type$":"TIME","epoch_time":1})",
       "Invalid time object constructed (no field "
       "`timezone`):\n{\n\t\"$reql_type$\":\t\"TIME\",\n\t"
       "\"epoch_time\":\t1\n}"},
      {R"({"$reql_type$":"TIME","timezone":"+00:00"})",
       "Invalid time object constructed (no field `epoch_time`):\n{\n\t\"$reql_type$\":\t\"TIME\","
       "\n\t\"timezone\":\t\"+00:00\"\n}"},
      {R"({"$reql_type$":"TIME","epoch_time":1,"timezone":"-00:00"})",
       "Invalid time object constructed (invalid timezone string `\"-00:00\"`):\n{\n\t"
       "\"$reql_type$\":\t\"TIME\",\n\t\"epoch_time\":\t1,\n\t\"timezone\":\t\"-00:00\"\n}"},
      {R"({"$reql_type$":"TIME","epoch_time":"1","timezone":"Z"})",
       "Invalid time object constructed (field `epoch_time` must be a number (got `\"1\"` of type "
       "STRING)):\n{\n\t\"$reql_type$\":\t\"TIME\",\n\t\"epoch_time\":\t\"1\",\n\t\"timezone\":"
       "\t\"Z\"\n}"},
      {R"({"$reql_type$":"BINARY","data":"!!"})", "Invalid base64 character found: '!'."},
      {R"({"$reql_type$":"BINARY"})", "Invalid binary pseudotype: lacking `data` key."},
      {R"({"$reql_type$":"BINARY","data":"","x":1})",
       "Invalid binary pseudotype: illegal `x` key."},
      {R"({"$reql_type$":"WHAT"})", "Unknown $reql_type$ `PTYPE<WHAT>`."},
  };
  for (const auto& b : bad) {
    try {
      CheckPseudoType(J(b.in));
      ADD_FAILURE() << "accepted " << b.in;
    } catch (const QueryError& e) {
      EXPECT_EQ(e.message, b.message) << b.in;
      EXPECT_EQ(e.error, reql::ErrorType::kQueryLogic);
    }
  }
  // Deep checking reaches objects inside arrays and objects.
  EXPECT_THROW(CheckPseudoTypesDeep(J(R"({"a":[{"$reql_type$":"TIME"}]})")), QueryError);
}

TEST(DatumBinary, Base64RoundTripsEveryByteAndRefusesGarbage) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    std::string bytes = all.substr(0, n);
    auto back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes) << n;
  }
  EXPECT_EQ(Base64Encode("hi"), "aGk=");
  // Padding ends the data, however long it is; what is wrong is said.
  EXPECT_EQ(Base64Decode("aGk==="), "hi");
  struct Bad {
    const char* text;
    const char* why;
  };
  for (const Bad& b : {
           Bad{"a*==", "Invalid base64 character found: '*'."},
           Bad{"aGk=aGk=", "Invalid base64 format, data found after padding character '='."},
           Bad{"a", "Invalid base64 length: 1 character remaining, cannot decode a full byte."},
           Bad{"a=b", "Invalid base64 length: 1 character remaining, cannot decode a full byte."},
       }) {
    std::string why;
    EXPECT_FALSE(Base64Decode(b.text, &why)) << b.text;
    EXPECT_EQ(why, b.why) << b.text;
  }
  EXPECT_EQ(BinaryBytes(MakeBinary(all)), all);
}

// Nested objects merge member by member, while arrays, times and plain values are replaced whole.
// A LITERAL stops the merging at its place: with a value it replaces, without one it removes the
// member.
TEST(DatumMerge, ObjectsMergeDeeplyAndLiteralsReplace) {
  struct Case {
    const char* base;
    const char* patch;
    const char* out;
  } cases[] = {
      {R"({"a":1})", R"({"b":2})", R"({"a":1,"b":2})"},
      {R"({"a":{"x":1}})", R"({"a":{"y":2}})", R"({"a":{"x":1,"y":2}})"},
      {R"({"a":{"x":1}})", R"({"a":{"$reql_type$":"LITERAL","value":{"y":2}}})",
       R"({"a":{"y":2}})"},
      {R"({"a":1,"b":2})", R"({"a":{"$reql_type$":"LITERAL"}})", R"({"b":2})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":1})", R"(5)", R"(5)"},
      {R"({"t":{"$reql_type$":"TIME","epoch_time":1,"timezone":"+00:00"}})",
       R"({"t":{"$reql_type$":"TIME","epoch_time":2,"timezone":"+00:00"}})",
       R"({"t":{"$reql_type$":"TIME","epoch_time":2,"timezone":"+00:00"}})"},
  };
  for (const auto& c : cases) {
    Datum merged = Merge(J(c.base), J(c.patch));
    EXPECT_TRUE(Equal(merged, J(c.out))) << c.base << " + " << c.patch << " = " << ToJson(merged);
    EXPECT_FALSE(ContainsLiteral(merged));
  }
}

TEST(DatumKeys, OnlyKeyTypesMakePrimaryKeys) {
  EXPECT_FALSE(InvalidPrimaryKey(J("1")));
  EXPECT_FALSE(InvalidPrimaryKey(J(R"("abc")")));
  EXPECT_FALSE(InvalidPrimaryKey(J(R"([1,"a"])")));
  EXPECT_FALSE(InvalidPrimaryKey(J("true")));
  // The function returns a message for a refused key and an empty optional for a good one;
  // value_or turns an unexpected acceptance into an ordinary mismatch.
  EXPECT_EQ(InvalidPrimaryKey(J("null")).value_or(""),
            "Primary keys must be either a number, string, bool, pseudotype or array (got type "
            "NULL):\nnull");
  EXPECT_TRUE(InvalidPrimaryKey(J(R"({"a":1})")));
  // Strings have a length limit: 127 bytes pass and 128 do not.
  EXPECT_FALSE(InvalidPrimaryKey(Datum(std::string(127, 'k'))));
  EXPECT_TRUE(InvalidPrimaryKey(Datum(std::string(128, 'k'))));
}

TEST(DatumUuid, IsVersionFourAndFresh) {
  std::string a = NewUuid(), b = NewUuid();
  ASSERT_EQ(a.size(), 36u);
  // Position 14 holds the version digit, and the top two bits of the digit at position 19 are
  // binary 10, which leaves 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace plexora::docserver
