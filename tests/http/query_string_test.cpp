/*
 * Checks how a raw query is split into pairs, decoded and looked up by name, and that a malformed
 * pair is dropped without spoiling the rest.
 */
#include "http/query_string.h"

#include <gtest/gtest.h>

namespace plexora::http {
namespace {

TEST(QueryString, SplitsDecodesAndKeepsTheFirstValue) {
  // Both "&" and ";" separate pairs. A name without "=" is present with an empty value, and
  // "=empty" is stored under the empty name.
  QueryValues q = ParseQuery("url=http%3A%2F%2Fa.b%2Fc%3Fd%3D1&x=1;x=2&flag&sp=a+b%20c&=empty&e=");
  EXPECT_EQ(q.Get("url"), "http://a.b/c?d=1");
  EXPECT_EQ(q.Get("x"), "1");
  EXPECT_EQ(q.All("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_EQ(q.Get("flag"), "");
  EXPECT_EQ(q.Get("sp"), "a b c");
  EXPECT_EQ(q.Get(""), "empty");
  EXPECT_TRUE(q.Has("e"));
  EXPECT_FALSE(q.Has("missing"));
  EXPECT_EQ(q.Get("missing"), "");
}

TEST(QueryString, ValueSplitsAtTheFirstEqualsOnly) {
  EXPECT_EQ(ParseQuery("a=b=c").Get("a"), "b=c");
  // The split comes before decoding, so an escaped "=" stays part of the name.
  EXPECT_EQ(ParseQuery("a%3Db=c").Get("a=b"), "c");
}

TEST(QueryString, PairsThatFailToDecodeAreSkipped) {
  QueryValues q = ParseQuery("bad=%zz&url=first&url%=x&good=%41&url=second&tail=%4");
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_FALSE(q.Has("tail"));
  EXPECT_EQ(q.Get("url"), "first");
  EXPECT_EQ(q.Get("good"), "A");
  // Counts names, not values: "url" holds two values but counts once beside "good".
  EXPECT_EQ(q.size(), 2u);
  // A bad first value leaves the first good one to win.
  EXPECT_EQ(ParseQuery("url=%&url=ok").Get("url"), "ok");
}

TEST(QueryString, EmptyPiecesAreIgnored) {
  EXPECT_EQ(ParseQuery("").size(), 0u);
  EXPECT_EQ(ParseQuery("&&;;").size(), 0u);
  EXPECT_EQ(ParseQuery("&a=1&&").Get("a"), "1");
}

TEST(QueryUnescape, PlusIsABlankAndEscapesNeedTwoHexDigits) {
  EXPECT_EQ(QueryUnescape("a+b%2Bc"), "a b+c");
  EXPECT_EQ(QueryUnescape("%e2%82%AC"), "\xE2\x82\xAC");
  EXPECT_FALSE(QueryUnescape("%"));
  // G is not a hex digit, so the whole text is refused rather than passed through.
  EXPECT_FALSE(QueryUnescape("%G1"));
}

}  // namespace
}  // namespace plexora::http
