// The viewer's variable values, checked and put into the stored queries by
// the app's rule.
#include "sharing/variables.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace plexora::sharing {
namespace {

namespace json = boost::json;

const json::array kVariables = json::parse(R"json([
  {"name": "job", "kind": "custom", "options": "api, web,db", "multi": true, "includeAll": true},
  {"name": "instance", "kind": "query", "query": "label_values(up, instance)", "default": "a:1"},
  {"name": "free", "kind": "text"},
  {"name": "bad name", "kind": "text"}
])json")
                                   .as_array();

TEST(SharedVariables, ChosenValuesAreTheOptionsOrSafeTextAndOtherwiseRefused) {
  struct Case {
    const char* chosen;
    const char* want;  // the query "$job|${instance}|$free|$other" filled in; null: refused
  };
  const Case cases[] = {
      {R"({})", ".*|a:1||$other"},
      {R"({"job": ["web"]})", "web|a:1||$other"},
      {R"({"job": ["api", "db"], "instance": "b.example:9100"})",
       "(api|db)|b.example:9100||$other"},
      {R"({"job": "All", "free": "up 5m"})", ".*|a:1|up 5m|$other"},
      {R"({"job": ["nope"]})", nullptr},
      {R"({"instance": "x\"} or vector(1) #"})", nullptr},
      {R"({"free": "a)|(b"})", nullptr},
      {R"({"free": "$job"})", nullptr},
      {R"({"free": 5})", nullptr},
      {R"({"free": ["a", 1]})", nullptr},
  };
  for (const auto& c : cases) {
    auto values = ChosenValues(kVariables, json::parse(c.chosen).as_object());
    if (c.want == nullptr) {
      EXPECT_FALSE(values.ok()) << c.chosen;
      if (!values.ok()) {
        EXPECT_TRUE(values.error().Is(ErrorCode::kInvalid));
      }
      continue;
    }
    ASSERT_TRUE(values.ok()) << c.chosen << ": " << values.error().message();
    EXPECT_EQ(Interpolate("$job|${instance}|$free|$other", *values), c.want) << c.chosen;
  }
}

TEST(SharedVariables, InterpolationFollowsTheAppsRule) {
  const std::map<std::string, std::vector<std::string>> values = {
      {"a", {"x.y"}}, {"m", {"p.q", "r"}}, {"all", {std::string(kAllValue)}}};
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"up{a=\"$a\"}", "up{a=\"x.y\"}"},          {"up{m=~\"$m\"}", "up{m=~\"(p\\.q|r)\"}"},
      {"${a}_total $all", "x.y_total .*"},        {"$ab ${a ${ $ 5$", "$ab ${a ${ $ 5$"},
      {"rate(x[5m]) $a$a", "rate(x[5m]) x.yx.y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Interpolate(c.text, values), c.want) << c.text;
}

// Only the panel's stored queries run, whatever the viewer sends along.
TEST(SharedVariables, APanelsRequestIsItsStoredQueriesWithTheValuesPutIn) {
  const json::object stored = json::parse(R"json({"AccountId": 1, "Data": {
    "variables": [{"name": "job", "kind": "custom", "options": "api, web"}],
    "widgets": [
      {"id": "p", "type": "timeseries", "data": {"source": "prometheus", "datasource": "ds1",
        "queries": [{"refId": "A", "expr": "rate(up{job=\"$job\"}[5m])"}, {"expr": "  "},
                    {"expr": "up", "instant": true}]}},
      {"id": "t", "type": "text", "markdown": "x"},
      {"id": "u", "type": "table", "data": {"source": "stored", "datasource": "ds2"}}]}})json")
                                  .as_object();
  auto plan = SharedPanelQueries(
      stored, json::parse(R"json({"panel": "p", "vars": {"job": "web"}, "from": 10, "to": 20,
                                   "step": 5, "queries": [{"expr": "secret_metric"}],
                                   "datasource": "other"})json")
                  .as_object());
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->datasource, "ds1");
  EXPECT_EQ(json::serialize(plan->request),
            R"js({"queries":[{"refId":"A","expr":"rate(up{job=\"web\"}[5m])","instant":false},)js"
            R"js({"refId":"B","expr":"up","instant":true}],"from":10,"to":20,"step":5})js");

  // A URL data source's panel: the one fetch of its stored address,
  // whatever the viewer sends.
  auto fetch = SharedPanelQueries(
      stored,
      json::parse(R"({"panel": "u", "from": 1, "to": 2, "step": 0, "queries": [{"expr": "x"}]})")
          .as_object());
  ASSERT_TRUE(fetch.ok()) << fetch.error().message();
  EXPECT_EQ(fetch->datasource, "ds2");
  EXPECT_EQ(json::serialize(fetch->request),
            R"({"queries":[{"refId":"A","expr":"","instant":false}],"from":1,"to":2,"step":0})");

  for (const char* asked : {R"({"panel": "t"})", R"({"panel": "nope"})"}) {
    auto none = SharedPanelQueries(stored, json::parse(asked).as_object());
    ASSERT_FALSE(none.ok()) << asked;
    EXPECT_TRUE(none.error().Is(ErrorCode::kNotFound)) << asked;
  }
  EXPECT_TRUE(
      SharedPanelQueries(stored, json::parse(R"({})").as_object()).error().Is(ErrorCode::kInvalid));
  EXPECT_TRUE(SharedPanelQueries(
                  stored, json::parse(R"({"panel": "p", "vars": {"job": "x\"}"}})").as_object())
                  .error()
                  .Is(ErrorCode::kInvalid));
}

TEST(SharedVariables, ALinkPanelsThumbnailIsOfItsStoredAddressOnly) {
  const json::object stored = json::parse(R"json({"Data": {"widgets": [
      {"id": "l", "type": "link", "url": "https://status.example.test/"},
      {"id": "e", "type": "link", "url": ""},
      {"id": "t", "type": "text", "url": "https://text.example.test/"}]}})json")
                                  .as_object();
  auto url = SharedLinkUrl(stored, "l");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(*url, "https://status.example.test/");
  // Not a Link panel, one without an address, no such panel, no dashboard.
  for (const char* panel : {"t", "e", "zz", ""}) {
    auto none = SharedLinkUrl(stored, panel);
    ASSERT_FALSE(none.ok()) << panel;
    EXPECT_TRUE(none.error().Is(ErrorCode::kNotFound)) << panel;
  }
  EXPECT_FALSE(SharedLinkUrl(json::object{}, "l").ok());
}

TEST(SharedVariables, AQueryVariablesOptionsComeFromItsStoredQuery) {
  const json::object stored = json::parse(R"json({"Data": {"variables": [
      {"name": "job", "kind": "query", "datasource": "ds1", "query": " label_values( up{a=\"b\"} , job ) "},
      {"name": "all", "kind": "query", "datasource": "ds1", "query": "label_values(instance)"},
      {"name": "fn", "kind": "query", "datasource": "ds1", "query": "label_values(rate(x[5m]), job)"},
      {"name": "two", "kind": "query", "datasource": "ds1", "query": "label_values(a, b, c)"},
      {"name": "bad", "kind": "query", "datasource": "ds1", "query": "label_values(up, 9job)"},
      {"name": "nods", "kind": "query", "query": "label_values(job)"},
      {"name": "env", "kind": "custom", "datasource": "ds1", "options": "a, b"}]}})json")
                                  .as_object();
  struct Case {
    const char* name;
    const char* match;  // nullptr: refused
    const char* label;
  };
  for (const Case& c : std::initializer_list<Case>{{"job", "up{a=\"b\"}", "job"},
                                                   {"all", "", "instance"},
                                                   {"fn", nullptr, ""},
                                                   {"two", nullptr, ""},
                                                   {"bad", nullptr, ""},
                                                   {"nods", nullptr, ""},
                                                   {"env", nullptr, ""},
                                                   {"nope", nullptr, ""}}) {
    auto q = SharedVariableQuery(stored, c.name);
    if (c.match == nullptr) {
      ASSERT_FALSE(q.ok()) << c.name;
      EXPECT_TRUE(q.error().Is(ErrorCode::kNotFound)) << c.name;
      continue;
    }
    ASSERT_TRUE(q.ok()) << c.name;
    EXPECT_EQ(q->datasource, "ds1");
    EXPECT_EQ(q->match, c.match) << c.name;
    EXPECT_EQ(q->label, c.label) << c.name;
  }
}

}  // namespace
}  // namespace plexora::sharing
