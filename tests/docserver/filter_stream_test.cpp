// FILTER straight over a table or an index lookup reads rows one at a time
// and, for predicates that read only a few fields, looks at only those. It
// must answer exactly as the same filter over the rows as an array does.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

#include "docserver/engine_fixture.h"

namespace plexora::docserver {
namespace {

class FilterStreamTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(RunJson(R"([60,["d"]])").at("t"), 1);
    ASSERT_EQ(
        RunJson(R"([75,[[15,["d"]],"acc",[69,[[2,[1]],[2,[[170,[[10,[1]],"Acc"]]]]]]]])").at("t"),
        1);
    // Titles of every kind, fields missing, keys that need escaping, nesting.
    ASSERT_EQ(RunJson(R"([56,[[15,["d"]],[2,[
        {"id":1,"Acc":1,"Title":"Sales report","Data":{"panels":[2,[1,2,{"t":"x]}"}]]}},
        {"id":2,"Acc":1,"Title":"sales, by \"region\"","Data":[2,[[2,[[2,[]]]]]]},
        {"id":3,"Acc":1,"Data":{"Title":"nested, not top level"}},
        {"id":4,"Acc":3,"Title":12,"Data":null},
        {"id":5,"Acc":2,"Title":"Other account's sales"},
        {"id":6,"Acc":1,"Ti\u0074le":"escaped key sales","x\"y":1},
        {"id":7,"Acc":1,"Title":"Costs","n":"text"},
        {"id":8,"Acc":1,"Title":"Ventes d'été","Tags":[2,["sales"]]}]]]])")
                  .at("r")
                  .at(0)
                  .at("inserted"),
              8);
  }

  // The rows (or error) of `filter_args` applied to `source`, as JSON text.
  std::string Filter(const std::string& source, const std::string& pred,
                     const std::string& optargs = "") {
    auto v =
        RunJson("[39,[" + source + "," + pred + "]" + (optargs.empty() ? "" : "," + optargs) + "]");
    if (v.at("t") == 18)
      return "error " + boost::json::serialize(v.at("r")) + " at " +
             boost::json::serialize(v.at("b"));
    // A stream and an array carry the same rows.
    const auto& r = v.at("t") == 1 ? v.at("r").at(0) : v.at("r");
    return boost::json::serialize(r);
  }
};

TEST_F(FilterStreamTest, AnswersAsTheSameFilterOverAnArray) {
  const std::string table = R"([15,["d"]])";
  const std::string by_account = R"([78,[[15,["d"]],[2,[1]]],{"index":"acc"}])";
  // The same rows, forced through the array path.
  const std::string table_array = R"([51,[[15,["d"]],"array"]])";
  const std::string by_account_array =
      R"([51,[[78,[[15,["d"]],[2,[1]]],{"index":"acc"}],"array"]])";
  struct Case {
    const char* name;
    std::string pred;
    std::string optargs = {};
  };
  const Case cases[] = {
      {"match on the title", R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"(?i)sales"]]]])"},
      {"r.row form", R"([97,[[170,[[13,[]],"Title"]],"(?i)SALES"]])"},
      {"get_field form", R"([69,[[2,[1]],[17,[[31,[[10,[1]],"Title"]],"Costs"]]]])"},
      {"two fields",
       R"([69,[[2,[1]],[67,[[17,[[170,[[10,[1]],"Acc"]],1]],[97,[[170,[[10,[1]],"Title"]],"s"]]]]]])"},
      {"missing field with default true", R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"s"]]]])",
       R"({"default":true})"},
      {"default function sees the message", R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"s"]]]])",
       R"({"default":[69,[[2,[2]],[97,[[10,[2]],"Data"]]]]})"},
      {"default error rethrows the whole row's message",
       R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"s"]]]])", R"({"default":[12,[]]})"},
      {"type error names the value", R"([69,[[2,[1]],[24,[[170,[[10,[1]],"n"]],1]]]])"},
      {"match on a number", R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"1"]]]])"},
      // The match runs on the stored text itself where the title is stored
      // without escapes; these must answer as if the title were read.
      {"match, non-ASCII in any case",
       R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"(?i)ÉTÉ"]]]])"},
      {"match, text stored escaped",
       R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"by \"reg"]]]])"},
      {"match, a quote the stored text escapes",
       R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"\\\\"]]]])"},
      {"match, anchored", R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"^Costs$"]]]])"},
      {"match, a pattern that does not compile",
       R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"("]]]])"},
      {"whole row used", R"([69,[[2,[1]],[66,[[32,[[10,[1]],"Title"]]]]]])"},
      {"pattern", R"({"Acc":1,"Title":"Costs"})"},
      {"nested pattern", R"({"Data":{"Title":"nested, not top level"}})"},
      {"a read of the same table inside the predicate",
       R"([69,[[2,[1]],[93,[[38,[[15,["d"]],[69,[[2,[2]],[170,[[10,[2]],"id"]]]]]],[170,[[10,[1]],"id"]]]]]])"},
      {"a filter of the same table inside the predicate",
       R"([69,[[2,[1]],[17,[[43,[[39,[[15,["d"]],[69,[[2,[2]],[17,[[170,[[10,[2]],"Acc"]],[170,[[10,[1]],"Acc"]]]]]]]]]],6]]]])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter(table, c.pred, c.optargs), Filter(table_array, c.pred, c.optargs))
        << c.name << " on the table";
    EXPECT_EQ(Filter(by_account, c.pred, c.optargs), Filter(by_account_array, c.pred, c.optargs))
        << c.name << " on get_all";
  }
  // And the answers themselves, for the search the web server sends (keys
  // in byte order, as stored documents come back).
  EXPECT_EQ(Filter(by_account, cases[0].pred),
            R"([{"Acc":1,"Data":{"panels":[1,2,{"t":"x]}"}]},"Title":"Sales report","id":1},)"
            R"({"Acc":1,"Data":[[[]]],"Title":"sales, by \"region\"","id":2},)"
            R"({"Acc":1,"Title":"escaped key sales","id":6,"x\"y":1}])");
}

TEST_F(FilterStreamTest, KeepsTheSelectionForWritesAndLaterTerms) {
  const std::string pred = R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"(?i)sales"]]]])";
  const std::string filtered = R"([39,[[78,[[15,["d"]],[2,[1]]],{"index":"acc"}],)" + pred + "]]";
  EXPECT_EQ(Run("[52,[" + filtered + "]]"), R"({"t":1,"r":["SELECTION<STREAM>"]})");
  EXPECT_EQ(Run("[43,[" + filtered + "]]"), R"({"t":1,"r":[3]})");
  EXPECT_EQ(RunJson("[53,[" + filtered + R"(,{"Seen":true}]])").at("r").at(0).at("replaced"), 3);
  EXPECT_EQ(Run(R"([43,[[39,[[15,["d"]],{"Seen":true}]]]])"), R"({"t":1,"r":[3]})");
}

}  // namespace
}  // namespace plexora::docserver
