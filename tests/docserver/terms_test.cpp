// The everyday terms beyond the web server's own, query JSON in and
// response JSON out. Every expected answer is the one a real RethinkDB 2.4.4
// gives to the same frame.
#include <gtest/gtest.h>

#include "docserver/engine_fixture.h"

namespace plexora::docserver {
namespace {

using TermsTest = EngineFixture;

// One row of the table below. The members point at string literals, which live as long as the
// program, so nothing is copied or owned. Rows are filled by position.
struct Case {
  // Shown only when the row fails. It is not a gtest test name, so spaces and commas are fine, but
  // a filter cannot pick out a single row.
  const char* name;
  // A bare term: its number, a list of arguments and, where needed, an object of options. An
  // argument can be a term itself, like the group inside the count. A literal array has to be
  // wrapped, as in [2,[1,2,3]], because an unwrapped one would read as a term.
  const char* term;
  // The complete answer text. A row that succeeds holds its one result inside r, so an array
  // result shows double brackets, as in [[1,2,3]]; a failing row holds the message there instead.
  // Keys of result objects stand in sorted order whatever the query used: t before n goes in, n
  // before t comes out.
  const char* response;
};

// Each row carries its own data inside the term, so none needs a table or depends on the row
// before it, and rows can be added or moved freely.
TEST_F(TermsTest, AnswerAsRethinkDbDoes) {
  // The j in the raw string delimiters is needed: the avg message has a closing parenthesis right
  // before a quote, which would end a plain raw string early. Some answers worked out: 13:05:07.25
  // is 13*3600 + 5*60 + 7.25 = 47107.25 seconds into the day, and 29 February is day 31 + 29 = 60.
  // Midnight at +02:00 comes two hours before UTC midnight, so 1709164800 - 7200 = 1709157600.
  // delete_at drops indexes 1 and 2 but not 3, leaving [1,4]. The fold emits its running sums 1, 3
  // and 6.
  const Case cases[] = {
      {"group rows by a field",
       R"j([144,[[2,[{"t":"a","n":1},{"t":"b","n":2},{"t":"a","n":3}]],"t"]])j",
       R"j({"t":1,"r":[{"$reql_type$":"GROUPED_DATA","data":[["a",[{"n":1,"t":"a"},{"n":3,"t":"a"}]],["b",[{"n":2,"t":"b"}]]]}]})j"},
      {"count per group",
       R"j([43,[[144,[[2,[{"t":"a","n":1},{"t":"b","n":2},{"t":"a","n":3}]],"t"]]]])j",
       R"j({"t":1,"r":[{"$reql_type$":"GROUPED_DATA","data":[["a",2],["b",1]]}]})j"},
      {"sum per group",
       R"j([145,[[144,[[2,[{"t":"a","n":1},{"t":"b","n":2},{"t":"a","n":3}]],"t"]],"n"]])j",
       R"j({"t":1,"r":[{"$reql_type$":"GROUPED_DATA","data":[["a",4],["b",2]]}]})j"},
      {"ungroup",
       R"j([150,[[43,[[144,[[2,[{"t":"a","n":1},{"t":"b","n":2},{"t":"a","n":3}]],"t"]]]]]])j",
       R"j({"t":1,"r":[[{"group":"a","reduction":2},{"group":"b","reduction":1}]]})j"},
      {"split with a limit", R"j([149,["a,b,,c",",",2]])j", R"j({"t":1,"r":[["a","b",",c"]]})j"},
      {"split on blanks", R"j([149,["  a  b "]])j", R"j({"t":1,"r":[["a","b"]]})j"},
      {"count of a string", R"j([43,["こんにちは"]])j", R"j({"t":1,"r":[5]})j"},
      {"slice of a string", R"j([30,["こんにちは",1,3]])j", R"j({"t":1,"r":["んに"]})j"},
      {"null arithmetic is a missing value", R"j([24,[null,5]])j",
       R"j({"t":18,"e":3100000,"r":["Expected type NUMBER but found NULL."],"b":[]})j"},
      {"default catches it", R"j([92,[[24,[null,5]],2]])j", R"j({"t":1,"r":[2]})j"},
      {"reduce", R"j([37,[[2,[1,2,3]],[69,[[2,[1,2]],[24,[[10,[1]],[10,[2]]]]]]]])j",
       R"j({"t":1,"r":[6]})j"},
      {"fold with emit",
       R"j([187,[[2,[1,2,3]],0,[69,[[2,[1,2]],[24,[[10,[1]],[10,[2]]]]]]],{"emit":[69,[[2,[1,2,3]],[2,[[10,[3]]]]]]}])j",
       R"j({"t":1,"r":[[1,3,6]]})j"},
      {"max by a field", R"j([148,[[2,[{"a":1},{"a":3},{"a":2}]],"a"]])j",
       R"j({"t":1,"r":[{"a":3}]})j"},
      {"avg of nothing", R"j([146,[[2,[]]]])j",
       R"j({"t":18,"e":3100000,"r":["Cannot take the average of an empty stream.  (If you passed `avg` a field name, it may be that no elements of the stream had that field.)"],"b":[]})j"},
      {"insert_at", R"j([82,[[2,[1,3]],1,2]])j", R"j({"t":1,"r":[[1,2,3]]})j"},
      {"insert_at out of bounds", R"j([82,[[2,[1,3]],5,2]])j",
       R"j({"t":18,"e":3100000,"r":["Index `5` out of bounds for array of size: `2`."],"b":[]})j"},
      {"delete_at a range", R"j([83,[[2,[1,2,3,4]],1,3]])j", R"j({"t":1,"r":[[1,4]]})j"},
      {"set_union", R"j([90,[[2,[1,2,2]],[2,[2,3,1]]]])j", R"j({"t":1,"r":[[1,2,3]]})j"},
      {"set_difference", R"j([91,[[2,[1,2,2,3]],[2,[2]]]])j", R"j({"t":1,"r":[[1,3]]})j"},
      {"with_fields", R"j([96,[[2,[{"a":1,"b":2},{"a":3},{"a":null,"b":1}]],"a","b"]])j",
       R"j({"t":1,"r":[[{"a":1,"b":2}]]})j"},
      {"zip", R"j([72,[[2,[{"left":{"a":1},"right":{"b":2}}]]]])j",
       R"j({"t":1,"r":[[{"a":1,"b":2}]]})j"},
      {"round half away from zero", R"j([185,[-2.5]])j", R"j({"t":1,"r":[-3]})j"},
      {"bit_sal", R"j([195,[3,4]])j", R"j({"t":1,"r":[48]})j"},
      {"bit_sar", R"j([196,[-16,2]])j", R"j({"t":1,"r":[-4]})j"},
      {"bit_not", R"j([194,[5]])j", R"j({"t":1,"r":[-6]})j"},
      {"args splices", R"j([24,[[154,[[2,[1,2,3]]]]]])j", R"j({"t":1,"r":[6]})j"},
      {"coerce to bool", R"j([51,["x","bool"]])j", R"j({"t":1,"r":[true]})j"},
      {"uuid of a name", R"j([169,["plexora"]])j",
       R"j({"t":1,"r":["8be0d833-7a89-5111-a767-735859c8bb83"]})j"},
      {"info of an array", R"j([79,[[2,[1,[2,[2]]]]]])j",
       R"j({"t":1,"r":[{"type":"ARRAY","value":"[\n\t1,\n\t[\n\t\t2\n\t]\n]"}]})j"},
      {"r.time", R"j([136,[2024,2,29,13,5,7.25,"-03:30"]])j",
       R"j({"t":1,"r":[{"$reql_type$":"TIME","epoch_time":1709224507.25,"timezone":"-03:30"}]})j"},
      {"time parts",
       R"j([2,[[128,[[136,[2024,2,29,13,5,7.25,"-03:30"]]]],[131,[[136,[2024,2,29,13,5,7.25,"-03:30"]]]],[132,[[136,[2024,2,29,13,5,7.25,"-03:30"]]]],[135,[[136,[2024,2,29,13,5,7.25,"-03:30"]]]],[126,[[136,[2024,2,29,13,5,7.25,"-03:30"]]]]]])j",
       R"j({"t":1,"r":[[2024,4,60,7.25,47107.25]]})j"},
      {"date", R"j([106,[[136,[2024,2,29,13,5,7,"+02:00"]]]])j",
       R"j({"t":1,"r":[{"$reql_type$":"TIME","epoch_time":1709157600,"timezone":"+02:00"}]})j"},
      {"during closed on the right",
       R"j([105,[[101,[10]],[101,[5]],[101,[10]]],{"right_bound":"closed"}])j",
       R"j({"t":1,"r":[true]})j"},
      {"day and month constants", R"j([2,[[107,[]],[113,[]],[114,[]],[125,[]]]])j",
       R"j({"t":1,"r":[[1,7,1,12]]})j"},
      {"to_iso8601 of whole seconds", R"j([100,[[101,[0]]]])j",
       R"j({"t":1,"r":["1970-01-01T00:00:00+00:00"]})j"},
      {"to_json_string sorts keys", R"j([172,[{"b":1,"a":{"d":1,"c":2}}]])j",
       R"j({"t":1,"r":["{\"a\":{\"c\":2,\"d\":1},\"b\":1}"]})j"},
      {"a bare literal", R"j([137,[{"a":1}]])j",
       R"j({"t":18,"e":3000000,"r":["Stray literal keyword found: literal is only legal inside of the object passed to merge or update and cannot nest inside other literals."],"b":[]})j"},
      {"map over two sequences",
       R"j([38,[[2,[1,2,3]],[2,[10,20,30]],[69,[[2,[1,2]],[24,[[10,[1]],[10,[2]]]]]]]])j",
       R"j({"t":1,"r":[[11,22,33]]})j"},
      {"union interleaved by a field",
       R"j([44,[[2,[{"x":1},{"x":4}]],[2,[{"x":2},{"x":3}]]],{"interleave":"x"}])j",
       R"j({"t":1,"r":[[{"x":1},{"x":2},{"x":3},{"x":4}]]})j"},
      {"order_by puts missing before null",
       R"j([41,[[2,[{"id":1,"a":null},{"id":2},{"id":3,"a":0}]],"a"]])j",
       R"j({"t":1,"r":[[{"id":2},{"a":null,"id":1},{"a":0,"id":3}]]})j"},
      {"round, ceil and floor keep a negative zero",
       R"j([2,[[184,[-0.5]],[183,[-0.0]],[185,[-0.4]]]])j", R"j({"t":1,"r":[[-0.0,-0.0,-0.0]]})j"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. Whole texts are
  // compared, so key order, spacing and number spelling count: 0 in place of -0.0 fails.
  for (const auto& c : cases) EXPECT_EQ(Run(c.term), c.response) << c.name;
}

}  // namespace
}  // namespace plexora::docserver
