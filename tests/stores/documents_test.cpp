// Records to documents and back, with the server's side of the trip played
// by a small evaluator of the two terms a document carries (MAKE_ARRAY and
// EPOCH_TIME).
#include "stores/documents.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/json.h"

namespace plexora::stores {
namespace {

namespace bj = boost::json;
using models::Time;

// 2023-11-14 10:15:30 UTC.
constexpr int64_t kT = 1699956930;

// What the server stores for a document term.
bj::value Evaluate(const bj::value& term) {
  // An object is no term, but its fields may hold terms, so each value is evaluated under its own
  // key.
  if (term.is_object()) {
    bj::object out;
    for (const auto& [k, v] : term.get_object()) out[k] = Evaluate(v);
    return out;
  }
  if (!term.is_array()) return term;
  const bj::array& t = term.get_array();
  // From here every array counts as a term, so one that was sent without its wrapping does not
  // pass as data: an empty one, for example, makes at(0) throw.
  int64_t type = t.at(0).as_int64();
  const bj::array& args = t.at(1).as_array();
  // The elements are evaluated too, since a grant in a list carries times of its own.
  if (type == 2) {
    bj::array out;
    for (const auto& a : args) out.push_back(Evaluate(a));
    return out;
  }
  // Anything but the two known types is recorded as a failure, though the code goes on and treats
  // it as a time.
  EXPECT_EQ(type, 101) << "unexpected term in a document: " << json::Serialize(term);
  // The server hands a time back as a tagged object, not as the term that was sent. The seconds
  // are made a double here even when the term held an integer.
  return bj::object{{"$reql_type$", "TIME"},
                    {"epoch_time", args.at(0).to_number<double>()},
                    {"timezone", "+00:00"}};
}

std::string J(const reql::Term& t) { return json::Serialize(t.json()); }

// Both times have a part below the second, so the tests can see it dropped on writing. Id and Tags
// are left unset to show how a new record is written.
models::Dashboard SampleDashboard() {
  models::Dashboard d;
  d.Slug = "cpu-stats";
  d.AccountId = 7;
  d.LastModifiedByUserId = "7";
  d.LastModifiedByDate = Time::FromUnix(kT, 999'000'000);  // 10:15:30.999
  d.CreatedDate = Time::FromUnix(kT, 1);
  d.Title = "CPU Stats";
  d.Data = bj::parse(R"({"title":"CPU Stats","rows":[{"h":1.5,"panels":[]}],"n":3,"ü":"✓"})")
               .as_object();
  return d;
}

TEST(DashboardDocument, HasEveryFieldUnderItsNameAndIdOnlyWhenSet) {
  models::Dashboard d = SampleDashboard();
  EXPECT_EQ(
      J(DashboardDocument(d)),
      R"({"Slug":"cpu-stats","AccountId":7,"LastModifiedByUserId":"7",)"
      R"("LastModifiedByDate":[101,[1699956930]],"CreatedDate":[101,[1699956930]],)"
      R"("Title":"CPU Stats","Tags":[2,[]],)"
      R"("Data":{"title":"CPU Stats","rows":[2,[{"h":1.5,"panels":[2,[]]}]],"n":3,"ü":"✓"},"OldSlugs":[2,[]]})");
  d.Id = "k-1";
  d.Tags = {"a", "b"};
  d.Data = {};
  d.CreatedDate = Time{};
  EXPECT_EQ(J(DashboardDocument(d)),
            R"({"id":"k-1","Slug":"cpu-stats","AccountId":7,"LastModifiedByUserId":"7",)"
            R"("LastModifiedByDate":[101,[1699956930]],"CreatedDate":[101,[-62135596800]],)"
            R"("Title":"CPU Stats","Tags":[2,["a","b"]],"Data":{},"OldSlugs":[2,[]]})");
}

TEST(UserAccountDocument, AlwaysHasIdAndEmptyGrantsAsAnArray) {
  models::UserAccount a;
  // Zero is a real id here: unlike a dashboard's empty Id, it is written.
  a.DatabaseId = 0;
  a.UserName = a.Login = a.Email = "Ann@Example.com";
  a.Password = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";
  EXPECT_EQ(
      J(UserAccountDocument(a)),
      R"({"id":0,"UserName":"Ann@Example.com","Login":"Ann@Example.com",)"
      R"("Email":"Ann@Example.com","Password":"$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA",)"
      R"("NextDashboardId":0,"UsingAccountId":0,"GrantedAccess":[2,[]],)"
      R"("CreatedOn":[101,[-62135596800]],"ModifiedOn":[101,[-62135596800]]})");
  a.DatabaseId = 12;
  // Each grant becomes an object with time terms of its own, and the 500 nanoseconds are dropped.
  a.GrantedAccess = {{3, "viewer", Time::FromUnix(kT, 500), Time{}}};
  EXPECT_NE(J(UserAccountDocument(a)).find(R"("id":12,)"), std::string::npos);
  EXPECT_NE(J(UserAccountDocument(a))
                .find(R"("GrantedAccess":[2,[{"UserId":3,"Role":"viewer",)"
                      R"("ModifiedOn":[101,[1699956930]],"CreatedOn":[101,[-62135596800]]}]])"),
            std::string::npos);
}

TEST(DocumentRoundTrip, RecordsComeBackWithWholeSecondTimes) {
  struct Case {
    const char* name;
    models::Dashboard dash;
  };
  // The second case covers what the fresh record lacks: a key, tags outside ASCII and a zero time.
  models::Dashboard keyed = SampleDashboard();
  keyed.Id = "8f14e45f-ceea-467f-a0e6-71b2c1a2bb4a";
  keyed.Tags = {"ops", "ünï"};
  keyed.LastModifiedByDate = Time{};
  Case cases[] = {{"fresh record", SampleDashboard()}, {"keyed record", keyed}};
  for (const auto& c : cases) {
    // The full trip: record to term, term to stored value, stored value back to record.
    bj::value stored = Evaluate(DashboardDocument(c.dash).json());
    auto back = ReadDashboard(stored);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    EXPECT_EQ(back->Id, c.dash.Id) << c.name;
    EXPECT_EQ(back->Slug, c.dash.Slug) << c.name;
    EXPECT_EQ(back->AccountId, c.dash.AccountId) << c.name;
    EXPECT_EQ(back->LastModifiedByUserId, c.dash.LastModifiedByUserId) << c.name;
    // Only whole seconds survive, so the expected time is rebuilt from the seconds: 10:15:30.999
    // comes back as 10:15:30.
    EXPECT_EQ(back->LastModifiedByDate, Time::FromUnix(c.dash.LastModifiedByDate.unix_seconds))
        << c.name;
    EXPECT_EQ(back->CreatedDate, Time::FromUnix(c.dash.CreatedDate.unix_seconds)) << c.name;
    EXPECT_EQ(back->Title, c.dash.Title) << c.name;
    EXPECT_EQ(back->Tags, c.dash.Tags) << c.name;
    // Compared as text because reading turns the integer 3 into a double, which is still printed
    // as 3.
    EXPECT_EQ(json::Serialize(back->Data), json::Serialize(c.dash.Data)) << c.name;
  }
  // Zero times stay the zero time.
  EXPECT_TRUE(
      ReadDashboard(Evaluate(DashboardDocument(keyed).json()))->LastModifiedByDate.IsZero());

  models::UserAccount a;
  a.DatabaseId = 41;
  a.UserName = a.Login = a.Email = "a@b.c";
  a.Password = "hash";
  a.NextDashboardId = 3;
  // One nanosecond short of the next second: rounding would give kT + 1, but the time read back
  // must be kT.
  a.GrantedAccess = {{9, "editor", Time::FromUnix(kT, 999'999'999), Time{}}};
  auto back = ReadUserAccount(Evaluate(UserAccountDocument(a).json()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->DatabaseId, 41);
  EXPECT_EQ(back->Login, "a@b.c");
  EXPECT_EQ(back->Password, "hash");
  EXPECT_EQ(back->NextDashboardId, 3);
  EXPECT_TRUE(back->CreatedOn.IsZero());
  EXPECT_TRUE(back->ModifiedOn.IsZero());
  ASSERT_EQ(back->GrantedAccess.size(), 1u);
  EXPECT_EQ(back->GrantedAccess[0].UserId, 9);
  EXPECT_EQ(back->GrantedAccess[0].Role, "editor");
  EXPECT_EQ(back->GrantedAccess[0].ModifiedOn, Time::FromUnix(kT));
  EXPECT_TRUE(back->GrantedAccess[0].CreatedOn.IsZero());

  // An account with nothing set must also survive the trip, its empty grants as an empty list.
  models::UserAccount bare;
  auto empty = ReadUserAccount(Evaluate(UserAccountDocument(bare).json()));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->GrantedAccess.empty());
}

TEST(DocumentRead, NamesMatchExactlyFirstThenInAnyCase) {
  // The exact name wins wherever it stands: "Slug" beats an earlier "slug", and a later "Id" does
  // not replace "id". Otherwise any case will do. Null leaves the default, unknown fields are
  // skipped, and account numbers are cut toward zero: 7.9 gives 7 and -2.5 gives -2.
  struct Case {
    const char* doc;
    const char* slug;
    const char* id;
    int64_t account;
  } cases[] = {
      {R"({"slug":"lower","Slug":"exact"})", "exact", "", 0},
      {R"({"SLUG":"upper"})", "upper", "", 0},
      {R"({"ID":"k","accountid":7.9})", "", "k", 7},
      {R"({"id":"k","Id":"other"})", "", "k", 0},
      {R"({"Slug":null,"AccountId":-2.5,"Unknown":{"x":1},"Extra":[1]})", "", "", -2},
  };
  for (const auto& c : cases) {
    auto d = ReadDashboard(bj::parse(c.doc));
    ASSERT_TRUE(d.ok()) << c.doc << ": " << d.error().message();
    EXPECT_EQ(d->Slug, c.slug) << c.doc;
    EXPECT_EQ(d->Id, c.id) << c.doc;
    EXPECT_EQ(d->AccountId, c.account) << c.doc;
  }
}

TEST(DocumentRead, ValuesOfTheWrongKindMakeTheDocumentUnreadable) {
  // One bad field refuses the whole document instead of leaving a half-filled record. That
  // includes a single wrong element in Tags, a number beyond int64_t, and a time given as a bare
  // number or under another type tag.
  const char* dashboards[] = {
      R"([])",
      R"({"Slug":5})",
      R"({"AccountId":"7"})",
      R"({"AccountId":1e30})",
      R"({"CreatedDate":1699956930})",
      R"({"CreatedDate":{"$reql_type$":"BINARY","data":""}})",
      R"({"Tags":["a",1]})",
      R"({"Tags":"a"})",
      R"({"Data":[]})",
  };
  for (const char* doc : dashboards) {
    auto d = ReadDashboard(bj::parse(doc));
    EXPECT_FALSE(d.ok()) << doc;
  }
  // An account's id must be a number, and a fault inside one grant fails the whole account.
  for (const char* doc : {R"({"id":"1"})", R"({"GrantedAccess":[5]})",
                          R"({"GrantedAccess":[{"Role":3}]})", R"({"ModifiedOn":"now"})"}) {
    EXPECT_FALSE(ReadUserAccount(bj::parse(doc)).ok()) << doc;
  }
}

TEST(DocumentRead, DataIsKeptWholeWithNumbersAsDoubles) {
  // The big number is 2^53 + 1, which a double cannot hold, so it comes back as 9007199254740992.
  auto d = ReadDashboard(bj::parse(
      R"({"Data":{"title":"Ünïcødé ✓","n":3,"f":-0.25,"nested":{"a":[1,{"b":[true,null,"x"]}],"big":9007199254740993}}})"));
  ASSERT_TRUE(d.ok());
  const bj::object& data = d->Data;
  EXPECT_EQ(data.at("title").as_string(), "Ünïcødé ✓");
  EXPECT_TRUE(data.at("n").is_double());
  EXPECT_EQ(data.at("n").as_double(), 3.0);
  EXPECT_EQ(data.at("f").as_double(), -0.25);
  // The conversion reaches numbers inside nested arrays, while booleans, null and strings stay as
  // they were.
  const bj::array& a = data.at("nested").at("a").as_array();
  EXPECT_TRUE(a.at(0).is_double());
  EXPECT_EQ(json::Serialize(a.at(1)), R"({"b":[true,null,"x"]})");
  // Keys keep their order, and a whole double is printed without a fraction.
  EXPECT_EQ(
      json::Serialize(d->Data),
      R"({"title":"Ünïcødé ✓","n":3,"f":-0.25,"nested":{"a":[1,{"b":[true,null,"x"]}],"big":9007199254740992}})");
}

TEST(TimeValue, ReadsMillisecondsAndRefusesOtherShapes) {
  // A double near 1699956930.999 is only exact to some hundred nanoseconds, so the result has to
  // be rounded to milliseconds to equal 999'000'000. Before 1970 the seconds go down and the
  // nanoseconds stay positive: -0.5 is second -1 plus 500'000'000.
  struct Case {
    double epoch;
    Time want;
  } cases[] = {
      {-62135596800.0, Time{}},
      {1699956930.999, Time::FromUnix(kT, 999'000'000)},
      {-0.5, Time::FromUnix(-1, 500'000'000)},
      {0, Time::FromUnix(0)},
  };
  for (const auto& c : cases) {
    // The zone must not shift the result, since epoch_time already counts from the UTC epoch.
    auto t = ReadTime(
        bj::object{{"$reql_type$", "TIME"}, {"epoch_time", c.epoch}, {"timezone", "+02:00"}});
    ASSERT_TRUE(t.ok()) << c.epoch;
    EXPECT_EQ(*t, c.want) << c.epoch;
  }
  EXPECT_EQ(J(TimeTerm(Time::FromUnix(kT, 999'999'999))), "[101,[1699956930]]");
  // The seconds field is written as it is, so half a second before the epoch becomes -1, not 0.
  EXPECT_EQ(J(TimeTerm(Time::FromUnix(-1, 500'000'000))), "[101,[-1]]");
  // Both the type tag and a numeric epoch_time are needed, and the seconds must fit the range of
  // Time.
  for (const char* bad : {R"(5)", R"({"epoch_time":5})", R"({"$reql_type$":"TIME"})",
                          R"({"$reql_type$":"TIME","epoch_time":"5"})",
                          R"({"$reql_type$":"TIME","epoch_time":1e300})"}) {
    EXPECT_FALSE(ReadTime(bj::parse(bad)).ok()) << bad;
  }
}

}  // namespace
}  // namespace plexora::stores
