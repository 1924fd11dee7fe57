// The evaluator through the engine, query JSON in and response JSON out, as
// a driver would see it (without the socket).
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "docserver/engine_fixture.h"
#include "docserver/storage/storage.h"

namespace plexora::docserver {
namespace {

using EvalTest = EngineFixture;

// One query and its whole expected reply. The term is spliced into a frame by RunReply, the
// optargs become that frame's global options, and the name appears only in failure messages. The
// reply is compared as text, so member order, number forms and escapes are all part of the
// expectation.
struct Case {
  const char* name;
  const char* term;
  const char* response;
  // Rows that leave it out get a frame without an options element, not one with an empty element.
  const char* optargs = "";
};

// None of these terms writes or reads a table, so the cases do not depend on one another and can
// be reordered or extended freely. Replies with t 1 hold one value, even when that value is an
// array; the range case has t 2 because its result is a stream, and its items are then listed
// directly in r. Failures carry an error kind in e and in b the path of argument positions down to
// the failing term.
TEST_F(EvalTest, PureTermsAnswerAsRethinkDbDoes) {
  // Two error kinds need care. Kind 3100000 marks a missing value, which default replaces; 3000000
  // passes through it, as the division by zero shows. An empty error term as the fallback brings
  // the first error back. Paths count from 0: in the filter that rethrows, [1,1,0] leads to the
  // function, then to its body, then to the field access on the left of the comparison. In the
  // case with a default zone, 10:00 at -07:00 is 17:00 UTC, hence 1375203600.
  const Case cases[] = {
      {"add numbers", R"([24,[1,2,3.5]])", R"({"t":1,"r":[6.5]})"},
      {"add strings", R"([24,["a","b"]])", R"({"t":1,"r":["ab"]})"},
      {"make_array nests", R"([2,[1,[2,[2]]]])", R"({"t":1,"r":[[1,[2]]]})"},
      {"make_obj values are terms", R"({"a":1,"b":[2,[1,[24,[1,1]]]]})",
       R"({"t":1,"r":[{"a":1,"b":[1,2]}]})"},
      {"1 and 1.0 are equal", R"([17,[1,1.0]])", R"({"t":1,"r":[true]})"},
      {"types sort array<bool<null<number<object<string", R"([19,[[2,[]],false,null,0,{},"a"]])",
       R"({"t":1,"r":[true]})"},
      {"branch: null is false", R"([65,[null,1,2]])", R"({"t":1,"r":[2]})"},
      {"branch: 0 is true", R"([65,[0,1,2]])", R"({"t":1,"r":[1]})"},
      {"branch with several conditions", R"([65,[false,1,true,2,3]])", R"({"t":1,"r":[2]})"},
      {"funcall", R"([64,[[69,[[2,[1]],[26,[[10,[1]],[10,[1]]]]]],7]])", R"({"t":1,"r":[49]})"},
      {"implicit var in a one-parameter func", R"([64,[[69,[[2,[4]],[24,[[13,[]],1]]]],7]])",
       R"({"t":1,"r":[8]})"},
      {"default of a missing field", R"([92,[[31,[{},"x"]],"d"]])", R"({"t":1,"r":["d"]})"},
      {"default of null", R"([92,[null,"d"]])", R"({"t":1,"r":["d"]})"},
      {"default keeps other errors", R"([92,[[27,[1,0]],"d"]])",
       R"({"t":18,"e":3000000,"r":["Cannot divide by zero."],"b":[0]})"},
      {"default rethrows with an empty error", R"([92,[[31,[{},"x"]],[12,[]]]])",
       R"({"t":18,"e":3100000,"r":["No attribute `x` in object:\n{}"],"b":[0]})"},
      {"r.error", R"([12,["boom"]])", R"({"t":18,"e":5000000,"r":["boom"],"b":[]})"},
      {"empty error outside default", R"([12,[]])",
       R"({"t":18,"e":3000000,"r":["Empty ERROR term outside a default block."],"b":[]})"},
      {"backtrace points at the failing argument", R"([24,[1,[24,[2,"a"]]]])",
       R"({"t":18,"e":3000000,"r":["Expected type NUMBER but found STRING."],"b":[1]})"},
      {"nth past the end", R"([45,[[2,[1,2]],5]])",
       R"({"t":18,"e":3100000,"r":["Index out of bounds: 5"],"b":[]})"},
      {"nth from the end", R"([45,[[2,[1,2,3]],-1]])", R"({"t":1,"r":[3]})"},
      {"match with a group", R"j([97,["abc","b(c)"]])j",
       R"j({"t":1,"r":[{"end":3,"groups":[{"end":3,"start":2,"str":"c"}],"start":1,"str":"bc"}]})j"},
      {"match without a match", R"([97,["abc","^b"]])", R"({"t":1,"r":[null]})"},
      {"match is case-insensitive with (?i)", R"([97,["ABC","(?i)b"]])",
       R"({"t":1,"r":[{"end":2,"groups":[],"start":1,"str":"B"}]})"},
      {"epoch_time rounds to milliseconds", R"([101,[1.4444445]])",
       R"({"t":1,"r":[{"$reql_type$":"TIME","epoch_time":1.444,"timezone":"+00:00"}]})"},
      {"a literal time object is checked", R"({"$reql_type$":"TIME","epoch_time":5})",
       R"({"t":18,"e":3000000,"r":["Invalid time object constructed (no field `timezone`):\n{\n\t\"$reql_type$\":\t\"TIME\",\n\t\"epoch_time\":\t5\n}"],"b":[]})"},
      {"a literal time object with Z", R"({"$reql_type$":"TIME","epoch_time":5,"timezone":"Z"})",
       R"({"t":1,"r":[{"$reql_type$":"TIME","epoch_time":5,"timezone":"+00:00"}]})"},
      {"to_iso8601 of iso8601", R"([100,[[99,["2013-07-30T01:21:36.68Z"]]]])",
       R"({"t":1,"r":["2013-07-30T01:21:36.680+00:00"]})"},
      {"iso8601 without a zone", R"([99,["2013-07-30"]])",
       R"({"t":18,"e":3000000,"r":["ISO 8601 string has no time zone, and no default time zone was provided."],"b":[]})"},
      {"iso8601 with a default zone",
       R"([99,["2013-07-30T10:00:00"],{"default_timezone":"-07:00"}])",
       R"({"t":1,"r":[{"$reql_type$":"TIME","epoch_time":1375203600,"timezone":"-07:00"}]})"},
      {"to_iso8601 in the time's zone", R"([100,[[104,[[101,[0]],"+05:30"]]]])",
       R"({"t":1,"r":["1970-01-01T05:30:00+05:30"]})"},
      {"time minus time", R"([25,[[101,[10]],[101,[4]]]])", R"({"t":1,"r":[6]})"},
      {"coerce string to number", R"([51,["12","NUMBER"]])", R"({"t":1,"r":[12]})"},
      {"coerce pairs to object", R"([51,[[2,[[2,["a",1]]]],"object"]])",
       R"({"t":1,"r":[{"a":1}]})"},
      {"type_of a database", R"([52,[[14,["test"]]]])", R"({"t":1,"r":["DB"]})"},
      {"a database is no result", R"([14,["test"]])",
       R"({"t":18,"e":3000000,"r":["Query result must be of type DATUM, GROUPED_DATA, or STREAM (got DATABASE)."],"b":[]})"},
      {"range is a stream", R"([173,[3]])", R"({"t":2,"r":[0,1,2],"n":[]})"},
      {"pluck", R"([33,[{"a":1,"b":2,"c":{"d":1,"e":2}},"a",{"c":[2,["e"]]}]])",
       R"({"t":1,"r":[{"a":1,"c":{"e":2}}]})"},
      {"without", R"([34,[{"a":1,"b":2},"a"]])", R"({"t":1,"r":[{"b":2}]})"},
      {"merge is deep", R"([35,[{"a":{"b":1}},{"a":{"c":2}}]])",
       R"({"t":1,"r":[{"a":{"b":1,"c":2}}]})"},
      {"merge with a literal replaces", R"([35,[{"a":{"b":1}},{"a":[137,[{"c":2}]]}]])",
       R"({"t":1,"r":[{"a":{"c":2}}]})"},
      {"merge with an empty literal removes", R"([35,[{"a":1,"b":2},{"a":[137,[]]}]])",
       R"({"t":1,"r":[{"b":2}]})"},
      {"merge into a non-object is refused", R"([35,["b",true]])",
       R"({"t":18,"e":3000000,"r":["Cannot perform merge on a non-object non-sequence `\"b\"`."],"b":[]})"},
      {"merge into null is a missing value", R"([35,[null,{"a":1}]])",
       R"({"t":18,"e":3100000,"r":["Cannot perform merge on a non-object non-sequence `null`."],"b":[]})"},
      {"merge with a non-object replaces", R"([35,[{"a":1},1]])", R"({"t":1,"r":[1]})"},
      {"numbers are written as RethinkDB writes them",
       R"([2,[1e21,1e16,-0.0,0.000001,1e-7,2.5,9007199254740992,1.5e300]])",
       R"({"t":1,"r":[[1e21,10000000000000000.0,-0.0,0.000001,1e-7,2.5,9007199254740992,1.5e300]]})"},
      {"to_json_string writes numbers alike", R"([172,[[2,[1e21,-0.0,0.1]]]])",
       R"({"t":1,"r":["[1e21,-0.0,0.1]"]})"},
      {"a field of every row leaves out nulls and rows without it",
       R"([31,[[2,[{"a":1},null,{"b":2}]],"a"]])", R"({"t":1,"r":[[1]]})"},
      {"a field of a row that cannot have fields", R"([31,[[2,[{"a":1},5]],"a"]])",
       R"({"t":18,"e":3000000,"r":["Cannot perform get_field on a non-object non-sequence `5`."],"b":[]})"},
      {"a field of rows that are arrays", R"([170,[[2,[[2,[1]]]],"a"]])",
       R"({"t":18,"e":3000000,"r":["Cannot perform bracket on a sequence of sequences."],"b":[]})"},
      {"has_fields leaves nulls out of a sequence", R"([32,[[2,[{"a":1},null,{}]],"a"]])",
       R"({"t":1,"r":[[{"a":1}]]})"},
      {"has_fields over rows that are arrays", R"([32,[[2,[{},[2,[1]]]],"a"]])",
       R"({"t":18,"e":3000000,"r":["Cannot perform has_fields on a sequence of sequences."],"b":[]})"},
      {"merge looks at what it merges into first", R"([35,["x",[12,["patch"]]]])",
       R"({"t":18,"e":3000000,"r":["Cannot perform merge on a non-object non-sequence `\"x\"`."],"b":[]})"},
      {"a time plus a number, in either order", R"([24,[10,[101,[5]]]])",
       R"({"t":1,"r":[{"$reql_type$":"TIME","epoch_time":15,"timezone":"+00:00"}]})"},
      {"a time takes only numbers", R"([24,[[2,[1]],[101,[5]]]])",
       R"({"t":18,"e":3000000,"r":["Expected type NUMBER but found ARRAY."],"b":[]})"},
      {"an object merged into a time must leave a time", R"([35,[{"a":[101,[1]]},{"a":{"b":1}}]])",
       R"({"t":18,"e":3000000,"r":["Invalid time object constructed (unrecognized field `b`):\n{\n\t\"$reql_type$\":\t\"TIME\",\n\t\"b\":\t1,\n\t\"epoch_time\":\t1,\n\t\"timezone\":\t\"+00:00\"\n}"],"b":[]})"},
      {"a time merged into an object must leave a time", R"([35,[{"a":{"c":1}},{"a":[101,[1]]}]])",
       R"({"t":18,"e":3000000,"r":["Invalid time object constructed (unrecognized field `c`):\n{\n\t\"$reql_type$\":\t\"TIME\",\n\t\"c\":\t1,\n\t\"epoch_time\":\t1,\n\t\"timezone\":\t\"+00:00\"\n}"],"b":[]})"},
      {"an empty pattern keeps every row", R"([39,[[2,["x"]],{}]])", R"({"t":1,"r":[["x"]]})"},
      {"pluck of null is a missing value", R"([33,[[2,[{"a":1},null]],"a"]])",
       R"({"t":18,"e":3100000,"r":["Cannot perform pluck on a non-object non-sequence `null`."],"b":[]})"},
      {"a filter's object is a pattern, also when a function gives it",
       R"([39,[[2,[{"a":1},{"a":2}]],[69,[[2,[1]],{"a":2}]]]])", R"({"t":1,"r":[[{"a":2}]]})"},
      {"a computed object is no pattern", R"([39,[[2,[{"a":1}]],[69,[[2,[1]],[97,["ab","a"]]]]]])",
       R"({"t":1,"r":[[{"a":1}]]})"},
      {"a pattern needs objects", R"([39,[[2,[1]],{"a":2}]])",
       R"({"t":18,"e":3000000,"r":["Expected type OBJECT but found NUMBER."],"b":[]})"},
      {"merge into no rows works out no patch", R"([35,[[2,[]],[12,["never"]]]])",
       R"({"t":1,"r":[[]]})"},
      {"count with a function counts no row it finds a field missing in",
       R"([43,[[2,[{"a":1},{}]],[69,[[2,[1]],[17,[[170,[[10,[1]],"a"]],1]]]]]])",
       R"({"t":1,"r":[1]})"},
      {"count with a function that gives a pattern",
       R"([43,[[2,[{"a":1},{"a":2}]],[69,[[2,[1]],{"a":2}]]]])", R"({"t":1,"r":[1]})"},
      {"skip of a value that is no sequence", R"([70,[null,1]])",
       R"({"t":18,"e":3000000,"r":["Expected ARRAY, BINARY, or STRING, but found NULL."],"b":[]})"},
      {"an array times a huge number is refused before it is built",
       R"([26,[9007199254740991,[2,[1,2,3]]]])",
       R"({"t":18,"e":2000000,"r":["Array over size limit `100000`.  To raise the number of allowed elements, modify the `array_limit` option to `.run` (not available in the Data Explorer), or use an index."],"b":[]})"},
      {"an empty array times any number", R"([26,[[2,[]],1e15]])", R"({"t":1,"r":[[]]})"},
      {"sum counts nulls as nothing", R"([145,[[2,[1,null,2]]]])", R"({"t":1,"r":[3]})"},
      {"a field of null is a missing value", R"([31,[null,"a"]])",
       R"({"t":18,"e":3100000,"r":["Cannot perform get_field on a non-object non-sequence `null`."],"b":[]})"},
      {"merge of a time is refused", R"([35,[{},[101,[1]]]])",
       R"({"t":18,"e":3000000,"r":["Cannot merge objects of type `PTYPE<TIME>`."],"b":[]})"},
      {"merge into a time is refused", R"([35,[[101,[1]],{"a":1}]])",
       R"({"t":18,"e":3000000,"r":["Cannot call `merge` on objects of type `PTYPE<TIME>`."],"b":[]})"},
      {"concat_map takes any sequence", R"([40,[[2,[1,2]],[69,[[2,[1]],[173,[2]]]]]])",
       R"({"t":1,"r":[[0,1,0,1]]})"},
      {"concat_map of null is a missing value", R"([40,[[2,[1]],[69,[[2,[1]],null]]]])",
       R"({"t":18,"e":3100000,"r":["Cannot convert NULL to SEQUENCE"],"b":[]})"},
      {"count of null is a missing value", R"([43,[null]])",
       R"({"t":18,"e":3100000,"r":["Cannot convert NULL to SEQUENCE"],"b":[]})"},
      {"a duplicate key of object", R"([143,["a",1,"a",[2,[1]]]])",
       R"j({"t":18,"e":3000000,"r":["Duplicate key \"a\" in object.  (got 1 and [\n\t1\n] as values)"],"b":[]})j"},
      {"binary", R"([155,["hi"]])", R"({"t":1,"r":[{"$reql_type$":"BINARY","data":"aGk="}]})"},
      {"order_by with asc of a function", R"([41,[[2,[3,1,2]],[73,[[69,[[2,[1]],[10,[1]]]]]]]])",
       R"({"t":1,"r":[[1,2,3]]})"},
      {"order_by desc of a field", R"([41,[[2,[{"n":1},{"n":3},{"n":2}]],[74,["n"]]]])",
       R"({"t":1,"r":[[{"n":3},{"n":2},{"n":1}]]})"},
      {"filter with a pattern", R"([39,[[2,[{"a":1,"b":1},{"a":2},{"b":1}]],{"a":1}]])",
       R"({"t":1,"r":[[{"a":1,"b":1}]]})"},
      {"filter default true keeps rows without the field",
       R"([39,[[2,[{"a":1},{"b":1}]],[69,[[2,[1]],[17,[[170,[[10,[1]],"a"]],1]]]]],{"default":true}])",
       R"({"t":1,"r":[[{"a":1},{"b":1}]]})"},
      {"filter default error rethrows",
       R"([39,[[2,[{"b":1}]],[69,[[2,[1]],[17,[[170,[[10,[1]],"a"]],1]]]]],{"default":[12,[]]}])",
       R"({"t":18,"e":3100000,"r":["No attribute `a` in object:\n{\n\t\"b\":\t1\n}"],"b":[1,1,0]})"},
      {"count with a value", R"([43,[[2,[1,2,1]],1]])", R"({"t":1,"r":[2]})"},
      {"skip and limit", R"([71,[[70,[[2,[1,2,3,4]],1]],2]])", R"({"t":1,"r":[[2,3]]})"},
      {"limit refuses a negative count", R"([71,[[2,[1]],-1]])",
       R"j({"t":18,"e":3000000,"r":["LIMIT takes a non-negative argument (got -1)"],"b":[]})j"},
      {"object", R"([143,["a",1,"b",2]])", R"({"t":1,"r":[{"a":1,"b":2}]})"},
      {"keys are sorted", R"([94,[{"b":1,"a":2}]])", R"({"t":1,"r":[["a","b"]]})"},
      {"json", R"([98,["{\"a\":[1,true]}"]])", R"({"t":1,"r":[{"a":[1,true]}]})"},
      {"json beyond a double", R"([98,["[1e400]"]])",
       R"({"t":18,"e":3000000,"r":["Failed to parse \"[1e400]\" as JSON."],"b":[]})"},
      {"numbers read exactly", R"([2,[90869470.91848643,-2.128409656321987e-239,0e400]])",
       R"({"t":1,"r":[[90869470.91848643,-2.128409656321987e-239,0]]})"},
      {"to_json_string", R"([172,[{"a":[2,[1,2]]}]])", R"({"t":1,"r":["{\"a\":[1,2]}"]})"},
      {"profile adds a profile", R"([24,[1,1]])", R"({"t":1,"r":[2],"p":[]})",
       R"({"profile":true})"},
  };
  for (const auto& c : cases) {
    std::string term = c.term;
    std::string optargs = c.optargs;
    // Cases that carry optargs inside their term list them as a third element.
    EXPECT_EQ(Run(term, optargs), c.response) << c.name;
  }
}

// These queries fail while they are being compiled, before a table is looked up: several name a
// table t that this test does not create, and still the reply speaks of arity or options. The path
// in b can hold option names as well as argument positions, as in the upsert case.
TEST_F(EvalTest, CompileErrorsNameTheProblemAndWhere) {
  // For r.row inside two functions the path is [0,1,0,1]: the outer call's function, its body,
  // which is the inner call, that call's function, and its body, where r.row stands. Only
  // functions of one parameter give r.row a meaning, which is why the next case, whose outer
  // function takes two, is the one row here that succeeds: the inner function gets 7 and returns
  // it.
  const Case cases[] = {
      {"wrong arity", R"([16,[[15,["t"]]]])",
       R"({"t":17,"r":["Expected 2 arguments but found 1."],"b":[]})"},
      {"wrong arity in a range", R"([15,[1,2,3]])",
       R"({"t":17,"r":["Expected between 1 and 2 arguments but found 3."],"b":[]})"},
      {"at least one argument", R"([24,[]])",
       R"({"t":17,"r":["Expected 1 or more arguments but found 0."],"b":[]})"},
      {"unknown optarg", R"([56,[[15,["t"]],{}],{"upsert":true}])",
       R"({"t":17,"r":["Unrecognized optional argument `upsert`."],"b":["upsert"]})"},
      {"unknown term type", R"([24,[1,[9999,[]]]])",
       R"({"t":17,"r":["Unrecognized TermType: 9999."],"b":[1]})"},
      {"func params must be numbers", R"([69,[[2,["x"]],1]])",
       R"({"t":17,"r":["CLIENT ERROR: FUNC variables must be a literal array of numbers."],"b":[]})"},
      {"func params must be a literal", R"([69,[[24,[1]],1]])",
       R"({"t":17,"r":["CLIENT ERROR: FUNC variables must be a literal array of numbers."],"b":[]})"},
      {"unbound variable", R"([64,[[69,[[2,[1]],[10,[2]]]],5]])",
       R"({"t":17,"r":["Variable name not found."],"b":[0,1]})"},
      {"r.row without a function", R"([24,[[13,[]],1]])",
       R"({"t":17,"r":["r.row is not defined in this context."],"b":[0]})"},
      {"r.row in two functions", R"([64,[[69,[[2,[1]],[64,[[69,[[2,[2]],[13,[]]]],1]]]],1]])",
       R"({"t":17,"r":["Cannot use r.row in nested queries.  Use functions instead."],"b":[0,1,0,1]})"},
      {"r.row under a two-parameter function is not ambiguous",
       R"([64,[[69,[[2,[1,2]],[64,[[69,[[2,[3]],[13,[]]]],7]]]],1,2]])", R"({"t":1,"r":[7]})"},
      {"asc outside order_by", R"([73,["a"]])",
       R"({"t":17,"r":["ASC may only be used as an argument to ORDER_BY or UNION."],"b":[]})"},
      {"write nested in map", R"([38,[[2,[1]],[69,[[2,[1]],[56,[[15,["t"]],{}]]]]]])",
       R"({"t":17,"r":["Cannot nest writes or meta ops in stream operations.  Use FOR_EACH instead."],"b":[1]})"},
      {"a malformed term", R"([24,"x"])",
       R"({"t":17,"r":["Expected a term's arguments as an ARRAY and its optional arguments as an OBJECT, but found STRING."],"b":[]})"},
      {"unknown global optarg", R"(1)",
       R"({"t":17,"r":["Unrecognized global optional argument `bogus`."],"b":[]})",
       R"({"bogus":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.term, c.optargs), c.response) << c.name;
}

// A single story in which the steps depend on the rows and index entries left by earlier ones, so
// none can be moved or dropped without working out the later counts again. The table holds three
// rows after the first insert, four after the nested one and six after the loop.
TEST_F(EvalTest, TablesDocumentsAndIndexesThroughTheWriter) {
  EXPECT_EQ(RunJson(R"([60,["users"]])").at("r").at(0).at("tables_created"), 1);
  // The index function returns a one-element array around Login, so the index keys are arrays such
  // as ["ann"], not plain strings. Lookups below must pass the same shape.
  EXPECT_EQ(Run(R"([75,[[15,["users"]],"byLogin",[69,[[2,[1]],[2,[[170,[[10,[1]],"Login"]]]]]]]])"),
            R"({"t":1,"r":[{"created":1}]})");
  // Rows 1 and 3 share a login, which gives the index two entries under one key and lets the later
  // update be seen as one entry moving away.
  EXPECT_EQ(
      Run(R"([56,[[15,["users"]],[2,[{"id":1,"Login":"ann"},{"id":2,"Login":"bob"},{"id":3,"Login":"ann"}]]]])"),
      R"({"t":1,"r":[{"deleted":0,"errors":0,"inserted":3,"replaced":0,"skipped":0,"unchanged":0}]})");
  // Rows under the same index key are expected in primary key order. In the text Login stands
  // before id because upper-case letters have lower byte values.
  EXPECT_EQ(Run(R"([78,[[15,["users"]],[2,["ann"]]],{"index":"byLogin"}])"),
            R"({"t":2,"r":[{"Login":"ann","id":1},{"Login":"ann","id":3}],"n":[]})");
  // A plain string matches none of the array keys, and that gives an empty sequence, not an error.
  EXPECT_EQ(Run(R"([78,[[15,["users"]],"ann"],{"index":"byLogin"}])"), R"({"t":2,"r":[],"n":[]})");
  EXPECT_EQ(Run(R"([16,[[15,["users"]],2]])"), R"({"t":1,"r":[{"Login":"bob","id":2}]})");
  EXPECT_EQ(Run(R"([16,[[15,["users"]],9]])"), R"({"t":1,"r":[null]})");
  // An update through a selection moves its index entries.
  EXPECT_EQ(
      RunJson(R"([53,[[16,[[15,["users"]],3]],{"Login":"cat"}]])").at("r").at(0).at("replaced"), 1);
  // The count under ann falls from 2 to 1 only if the update also removed the old entry; the next
  // lookup checks that the new one was added.
  EXPECT_EQ(Run(R"([43,[[78,[[15,["users"]],[2,["ann"]]],{"index":"byLogin"}]]])"),
            R"({"t":1,"r":[1]})");
  EXPECT_EQ(Run(R"([78,[[15,["users"]],[2,["cat"]]],{"index":"byLogin"}])"),
            R"({"t":2,"r":[{"Login":"cat","id":3}],"n":[]})");
  // Nested writes wait for their commit and later terms see them.
  EXPECT_EQ(Run(R"([64,[[69,[[2,[1]],[43,[[15,["users"]]]]]],[56,[[15,["users"]],{"id":4}]]]])"),
            R"({"t":1,"r":[4]})");
  // The loop runs one insert per element and adds up their summaries, so two inserts of one row
  // give inserted 2 in a single result.
  EXPECT_EQ(
      Run(R"([68,[[2,[5,6]],[69,[[2,[1]],[56,[[15,["users"]],{"id":[10,[1]]}]]]]]])"),
      R"({"t":1,"r":[{"deleted":0,"errors":0,"inserted":2,"replaced":0,"skipped":0,"unchanged":0}]})");
  // Three rows at first, one from the nested insert and two from the loop make 6.
  EXPECT_EQ(Run(R"([43,[[15,["users"]]]])"), R"({"t":1,"r":[6]})");
  // Everything is still there after a restart, indexes included.
  Reopen();
  // Reopen destroys the engine before it opens the same directory again, so this answer can come
  // only from what was stored on disk.
  EXPECT_EQ(Run(R"([78,[[15,["users"]],[2,["cat"]]],{"index":"byLogin"}])"),
            R"({"t":2,"r":[{"Login":"cat","id":3}],"n":[]})");
  EXPECT_EQ(Run(R"([77,[[15,["users"]]]])"), R"({"t":1,"r":[["byLogin"]]})");
}

TEST_F(EvalTest, StoredNumbersComeBackAsSent) {
  // Values Boost.JSON 1.81 alone reads one unit in the last place off.
  ASSERT_EQ(RunJson(R"([60,["n"]])").at("t"), 1);
  // The e+124 in the query comes back as e124: the digits are kept, but the exponent is written in
  // the server's own form.
  ASSERT_EQ(
      RunJson(
          R"([56,[[15,["n"]],{"id":1,"a":[2,[90869470.91848643,5.409760742964738e+124]],"b":0.1}]])")
          .at("r")
          .at(0)
          .at("inserted"),
      1);
  // With the old engine gone, the row has to be read back from disk, so the numbers pass through
  // storage and not just through memory.
  Reopen();
  // Comparing text and not parsed values matters here, since parsing the reply could itself round
  // a number.
  EXPECT_EQ(Run(R"([16,[[15,["n"]],1]])"),
            R"({"t":1,"r":[{"a":[90869470.91848643,5.409760742964738e124],"b":0.1,"id":1}]})");
}

TEST_F(EvalTest, GetAllReadsTheIndexNotTheTable) {
  ASSERT_EQ(RunJson(R"([60,["t"]])").at("t"), 1);
  // No index function is given, so the index covers the field that shares its name, k.
  ASSERT_EQ(RunJson(R"([75,[[15,["t"]],"k"]])").at("t"), 1);
  ASSERT_EQ(RunJson(R"([56,[[15,["t"]],{"id":1,"k":"x"}]])").at("r").at(0).at("inserted"), 1);
  // A row written behind the engine's back has no index entry: a lookup
  // that scanned the table would find it, a lookup through the index not.
  auto raw = Storage::Open(dir_ + "/docserver.sqlite3", Storage::Mode::kWriter);
  ASSERT_TRUE(raw.ok());
  auto tables = (*raw)->LoadCatalogRows().tables;
  // With exactly one table, begin() can only be t. Its tid and the encoded primary key say where
  // the raw row goes; the key must encode the same id as the JSON text.
  ASSERT_EQ(tables.size(), 1u);
  (*raw)->PutDoc(tables.begin()->second->tid, EncodeKey(Datum(2)), R"({"id":2,"k":"x"})");
  EXPECT_EQ(Run(R"([78,[[15,["t"]],"x"],{"index":"k"}])"),
            R"({"t":2,"r":[{"id":1,"k":"x"}],"n":[]})");
  // The filter has no index to use and scans the table, finding both rows. This proves that the
  // engine can see the raw row, so its absence from the lookup above is due to the index.
  EXPECT_EQ(Run(R"([43,[[39,[[15,["t"]],{"k":"x"}]]]])"), R"({"t":1,"r":[2]})");
}

// Row ids are chosen so that the expected answers can be read as digit strings. By default the
// lower bound is included and the upper one is not; the options change one side or both.
TEST_F(EvalTest, BetweenHonoursItsBoundsOnBothKindsOfIndex) {
  ASSERT_EQ(RunJson(R"([60,["b"]])").at("t"), 1);
  // With multi set, an array from the index function yields one entry per element instead of one
  // entry for the whole array.
  ASSERT_EQ(
      RunJson(R"([75,[[15,["b"]],"tag",[69,[[2,[1]],[170,[[10,[1]],"tags"]]]]],{"multi":true}])")
          .at("t"),
      1);
  // The entries of tag are a:1, b:1, b:2 and c:3. Row 4 has an empty list and so no entry, which
  // keeps it out of the index ranges below.
  ASSERT_EQ(
      RunJson(
          R"([56,[[15,["b"]],[2,[{"id":1,"tags":[2,["a","b"]]},{"id":2,"tags":[2,["b"]]},{"id":3,"tags":[2,["c"]]},{"id":4,"tags":[2,[]]}]]]])")
          .at("r")
          .at(0)
          .at("inserted"),
      4);
  // Joins the ids in the order of the reply, so order and repetition are both checked. This is
  // unambiguous only while ids have one digit.
  auto ids = [&](const std::string& term) {
    auto v = RunJson(term);
    std::string out;
    // Anything but a complete sequence is turned into readable text for the failure message. The
    // term runs a second time for that, so ids must be given only terms that read.
    if (v.at("t") != 2) return "error: " + Run(term);
    for (const auto& d : v.at("r").as_array()) out += std::to_string(d.at("id").to_number<int>());
    return out;
  };
  EXPECT_EQ(ids(R"([182,[[15,["b"]],2,4]])"), "23");
  EXPECT_EQ(ids(R"([182,[[15,["b"]],2,4],{"right_bound":"closed"}])"), "234");
  EXPECT_EQ(ids(R"([182,[[15,["b"]],2,4],{"left_bound":"open","right_bound":"closed"}])"), "34");
  EXPECT_EQ(ids(R"([182,[[15,["b"]],[180,[]],3]])"), "12");
  EXPECT_EQ(ids(R"([182,[[15,["b"]],3,[181,[]]]])"), "34");
  // Entries b:1 and b:2 match, while c:3 sits on the excluded upper bound.
  EXPECT_EQ(ids(R"([182,[[15,["b"]],"b","c"],{"index":"tag"}])"), "12");
  // Once per matching index entry: document 1 is listed under "a" and "b".
  EXPECT_EQ(ids(R"([182,[[15,["b"]],"a","c"],{"index":"tag","right_bound":"closed"}])"), "1123");
  EXPECT_EQ(ids(R"([182,[[15,["b"]],[181,[]],[180,[]]]])"), "");
  // null is an ordinary value in the order of datums, yet it is refused as a bound with a message
  // that names the two terms to use instead.
  EXPECT_EQ(
      Run(R"([182,[[15,["b"]],null,3]])"),
      R"({"t":18,"e":3000000,"r":["Cannot use `null` in BETWEEN, use `r.minval` or `r.maxval` to denote unboundedness."],"b":[]})");
  // A range is a selection: writes chained after it touch just those rows.
  EXPECT_EQ(RunJson(R"([54,[[182,[[15,["b"]],1,3]]]])").at("r").at(0).at("deleted"), 2);
  // Rows 3 and 4 are left, which shows that the delete took 1 and 2 and stopped before its upper
  // bound 3.
  EXPECT_EQ(ids(R"([15,["b"]])"), "34");
}

// An object may not serve as a key, whether it is used for a lookup or as a range bound. The
// wording depends on the index that is asked: the primary and secondary messages differ, and both
// print the refused value.
TEST_F(EvalTest, KeysNoIndexCanHoldAreRefused) {
  ASSERT_EQ(RunJson(R"([60,["k"]])").at("t"), 1);
  ASSERT_EQ(RunJson(R"([75,[[15,["k"]],"g"]])").at("t"), 1);
  // Written as JSON text, with its quotes and escapes, because it is compared with the serialized
  // message and not with the plain string.
  const std::string primary =
      R"("Primary keys must be either a number, string, bool, pseudotype or array (got type OBJECT):\n{\n\t\"a\":\t1\n}")";
  const std::string secondary =
      R"("Secondary keys must be a number, string, bool, pseudotype, or array (got {\n\t\"a\":\t1\n} of type OBJECT).")";
  const struct {
    const char* term;
    std::string message;
    int type;
  } cases[] = {
      {R"([78,[[15,["k"]],{"a":1}]])", primary, 3000000},
      {R"([78,[[15,["k"]],{"a":1}],{"index":"g"}])", secondary, 3000000},
      {R"([182,[[15,["k"]],{"a":1},[181,[]]]])", primary, 3000000},
      {R"([182,[[15,["k"]],[180,[]],{"a":1}],{"index":"g"}])", secondary, 3000000},
      {R"([16,[[15,["k"]],null]])",
       R"("Primary keys must be either a number, string, bool, pseudotype or array (got type NULL):\nnull")",
       3100000},
  };
  for (const auto& c : cases) {
    auto reply = RunJson(c.term);
    EXPECT_EQ(reply.at("t"), 18) << c.term;
    // A null key has the kind of a missing value, 3100000, the one that default replaces; an
    // object key has the general kind, 3000000.
    EXPECT_EQ(reply.at("e"), c.type) << c.term;
    EXPECT_EQ(boost::json::serialize(reply.at("r").at(0)), c.message) << c.term;
  }
  // A range that starts past its end is empty before its bounds are looked at.
  EXPECT_EQ(Run(R"([182,[[15,["k"]],{"a":1},2]])"), R"({"t":2,"r":[],"n":[]})");
}

// All cases act on the same row, in the order listed. Its n is 1 until the increment makes it 2;
// the cases between that and the delete either fail, are refused or touch nothing, so later
// replies still show n as 2, and the last case finds the row gone. A new case must keep to this or
// the texts after it change.
TEST_F(EvalTest, WritesCountEveryOutcomeAndReturnChanges) {
  ASSERT_EQ(RunJson(R"([60,["t"]])").at("t"), 1);
  ASSERT_EQ(RunJson(R"([56,[[15,["t"]],{"id":1,"n":1}]])").at("r").at(0).at("inserted"), 1);
  // An error in one document or row is counted in errors, with the first text in first_error, and
  // the reply still has t 1. An error in the term itself, such as inserting true or asking for
  // return_vals, ends the query with t 18 and no counts. The batch [1,"x"] shows the limits of the
  // lists: both items count as errors, but only the first is described. In the duplicate case,
  // old_val and new_val both hold the stored row, because nothing was written.
  const Case
      cases
          [] =
              {
                  {"update of a missing row is skipped", R"([53,[[16,[[15,["t"]],7]],{"n":2}]])",
                   R"({"t":1,"r":[{"deleted":0,"errors":0,"inserted":0,"replaced":0,"skipped":1,"unchanged":0}]})"},
                  {"an update that changes nothing", R"([53,[[16,[[15,["t"]],1]],{"n":1}]])",
                   R"({"t":1,"r":[{"deleted":0,"errors":0,"inserted":0,"replaced":0,"skipped":0,"unchanged":1}]})"},
                  {"an increment with return_changes",
                   R"([53,[[16,[[15,["t"]],1]],[69,[[2,[1]],{"n":[24,[[170,[[10,[1]],"n"]],1]]}]]],{"return_changes":true}])",
                   R"({"t":1,"r":[{"changes":[{"new_val":{"id":1,"n":2},"old_val":{"id":1,"n":1}}],"deleted":0,"errors":0,"inserted":0,"replaced":1,"skipped":0,"unchanged":0}]})"},
                  {"an error in the update function is counted",
                   R"([53,[[16,[[15,["t"]],1]],[69,[[2,[1]],[12,["nope"]]]]]])",
                   R"({"t":1,"r":[{"deleted":0,"errors":1,"first_error":"nope","inserted":0,"replaced":0,"skipped":0,"unchanged":0}]})"},
                  {"replace may not change the primary key",
                   R"([55,[[16,[[15,["t"]],1]],{"id":2}]])",
                   R"j({"t":1,"r":[{"deleted":0,"errors":1,"first_error":"Primary key `id` cannot be changed (`{\n\t\"id\":\t1,\n\t\"n\":\t2\n}` -> `{\n\t\"id\":\t2\n}`).","inserted":0,"replaced":0,"skipped":0,"unchanged":0}]})j"},
                  {"a duplicate with return_changes always",
                   R"([56,[[15,["t"]],{"id":1}],{"return_changes":"always"}])",
                   R"({"t":1,"r":[{"changes":[{"error":"Duplicate primary key `id`:\n{\n\t\"id\":\t1,\n\t\"n\":\t2\n}\n{\n\t\"id\":\t1\n}","new_val":{"id":1,"n":2},"old_val":{"id":1,"n":2}}],"deleted":0,"errors":1,"first_error":"Duplicate primary key `id`:\n{\n\t\"id\":\t1,\n\t\"n\":\t2\n}\n{\n\t\"id\":\t1\n}","inserted":0,"replaced":0,"skipped":0,"unchanged":0}]})"},
                  {"an invalid primary key", R"([56,[[15,["t"]],{"id":{"a":1}}]])",
                   R"({"t":1,"r":[{"deleted":0,"errors":1,"first_error":"Primary keys must be either a number, string, bool, pseudotype or array (got type OBJECT):\n{\n\t\"a\":\t1\n}","inserted":0,"replaced":0,"skipped":0,"unchanged":0}]})"},
                  {"a non-object insert", R"([56,[[15,["t"]],[2,[5]]]])",
                   R"({"t":1,"r":[{"deleted":0,"errors":1,"first_error":"Expected type OBJECT but found NUMBER.","inserted":0,"replaced":0,"skipped":0,"unchanged":0}]})"},
                  {"a replace of a missing row may not name another key",
                   R"([55,[[16,[[15,["t"]],7]],{"id":8,"a":[2,[1]]}]])",
                   R"j({"t":1,"r":[{"deleted":0,"errors":1,"first_error":"Primary key `id` cannot be changed (null -> {\n\t\"a\":\t[\n\t\t1\n\t],\n\t\"id\":\t8\n})","inserted":0,"replaced":0,"skipped":0,"unchanged":0}]})j"},
                  {"a value that is neither a document nor a sequence", R"([56,[[15,["t"]],true]])",
                   R"({"t":18,"e":3000000,"r":["Cannot convert BOOL to SEQUENCE"],"b":[]})"},
                  {"null to insert is a missing value", R"([56,[[15,["t"]],null]])",
                   R"({"t":18,"e":3100000,"r":["Cannot convert NULL to SEQUENCE"],"b":[]})"},
                  {"the first non-object of a batch is among the changes",
                   R"([56,[[15,["t"]],[2,[1,"x"]]],{"return_changes":true}])",
                   R"({"t":1,"r":[{"changes":[{"error":"Expected type OBJECT but found NUMBER.","new_val":null,"old_val":null}],"deleted":0,"errors":2,"first_error":"Expected type OBJECT but found NUMBER.","inserted":0,"replaced":0,"skipped":0,"unchanged":0}]})"},
                  {"a batch of no documents lists only its first failure",
                   R"([56,[[15,["t"]],[2,[1,"x"]]],{"return_changes":"always"}])",
                   R"({"t":1,"r":[{"changes":[{"error":"Expected type OBJECT but found NUMBER.","new_val":null,"old_val":null}],"deleted":0,"errors":2,"first_error":"Expected type OBJECT but found NUMBER.","inserted":0,"replaced":0,"skipped":0,"unchanged":0}]})"},
                  {"a time is a document without a primary key", R"([56,[[15,["t"]],[101,[0]]]])", R"({"t":1,"r":[{"deleted":0,"errors":1,"first_error":"Inserted object must have primary key `id`:\n{\n\t\"$reql_type$\":\t\"TIME\",\n\t\"epoch_time\":\t0,\n\t\"timezone\":\t\"+00:00\"\n}","inserted":0,"replaced":0,"skipped":0,"unchanged":0}]})"},
                  {"a binary is not a document", R"([56,[[15,["t"]],[155,["hi"]]]])",
                   R"({"t":18,"e":3000000,"r":["Cannot convert PTYPE<BINARY> to SEQUENCE"],"b":[]})"},
                  {"a write that meets no row lists no changes",
                   R"([56,[[15,["t"]],[2,[]]],{"return_changes":"always"}])",
                   R"({"t":1,"r":[{"deleted":0,"errors":0,"inserted":0,"replaced":0,"skipped":0,"unchanged":0}]})"},
                  {"a row through do is a value, not a selection",
                   R"([64,[[69,[[2,[1]],[53,[[10,[1]],{"n":3}]]]],[16,[[15,["t"]],1]]]])",
                   R"({"t":18,"e":3000000,"r":["Expected type SELECTION but found DATUM:\n{\n\t\"id\":\t1,\n\t\"n\":\t2\n}"],"b":[0,1]})"},
                  {"an update with a time", R"([53,[[16,[[15,["t"]],1]],[101,[0]]]])",
                   R"j({"t":1,"r":[{"deleted":0,"errors":1,"first_error":"Cannot merge objects of type `PTYPE<TIME>`.","inserted":0,"replaced":0,"skipped":0,"unchanged":0}]})j"},
                  {"return_vals is refused",
                   R"([53,[[16,[[15,["t"]],1]],{"n":9}],{"return_vals":true}])",
                   R"({"t":18,"e":3000000,"r":["Error: encountered obsolete optarg `return_vals`.  Use `return_changes` instead."],"b":[]})"},
                  {"delete", R"([54,[[16,[[15,["t"]],1]]],{"return_changes":true}])",
                   R"({"t":1,"r":[{"changes":[{"new_val":null,"old_val":{"id":1,"n":2}}],"deleted":1,"errors":0,"inserted":0,"replaced":0,"skipped":0,"unchanged":0}]})"},
                  {"delete of a missing row", R"([54,[[16,[[15,["t"]],1]]]])",
                   R"({"t":1,"r":[{"deleted":0,"errors":0,"inserted":0,"replaced":0,"skipped":1,"unchanged":0}]})"},
              };
  // The cases must run in this order. Since EXPECT does not stop the loop, one failing write can
  // make the later ones fail too, so the first failure is the one to look at.
  for (const auto& c : cases) EXPECT_EQ(Run(c.term, c.optargs), c.response) << c.name;
}

// Twenty-five rows read ten at a time come as 10, 10 and 5. The reply to the query carries the
// first batch, and the cursor gives the others. The partial batches have t 3 and the last one t 2.
TEST_F(EvalTest, LongStreamsComeInBatches) {
  ASSERT_EQ(RunJson(R"([60,["many"]])").at("t"), 1);
  // The rows are made by mapping over a range of 25, so the ids are 0 to 24, and the insert takes
  // the mapped stream as its documents.
  ASSERT_EQ(RunJson(R"([56,[[15,["many"]],[38,[[173,[25]],[69,[[2,[1]],{"id":[10,[1]]}]]]]]])")
                .at("r")
                .at(0)
                .at("inserted"),
            25);
  Reply first = RunReply(R"([15,["many"]])", R"({"max_batch_rows":10})");
  auto batch = boost::json::parse(first.payload);
  EXPECT_EQ(batch.at("t"), 3);
  EXPECT_EQ(batch.at("r").as_array().size(), 10u);
  ASSERT_TRUE(first.cursor);
  std::vector<int64_t> ids;
  for (const auto& d : batch.at("r").as_array()) ids.push_back(d.at("id").to_number<int64_t>());
  int partial = 1;
  while (!first.cursor->finished()) {
    auto next = boost::json::parse(first.cursor->NextBatch());
    for (const auto& d : next.at("r").as_array()) ids.push_back(d.at("id").to_number<int64_t>());
    if (next.at("t") == 3) ++partial;
    // finished() is asked after NextBatch, so it tells about the batch just read: the one that
    // exhausts the cursor must have t 2, an earlier one t 3.
    EXPECT_EQ(next.at("t"), first.cursor->finished() ? 2 : 3);
  }
  // The batches of 10 and 10 are partial; the 5 rows at the end are not counted.
  EXPECT_EQ(partial, 2);
  ASSERT_EQ(ids.size(), 25u);
  // Ids in unbroken order from 0 to 24 mean that no row was lost or repeated where one batch meets
  // the next.
  for (int64_t i = 0; i < 25; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], i);
  // Small results come whole, as one sequence.
  Reply small = RunReply(R"([71,[[15,["many"]],3]])");
  EXPECT_FALSE(small.cursor);
  EXPECT_EQ(small.payload, R"({"t":2,"r":[{"id":0},{"id":1},{"id":2}],"n":[]})");
}

// Follows one database from creation to removal, with a table and an index inside it. The steps
// build on one another. Terms that name only t depend on the db option to find it in app, as no
// database is written in the term.
TEST_F(EvalTest, MetaOperationsReportWhatTheyChanged) {
  auto created = RunJson(R"([57,["app"]])");
  EXPECT_EQ(created.at("r").at(0).at("dbs_created"), 1);
  EXPECT_EQ(created.at("r").at(0).at("config_changes").at(0).at("new_val").at("name"), "app");
  EXPECT_EQ(Run(R"([59,[]])"), R"({"t":1,"r":[["app","rethinkdb","test"]]})");
  auto table = RunJson(R"([60,[[14,["app"]],"t"],{"primary_key":"email"}])");
  const auto& config = table.at("r").at(0).at("config_changes").at(0).at("new_val");
  EXPECT_EQ(config.at("primary_key"), "email");
  EXPECT_EQ(config.at("db"), "app");
  EXPECT_EQ(Run(R"([62,[]])", R"({"db":[14,["app"]]})"), R"({"t":1,"r":[["t"]]})");
  // The rethinkdb database is listed beside the others but refuses new tables, and it cannot be
  // dropped either, as a later step checks.
  EXPECT_EQ(
      Run(R"([60,[[14,["rethinkdb"]],"x"]])"),
      R"({"t":18,"e":3000000,"r":["Database `rethinkdb` is special; you can't create new tables in it."],"b":[]})");
  EXPECT_EQ(Run(R"([177,[[15,["t"]]]])", R"({"db":[14,["app"]]})"), R"({"t":1,"r":[{"ready":1}]})");
  EXPECT_EQ(Run(R"([75,[[15,["t"]],"a"]])", R"({"db":[14,["app"]]})"),
            R"({"t":1,"r":[{"created":1}]})");
  // Renaming replaces the name: the list that follows holds b and no longer a.
  EXPECT_EQ(Run(R"([156,[[15,["t"]],"a","b"]])", R"({"db":[14,["app"]]})"),
            R"({"t":1,"r":[{"renamed":1}]})");
  EXPECT_EQ(Run(R"([77,[[15,["t"]]]])", R"({"db":[14,["app"]]})"), R"({"t":1,"r":[["b"]]})");
  // The table was not dropped beforehand, so the count of one shows that it went with its
  // database.
  auto dropped = RunJson(R"([58,["app"]])");
  EXPECT_EQ(dropped.at("r").at(0).at("dbs_dropped"), 1);
  EXPECT_EQ(dropped.at("r").at(0).at("tables_dropped"), 1);
  EXPECT_EQ(
      Run(R"([58,["rethinkdb"]])"),
      R"({"t":18,"e":3000000,"r":["Database `rethinkdb` is special; you can't delete it."],"b":[]})");
  // After the drop, listing tables in app is an error of another kind, 4100000, and not an empty
  // list.
  EXPECT_EQ(Run(R"([62,[]])", R"({"db":[14,["app"]]})"),
            R"({"t":18,"e":4100000,"r":["Database `app` does not exist."],"b":[]})");
}

}  // namespace
}  // namespace plexora::docserver
