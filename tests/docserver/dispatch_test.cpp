// Which queries a connection's own thread may run at once, and which go to
// the workers because they may read a whole table or range.
#include <gtest/gtest.h>

#include "docserver/engine.h"

namespace plexora::docserver {
namespace {

TEST(DispatchTest, QueriesThatMayReadWholeTablesGoToTheWorkers) {
  struct Case {
    const char* frame;
    bool long_running;
  };
  const Case cases[] = {
      {R"([1,[24,[1,2]]])", false},
      {R"([1,[16,[[15,["t"]],1]]])", false},                               // get
      {R"([1,[16,[[15,[[14,["db"]],"t"]],1]]])", false},                   // get in a named db
      {R"([1,[78,[[15,["t"]],[2,[1,"s"]]],{"index":"i"}]])", false},       // get_all
      {R"([1,[56,[[15,["t"]],{"id":1}]],{"durability":"hard"}])", false},  // insert
      {R"([1,[53,[[16,[[15,["t"]],1]],{"n":[24,[[170,[[13,[]],"n"]],1]]}]]])", false},
      {R"([1,[15,["t"]]])", true},         // a scan
      {R"([1,[43,[[15,["t"]]]]])", true},  // count of a table
      {R"([1,[39,[[78,[[15,["t"]],[2,[1]]],{"index":"a"}],)"
       R"([69,[[2,[1]],[97,[[170,[[10,[1]],"Title"]],"(?i)x"]]]]]]])",
       true},                                                     // the search
      {R"([1,[182,[[15,["t"]],1,9]]])", true},                    // between
      {R"([1,[54,[[15,["t"]]]]])", true},                         // delete everything
      {R"([1,[16,[[15,["t"]],[43,[[15,["u"]]]]]]])", true},       // a key from a scan
      {R"([1,[38,[[2,[1,2]],[69,[[2,[1]],[10,[1]]]]]]])", true},  // map
  };
  for (const auto& c : cases) {
    Routed r = RouteQuery(c.frame);
    ASSERT_TRUE(r.query) << c.frame;
    EXPECT_EQ(MayRunLong(*r.query), c.long_running) << c.frame;
  }
}

}  // namespace
}  // namespace plexora::docserver
