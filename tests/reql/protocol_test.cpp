// Pure parts of the protocol: the handshake's bytes and answers, addresses,
// response frames and write results.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "reql/connection.h"
#include "reql/response.h"
#include "reql/write_result.h"

namespace plexora::reql {
namespace {

TEST(Handshake, IsV03ThenTheKeyThenTheJsonProtocolWord) {
  // The length is passed because the text holds zero bytes, and a string built from the bare
  // literal would end at the first one. With no key the length field is still sent, so the request
  // is 4 + 4 + 4 = 12 bytes.
  const std::string empty_key(
      "\x3e\xe8\x75\x5f"
      "\x00\x00\x00\x00"
      "\xc7\x70\x69\x7e",
      12);
  EXPECT_EQ(HandshakeRequest(""), empty_key);
  // The key's length goes out in four bytes, lowest first (3 for "abc"), and no terminator follows
  // the key: 4 + 4 + 3 + 4 = 15. "abc" needs a literal of its own, since a, b and c are hex digits
  // and would be read into the \x00 before them.
  const std::string with_key(
      "\x3e\xe8\x75\x5f"
      "\x03\x00\x00\x00"
      "abc"
      "\xc7\x70\x69\x7e",
      15);
  EXPECT_EQ(HandshakeRequest("abc"), with_key);
}

TEST(Handshake, OnlySuccessOpensTheConnection) {
  EXPECT_TRUE(CheckHandshakeReply("SUCCESS").ok());
  // Only the exact word passes: a trailing newline, lower case, a JSON answer or an empty reply
  // each refuse the connection.
  struct Case {
    const char* reply;
    const char* want_in_message;
  } refused[] = {
      {"ERROR: Incorrect authorization key.\n", "Incorrect authorization key."},
      {"ERROR: The PROTOBUF client protocol is no longer supported\n", "PROTOBUF"},
      {R"({"success":true,"max_protocol_version":0})", "success"},
      {"SUCCESS\n", "SUCCESS"},
      {"success", "success"},
      {"", "closed"},
  };
  for (const auto& c : refused) {
    auto r = CheckHandshakeReply(c.reply);
    ASSERT_FALSE(r.ok()) << c.reply;
    EXPECT_EQ(r.error().code(), ErrorCode::kUnavailable) << c.reply;
    // The caller sees the server's own words, or "closed" when the reply was empty.
    EXPECT_NE(r.error().message().find(c.want_in_message), std::string::npos)
        << r.error().message();
    // Server errors end in a newline, which must not reach the message, so that it stays on one
    // line.
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << r.error().message();
  }
}

TEST(Address, ParsesHostAndPort) {
  // A port is required, lies in 1 to 65535 and must use up the rest of the text, so "28015x"
  // fails. An IPv6 host needs brackets: in "::1:28015" nothing marks where the host ends.
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
  } cases[] = {
      {"localhost:28015", "localhost", 28015},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"[::1]:65535", "::1", 65535},
      {"localhost", nullptr, 0},
      {"localhost:", nullptr, 0},
      {":28015", nullptr, 0},
      {"localhost:0", nullptr, 0},
      {"localhost:65536", nullptr, 0},
      {"localhost:28015x", nullptr, 0},
      {"::1:28015", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(a.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.text;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
  // Brackets are put back around a host that has colons, which gives the form ParseAddress
  // accepts.
  EXPECT_EQ((Address{"::1", 5}).ToString(), "[::1]:5");
  EXPECT_EQ((Address{"localhost", 28015}).ToString(), "localhost:28015");
}

TEST(ResponseParse, ReadsTypeResultsAndErrorType) {
  auto atom = ParseResponse(R"({"t":1,"r":[{"a":1}]})");
  ASSERT_TRUE(atom.ok());
  EXPECT_EQ(atom->type, ResponseType::kSuccessAtom);
  EXPECT_FALSE(atom->IsError());
  ASSERT_EQ(atom->results.size(), 1u);

  auto partial = ParseResponse(R"({"t":3,"r":[1,2],"n":[]})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->type, ResponseType::kSuccessPartial);
  EXPECT_EQ(partial->results.size(), 2u);

  // The error code in "e" picks the ErrorCode, here kNotFound, and the first result is the
  // message.
  auto err = ParseResponse(R"({"t":18,"e":3100000,"r":["Keys cannot be NULL."],"b":[]})");
  ASSERT_TRUE(err.ok());
  EXPECT_TRUE(err->IsError());
  Error e = ResponseError(*err);
  EXPECT_EQ(e.message(), "Keys cannot be NULL.");
  EXPECT_EQ(e.code(), ErrorCode::kNotFound);

  // Without "e" the error still parses and falls back to kGeneric.
  auto compile =
      ParseResponse(R"({"t":17,"r":["Unrecognized optional argument `upsert`."],"b":["upsert"]})");
  ASSERT_TRUE(compile.ok());
  EXPECT_EQ(ResponseError(*compile).message(), "Unrecognized optional argument `upsert`.");
  EXPECT_EQ(ResponseError(*compile).code(), ErrorCode::kGeneric);

  // In turn: no text, not an object, no results, results that are no array, a type given as a
  // string, an unknown type, and JSON cut short.
  for (const char* bad : {"", "[1]", "{\"t\":1}", R"({"t":1,"r":{}})", R"({"t":"1","r":[]})",
                          R"({"t":99,"r":[]})", "{\"t\":1,\"r\":[1]"}) {
    EXPECT_FALSE(ParseResponse(bad).ok()) << bad;
  }
}

TEST(WriteResultParse, MissingCountersReadAsZeroAndDoublesAsIntegers) {
  auto r = ParseWriteResult(boost::json::parse(
      R"({"inserted":1.0,"errors":2,"first_error":"Duplicate primary key `id`","generated_keys":["k1","k2"],
          "changes":[{"new_val":{"n":1},"old_val":null}],"warnings":["w"]})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->inserted, 1);
  EXPECT_EQ(r->errors, 2);
  EXPECT_EQ(r->replaced, 0);
  EXPECT_EQ(r->unchanged, 0);
  EXPECT_EQ(r->skipped, 0);
  EXPECT_EQ(r->deleted, 0);
  EXPECT_EQ(r->first_error, "Duplicate primary key `id`");
  EXPECT_EQ(r->generated_keys, (std::vector<std::string>{"k1", "k2"}));
  ASSERT_EQ(r->changes.size(), 1u);

  // Six different values, so that two counters read from each other's field would show.
  auto all = ParseWriteResult(boost::json::parse(
      R"({"deleted":6,"errors":5,"inserted":4,"replaced":3,"skipped":2,"unchanged":1})"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->deleted, 6);
  EXPECT_EQ(all->errors, 5);
  EXPECT_EQ(all->inserted, 4);
  EXPECT_EQ(all->replaced, 3);
  EXPECT_EQ(all->skipped, 2);
  EXPECT_EQ(all->unchanged, 1);
  EXPECT_TRUE(all->first_error.empty());
  EXPECT_TRUE(all->generated_keys.empty());

  auto empty = ParseWriteResult(boost::json::parse("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->inserted + empty->errors + empty->replaced, 0);

  // A missing field is fine but one of the wrong kind fails the whole result, as does a counter
  // beyond int64_t such as 1e300.
  for (const char* bad : {"[]", "null", R"({"inserted":"1"})", R"({"generated_keys":[1]})",
                          R"({"first_error":3})", R"({"changes":{}})", R"({"errors":1e300})"}) {
    EXPECT_FALSE(ParseWriteResult(boost::json::parse(bad)).ok()) << bad;
  }
}

TEST(WriteResultParse, NumbersLoseTheirFractionTowardZero) {
  // Rounding down would turn -1.9 into -2, not -1. 9007199254740993 is 2^53 + 1, which no double
  // can hold, so integers must not pass through one.
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {{"1.9", 1},
               {"-1.9", -1},
               {"41", 41},
               {"-62135596800", -62135596800},
               {"9007199254740993", 9007199254740993},
               {"1e18", 1000000000000000000}};
  for (const auto& c : cases) {
    auto n = ToInt64(boost::json::parse(c.json));
    ASSERT_TRUE(n.ok()) << c.json;
    EXPECT_EQ(*n, c.want) << c.json;
  }
  // The last number fits an unsigned 64-bit integer but not int64_t, so it must be refused rather
  // than wrap to -1.
  for (const char* bad : {"\"1\"", "null", "true", "1e19", "-1e19", "18446744073709551615"}) {
    EXPECT_FALSE(ToInt64(boost::json::parse(bad)).ok()) << bad;
  }
}

}  // namespace
}  // namespace plexora::reql
