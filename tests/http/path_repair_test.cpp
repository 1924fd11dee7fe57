#include "http/path_repair.h"

#include <gtest/gtest.h>

namespace plexora::http {
namespace {

TEST(CleanPath, ResolvesDotsFoldsSlashesKeepsTrailingSlash) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"//abc//def//", "/abc/def/"},
      {"/abc/./def", "/abc/def"},
      {"/./abc/def/", "/abc/def/"},
      {"/abc/def/../ghi", "/abc/ghi"},
      {"/abc/def/../../../..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..a/b..", "/..a/b.."},
      {"/API//Render", "/API/Render"},
      // Paths that are clean already, and the near misses of that check.
      {"/img/logo.svg", "/img/logo.svg"},
      {"/a/.b/...", "/a/.b/..."},
      {"/a/", "/a/"},
      {"/a//", "/a/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/.", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(DecodePath, DecodesOnceAndRejectsBadEscapes) {
  EXPECT_EQ(DecodePath("/a%20b/%2e%2E/x%2F"), "/a b/../x/");
  EXPECT_EQ(DecodePath("/%252e"), "/%2e");  // once only
  EXPECT_EQ(DecodePath("/a+b"), "/a+b");    // "+" is not a blank in a path
  EXPECT_EQ(DecodePath("/%00x"), std::string("/\0x", 3));
  for (const char* bad : {"/%", "/%2", "/%zz", "/a%g0"}) EXPECT_FALSE(DecodePath(bad)) << bad;
  for (const char* raw : {"/", "/a%20b", "/%41%", "/%4", "/x%2F%2f", "/%%41", "/%zz", "%41"}) {
    EXPECT_EQ(Decodable(raw), DecodePath(raw).has_value()) << raw;
  }
}

TEST(EscapePath, EscapesWhatAUrlPathCannotHold) {
  EXPECT_EQ(EscapePath("/api/render"), "/api/render");
  EXPECT_EQ(EscapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
  // With CR and LF escaped, a path placed in a Location header cannot start a new header line.
  EXPECT_EQ(EscapePath("/x\r\nSet-Cookie: y"), "/x%0D%0ASet-Cookie:%20y");
  EXPECT_EQ(EscapePath("/caf\xC3\xA9"), "/caf%C3%A9");
  EXPECT_EQ(EscapePath("/a:b@c!$&'()*+,;=~"), "/a:b@c!$&'()*+,;=~");
  // Decoding the escaped text gives back the original.
  std::string all;
  // Covers the byte values 1 to 255, so the round trip also holds for bytes that are not valid
  // UTF-8.
  for (int i = 1; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(DecodePath(EscapePath(all)), all);
}

// A pattern starts with a slash and has no empty segment in its middle. ":" and "*" must open
// their segment and be followed by a name, and a catch-all must come last.
TEST(RoutePattern, RejectsMalformedPatterns) {
  for (const char* bad : {"", "api", "/a//b", "/a/:", "/a/*", "/a/*x/b", "/a/b:c", "/*x/"}) {
    EXPECT_FALSE(RoutePattern::Parse(bad)) << bad;
  }
}

// A named segment takes exactly one non-empty segment. A catch-all takes the rest including its
// leading slash, so "/login/" yields "/" while "/login" does not match.
TEST(RoutePattern, MatchesNamedSegmentsAndCatchAlls) {
  struct {
    const char* pattern;
    const char* path;
    bool match;
    RouteParams params;
  } cases[] = {
      {"/", "/", true, {}},
      {"/", "//", false, {}},
      {"/api/dashboards/:id", "/api/dashboards/my-slug", true, {{"id", "my-slug"}}},
      {"/api/dashboards/:id", "/api/dashboards/", false, {}},
      {"/api/dashboards/:id", "/api/dashboards", false, {}},
      {"/api/dashboards/:id", "/api/dashboards/a/b", false, {}},
      {"/api/dashboards/:id", "/api/dashboards/a/", false, {}},
      {"/api/search/", "/api/search/", true, {}},
      {"/api/search/", "/api/search", false, {}},
      {"/api/dashboard", "/api/dashboard/", false, {}},
      {"/api/dashboard", "/API/dashboard", false, {}},
      {"/login/*_", "/login/", true, {{"_", "/"}}},
      {"/login/*_", "/login/a/b", true, {{"_", "/a/b"}}},
      {"/login/*_", "/login", false, {}},
      {"/login/*_", "/loginx/", false, {}},
      {"/public/*filepath", "/public/css/a.css", true, {{"filepath", "/css/a.css"}}},
      {"/public/*filepath", "/public//x", true, {{"filepath", "//x"}}},
      {"/a/:x/c/:y", "/a/1/c/2", true, {{"x", "1"}, {"y", "2"}}},
  };
  for (const auto& c : cases) {
    auto p = RoutePattern::Parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    RouteParams got;
    EXPECT_EQ(p->Match(c.path, &got), c.match) << c.pattern << " " << c.path;
    if (c.match) {
      EXPECT_EQ(got, c.params) << c.pattern << " " << c.path;
    } else {
      // "/api/dashboards/a/b" could fill in the id before the extra segment makes the match fail;
      // the caller must not see such leftovers.
      EXPECT_TRUE(got.empty()) << "a failed match left parameters: " << c.path;
    }
  }
}

// The fixed parts come back in the route's spelling, while parameter text keeps the case of the
// request, since a slug or file name may depend on it.
TEST(RoutePattern, FoldedMatchSpellsTheRouteAndKeepsParameterText) {
  auto p = RoutePattern::Parse("/api/dashboards/:id");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->MatchFold("/API/Dashboards/MySlug"), "/api/dashboards/MySlug");
  auto c = RoutePattern::Parse("/login/*_");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->MatchFold("/LOGIN/A/b"), "/login/A/b");
  EXPECT_FALSE(c->MatchFold("/LOGIN"));
}

class Repairs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"/api/dashboards/:id", "/api/search/", "/login/*_", "/register/*_",
                          "/api/render", "/", "/dashboard/*_", "/public/*filepath"}) {
      patterns_.push_back(*RoutePattern::Parse(t));
    }
    // The pointers are taken in a second pass, because push_back may move the patterns while the
    // vector is still growing.
    for (const auto& p : patterns_) routes_.push_back(&p);
  }
  std::vector<RoutePattern> patterns_;
  std::vector<const RoutePattern*> routes_;
};

// An empty optional means that no redirect would help. "/api/dashboards/" is such a case: the id
// is empty, and without the slash the path still matches no pattern.
TEST_F(Repairs, TrailingSlashFirstThenCleanedCaseInsensitive) {
  struct {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/login", "/login/"},
      {"/dashboard", "/dashboard/"},
      {"/api/search", "/api/search/"},
      {"/api/render/", "/api/render"},
      {"/API/Render", "/api/render"},
      {"/Api/Search", "/api/search/"},  // folded, then its slash added
      {"//login/x", "/login/x"},        // cleaned
      {"/api/../login/", "/login/"},
      {"/Public/a/../b.css", "/public/b.css"},
      {"/api/dashboards/x/", "/api/dashboards/x"},
      {"/api/dashboards/", std::nullopt},  // an empty id is no id
      {"/nothing/here", std::nullopt},
      {"/api/dashboard", std::nullopt},  // a POST route: not among these
      {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(FindRepair(c.path, routes_), c.want) << c.path;
}

}  // namespace
}  // namespace plexora::http
