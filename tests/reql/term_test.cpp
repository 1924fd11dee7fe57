/*
 * Builds query terms through the chained calls, serializes them and compares the whole text with
 * what the server expects. A term is an array of its type number, its argument list and, if there
 * are any, an object of options. Plain values and objects stand as they are, but an array has to
 * be wrapped in a term of type 2, or it would itself be read as a term. The last test covers the
 * envelope that a query puts around its term.
 */
#include "reql/term.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/json.h"

namespace plexora::reql {
namespace {

// Comparing text makes the order of keys and the form of numbers count too.
std::string J(const Term& t) { return json::Serialize(t.json()); }

// Each expected text is the JSON the official JavaScript driver sends for the
// same query (variable ids aside: that driver numbers them from a process-wide
// counter).
TEST(TermJson, MatchesTheOfficialDriver) {
  // The object a call is made on becomes the first argument: Db("app").Table("t") gives
  // [15,[[14,["app"]],"t"]], while Table("users") has its name alone. Variable ids are chosen by
  // the caller, as in Func({3}) with Var(3), which keeps the texts stable.
  struct Case {
    const char* name;
    Term term;
    const char* want;
  } cases[] = {
      {"db", Db("app"), R"([14,["app"]])"},
      {"db_create", DbCreate("x"), R"([57,["x"]])"},
      {"db_list", Term::Make(TermType::kDbList, {}), R"([59,[]])"},
      {"table_create in a db", Db("app").TableCreate("t"), R"([60,[[14,["app"]],"t"]])"},
      {"table of the default db", Table("users"), R"([15,["users"]])"},
      {"table of a db", Db("app").Table("t"), R"([15,[[14,["app"]],"t"]])"},
      {"insert with a nested array",
       Table("users").Insert(Term::Datum(boost::json::parse(R"({"id":1,"tags":["x","y"]})"))),
       R"([56,[[15,["users"]],{"id":1,"tags":[2,["x","y"]]}]])"},
      {"insert with optargs",
       Table("users").Insert(Term::Datum(boost::json::parse(R"([{"id":1},{"id":2}])")),
                             {{"conflict", "replace"}, {"return_changes", true}}),
       R"([56,[[15,["users"]],[2,[{"id":1},{"id":2}]]],{"conflict":"replace","return_changes":true}])"},
      {"get_all with index", Table("t").GetAll(MakeArray({1, "s"}), "name"),
       R"([78,[[15,["t"]],[2,[1,"s"]]],{"index":"name"}])"},
      {"get", Table("t").Get("ids"), R"([16,[[15,["t"]],"ids"]])"},
      {"filter on a field",
       Table("users").Filter(Func({3}, Term::Make(TermType::kGt, {Var(3).Bracket("age"), 3}))),
       R"([39,[[15,["users"]],[69,[[2,[3]],[21,[[170,[[10,[3]],"age"]],3]]]]]])"},
      {"match", Var(1).Bracket("Title").Match("(?i)a"),
       R"([97,[[170,[[10,[1]],"Title"]],"(?i)a"]])"},
      {"add", Var(1).Bracket("n").Add(1), R"([24,[[170,[[10,[1]],"n"]],1]])"},
      {"eq", Var(2).Eq(Var(3)), R"([17,[[10,[2]],[10,[3]]]])"},
      {"branch and error", Branch(true, Var(1), ErrorTerm("no")),
       R"([65,[true,[10,[1]],[12,["no"]]]])"},
      {"epoch_time of the zero time", EpochTime(-62135596800), R"([101,[-62135596800]])"},
      {"delete", Table("t").Get("k").Delete(), R"([54,[[16,[[15,["t"]],"k"]]]])"},
      {"update with optargs",
       Table("t").Get("k").Update(MakeObject({{"n", 1}}), {{"return_changes", true}}),
       R"([53,[[16,[[15,["t"]],"k"]],{"n":1}],{"return_changes":true}])"},
      {"index_wait", Table("t").IndexWait(), R"([140,[[15,["t"]]]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(J(c.term), c.want) << c.name;
}

TEST(TermJson, DatumKeepsEveryValueAndWrapsEveryArray) {
  // Wrapping has to reach arrays inside arrays and inside objects, empty ones included:
  // [2,{"c":[]}] becomes [2,[2,{"c":[2,[]]}]], where the first 2 is the term type and the second
  // the value.
  auto v = boost::json::parse(
      R"({"a":{"b":[1,[2,{"c":[]}]]},"s":"é \"q\"","n":null,"t":true,"d":1.5,"big":-62135596800})");
  EXPECT_EQ(
      J(Term::Datum(v)),
      R"({"a":{"b":[2,[1,[2,[2,{"c":[2,[]]}]]]]},"s":"é \"q\"","n":null,"t":true,"d":1.5,"big":-62135596800})");
}

TEST(QueryJson, StartCarriesTheDefaultDatabaseAsADbTerm) {
  // Captured from the official driver, connected with db "app".
  EXPECT_EQ(StartQuery(DbCreate("x"), "app"), R"([1,[57,["x"]],{"db":[14,["app"]]}])");
  // A term without arguments keeps its empty list, so the options stay in third place.
  EXPECT_EQ(StartQuery(Term::Make(TermType::kDbList, {}), "app"),
            R"([1,[59,[]],{"db":[14,["app"]]}])");
  // These two carry the query type alone, with neither term nor options.
  EXPECT_EQ(ContinueQuery(), "[2]");
  EXPECT_EQ(StopQuery(), "[3]");
}

}  // namespace
}  // namespace plexora::reql
