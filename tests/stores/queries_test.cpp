// The exact JSON of every query the store sends. Where the official
// JavaScript driver would send the same query, the text is what it sends
// (variable ids aside).
#include "stores/queries.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/json.h"

namespace plexora::stores {
namespace {

// The expectations compare this text byte for byte, so the order of object keys counts as much as
// the values.
std::string J(const reql::Term& t) { return json::Serialize(t.json()); }

constexpr const char* kClaimKey =
    "d648b243a3e817eaa3309e00e183483f2867baadf522099f0c2121770536b25a";

TEST(StoreQueries, SchemaInItsOrder) {
  std::vector<std::string> got;
  for (const auto& t : SchemaTerms("plexora")) got.push_back(J(t));
  std::vector<std::string> want = {
      R"([57,["plexora"]])",
      R"([60,[[14,["plexora"]],"dashboards"]])",
      R"([60,[[14,["plexora"]],"accounts"]])",
      R"([60,[[14,["plexora"]],"master"]])",
      R"([60,[[14,["plexora"]],"logins"]])",
      R"([60,[[14,["plexora"]],"sessions"]])",
      R"([60,[[14,["plexora"]],"dashboard_history"]])",
      R"([60,[[14,["plexora"]],"shares"]])",
      R"([60,[[14,["plexora"]],"datasources"]])",
      R"([75,[[15,[[14,["plexora"]],"dashboards"]],"AccountIdSlug",)"
      R"([69,[[2,[1]],[2,[[170,[[10,[1]],"AccountId"]],[170,[[10,[1]],"Slug"]]]]]]]])",
      R"([75,[[15,[[14,["plexora"]],"dashboards"]],"AccountId",)"
      R"([69,[[2,[1]],[2,[[170,[[10,[1]],"AccountId"]]]]]]]])",
      // Under [AccountId, gram] per title gram; without grams, [AccountId, false].
      R"([75,[[15,[[14,["plexora"]],"dashboards"]],"AccountIdTitleGram",)"
      R"([69,[[2,[1]],[65,[[32,[[10,[1]],"TitleGrams"]],)"
      R"([38,[[170,[[10,[1]],"TitleGrams"]],[69,[[2,[2]],[2,[[170,[[10,[1]],"AccountId"]],[10,[2]]]]]]]],)"
      R"([2,[[2,[[170,[[10,[1]],"AccountId"]],false]]]]]]]]],{"multi":true}])",
      R"([75,[[15,[[14,["plexora"]],"accounts"]],"AccountLogin",)"
      R"([69,[[2,[1]],[2,[[170,[[10,[1]],"Login"]]]]]]]])",
      R"([75,[[15,[[14,["plexora"]],"dashboard_history"]],"AccountIdDashboardId",)"
      R"([69,[[2,[1]],[2,[[170,[[10,[1]],"AccountId"]],[170,[[10,[1]],"DashboardId"]]]]]]]])",
      R"([75,[[15,[[14,["plexora"]],"shares"]],"AccountIdDashboardId",)"
      R"([69,[[2,[1]],[2,[[170,[[10,[1]],"AccountId"]],[170,[[10,[1]],"DashboardId"]]]]]]]])",
      R"([75,[[15,[[14,["plexora"]],"datasources"]],"AccountId",)"
      R"([69,[[2,[1]],[2,[[170,[[10,[1]],"AccountId"]]]]]]]])",
      R"([140,[[15,[[14,["plexora"]],"dashboards"]]]])",
      R"([140,[[15,[[14,["plexora"]],"accounts"]]]])",
      R"([140,[[15,[[14,["plexora"]],"dashboard_history"]]]])",
      R"([140,[[15,[[14,["plexora"]],"shares"]]]])",
      R"([140,[[15,[[14,["plexora"]],"datasources"]]]])",
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(J(InsertCounterRowTerm()), R"([56,[[15,["master"]],{"id":"ids","NextAccountId":0}]])");
}

TEST(StoreQueries, Dashboards) {
  models::Dashboard d;
  d.Id = "k";
  d.Slug = "s";
  d.AccountId = 7;
  d.Title = "Sales";
  d.CreatedDate = d.LastModifiedByDate = models::Time::FromUnix(100, 5);
  EXPECT_EQ(
      J(SaveDashboardTerm(d)),
      R"([56,[[15,["dashboards"]],[35,[{"id":"k","Slug":"s","AccountId":7,)"
      R"("LastModifiedByUserId":"","LastModifiedByDate":[101,[100]],"CreatedDate":[101,[100]],)"
      R"("Title":"Sales","Tags":[2,[]],"Data":{},"OldSlugs":[2,[]]},)"
      R"({"TitleGrams":[2,["ALE","LES","SAL"]]}]]],)"
      R"({"conflict":[69,[[2,[1,2,3]],[65,[[17,[[170,[[10,[2]],"AccountId"]],)"
      R"([170,[[10,[3]],"AccountId"]]]],)"
      // new.merge({OldSlugs: r.expr([old("Slug").default("")])
      //   .add(old("OldSlugs").default([])).filter(s =>
      //   s.ne(new("Slug")).and(s.ne(""))).limit(10)})
      R"([35,[[10,[3]],{"OldSlugs":[71,[[39,[[24,[[2,[[92,[[170,[[10,[2]],"Slug"]],""]]]],)"
      R"([92,[[170,[[10,[2]],"OldSlugs"]],[2,[]]]]]],)"
      R"([69,[[2,[4]],[67,[[18,[[10,[4]],[170,[[10,[3]],"Slug"]]]],[18,[[10,[4]],""]]]]]]]],10]]}]],)"
      R"([12,["The dashboard's key belongs to a dashboard of another account"]]]]]],)"
      R"("return_changes":true}])");
  EXPECT_EQ(J(GetDashboardByOldSlugTerm("old", 7)),
            R"([71,[[39,[[78,[[15,["dashboards"]],[2,[7]]],{"index":"AccountId"}],)"
            R"([69,[[2,[1]],[93,[[92,[[170,[[10,[1]],"OldSlugs"]],[2,[]]]],"old"]]]]]],1]])");
  EXPECT_EQ(J(GetDashboardTerm("my-slug", 7)),
            R"([78,[[15,["dashboards"]],[2,[7,"my-slug"]]],{"index":"AccountIdSlug"}])");
  // A text of a gram or more reads the dashboards under its rarest gram and
  // those without grams; a shorter one, the account's all.
  EXPECT_EQ(
      J(SearchDashboardsTerm("Sales 42", 7)),
      R"([33,[[39,[[78,[[15,["dashboards"]],[2,[7," 42"]],[2,[7,false]]],)"
      R"({"index":"AccountIdTitleGram"}],)"
      R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"(?i)Sales\\ 42"]]]]]],"Slug","Title"]])");
  EXPECT_EQ(J(SearchDashboardsTerm("a.", 7)),
            R"([33,[[39,[[78,[[15,["dashboards"]],[2,[7]]],{"index":"AccountId"}],)"
            R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"(?i)a\\."]]]]]],"Slug","Title"]])");
}

TEST(StoreQueries, Accounts) {
  // The increment runs inside the server's update, so concurrent callers cannot read the same old
  // value. return_changes brings the new value back in the same answer.
  EXPECT_EQ(J(IncrementCounterTerm("master", "ids", "NextAccountId")),
            R"([53,[[16,[[15,["master"]],"ids"]],)"
            R"([69,[[2,[1]],{"NextAccountId":[24,[[170,[[10,[1]],"NextAccountId"]],1]]}]]],)"
            R"({"return_changes":true}])");
  EXPECT_EQ(J(IncrementCounterTerm("accounts", 4, "NextDashboardId")),
            R"([53,[[16,[[15,["accounts"]],4]],)"
            R"([69,[[2,[1]],{"NextDashboardId":[24,[[170,[[10,[1]],"NextDashboardId"]],1]]}]]],)"
            R"({"return_changes":true}])");
  EXPECT_EQ(J(AccountByLoginTerm("a@b.c")),
            R"([78,[[15,["accounts"]],[2,["a@b.c"]]],{"index":"AccountLogin"}])");
  models::UserAccount a;
  a.DatabaseId = 3;
  a.Login = "a@b.c";
  std::string insert = J(InsertAccountTerm(a));
  // rfind from position 0 that yields 0 is a prefix test. The remaining account fields are left
  // open here.
  EXPECT_EQ(insert.rfind(R"([56,[[15,["accounts"]],{"id":3,"UserName":"","Login":"a@b.c",)", 0), 0u)
      << insert;
  EXPECT_EQ(insert.find("conflict"), std::string::npos) << "an account insert must not replace";

  EXPECT_EQ(LoginClaimKey("a@b.c"), kClaimKey);
  EXPECT_NE(LoginClaimKey("A@b.c"), kClaimKey);
  // The key keeps its 64 characters for a login of 300, which would not fit into a RethinkDB
  // primary key by itself.
  EXPECT_EQ(LoginClaimKey(std::string(300, 'x')).size(), 64u);
  const std::string claim = std::string(R"([16,[[15,["logins"]],")") + kClaimKey + R"("]])";
  EXPECT_EQ(J(ClaimLoginTerm("a@b.c")), std::string(R"([56,[[15,["logins"]],{"id":")") + kClaimKey +
                                            R"(","Login":"a@b.c","ClaimedAt":[103,[]]}]])");
  // The claim and the server's current time come back in one answer, so ClaimedAt can be compared
  // with the clock that set it.
  EXPECT_EQ(J(ReadClaimTerm("a@b.c")), "[2,[" + claim + ",[103,[]]]]");
  // Only a claim without an account id takes one.
  EXPECT_EQ(J(ReserveClaimTerm("a@b.c", 3)),
            "[53,[" + claim +
                R"(,[69,[[2,[1]],[65,[[32,[[10,[1]],"AccountId"]],{},{"AccountId":3}]]]]],)"
                R"({"return_changes":true}])");
  // A release deletes the claim only in the state its registration left it.
  EXPECT_EQ(J(ReleaseUnreservedClaimTerm("a@b.c")),
            "[55,[" + claim +
                R"(,[69,[[2,[1]],[65,[[17,[[10,[1]],null]],null,)"
                R"([65,[[23,[[32,[[10,[1]],"AccountId"]]]],null,[10,[1]]]]]]]]]])");
  // Returning null from a replace deletes the row and returning the row keeps it. With id 3, a
  // claim holding AccountId 3 goes, while one holding 4 or none stays. The inner branch tests that
  // the field exists before reading it.
  EXPECT_EQ(J(ReleaseClaimTerm("a@b.c", 3)),
            "[55,[" + claim +
                R"(,[69,[[2,[1]],[65,[[17,[[10,[1]],null]],null,)"
                R"([65,[[65,[[32,[[10,[1]],"AccountId"]],[17,[[170,[[10,[1]],"AccountId"]],3]],)"
                R"(false]],null,[10,[1]]]]]]]]]])");
}

// The server matches with RE2, as this test does.
TEST(TitlePattern, MatchesTheTextLiterallyInAnyCaseAnywhere) {
  struct Case {
    const char* query;
    const char* title;
    bool match;
  } cases[] = {
      {"", "anything", true},
      {"", "", true},
      {"dash", "My DASHboard", true},
      {"a.b", "xA.By", true},
      {"a.b", "axb", false},
      {"C++", "c++ rocks", true},
      {"(prod)", "CPU (PROD)", true},
      {"(prod)", "prod", false},
      {"[x]", "x", false},
      {"$^", "a$^b", true},
      {"\\d", "\\d", true},
      {"\\d", "5", false},
      {".*", "abc", false},
      {"a|b", "a", false},
      {"café", "CAFÉ au lait", true},
  };
  // The pattern is checked first because RE2 reports no match for a pattern that failed to
  // compile, which would let the cases that expect false pass for the wrong reason.
  for (const auto& c : cases) {
    RE2 re(TitlePattern(c.query));
    ASSERT_TRUE(re.ok()) << c.query << ": " << re.error();
    EXPECT_EQ(RE2::PartialMatch(c.title, re), c.match) << c.query << " in " << c.title;
  }
}

}  // namespace
}  // namespace plexora::stores
