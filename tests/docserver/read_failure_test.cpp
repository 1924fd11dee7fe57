// Reads that fail part-way must leave their connection as fresh as an
// unused one, and writes must never store what the server cannot read back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "docserver/engine_fixture.h"
#include "docserver/value/datum.h"

namespace plexora::docserver {
namespace {

class ReadFailureTest : public EngineFixture {
 protected:
  // Writes `doc` as the stored text of the document with key `pk` behind the
  // server's back, as a damaged file or an older version would have it.
  void Corrupt(const std::string& pk_json, const std::string& doc) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/docserver.sqlite3").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE docs SET doc=?1 WHERE pk=?2", -1, &st, nullptr),
              SQLITE_OK);
    std::string key = EncodeKey(boost::json::parse(pk_json));
    sqlite3_bind_text(st, 1, doc.data(), static_cast<int>(doc.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  // The response as JSON, however deep.
  boost::json::value RunDeep(const std::string& term_json) {
    boost::json::parse_options opts;
    opts.max_depth = 4 * kMaxNesting;
    return boost::json::parse(Run(term_json), {}, opts);
  }

  int64_t Count(const std::string& table) {
    auto v = RunJson(R"([43,[[15,[")" + table + R"("]]]])");
    EXPECT_EQ(v.at("t"), 1) << v;
    return v.at("r").at(0).to_number<int64_t>();
  }
};

std::string Nested(size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

TEST_F(ReadFailureTest, AFailedReadDoesNotHideLaterWrites) {
  ASSERT_EQ(RunJson(R"([60,["t"]])").at("t"), 1);
  ASSERT_EQ(RunJson(R"([60,["u"]])").at("t"), 1);
  ASSERT_EQ(RunJson(R"([75,[[15,["t"]],"k",[69,[[2,[1]],[170,[[10,[1]],"k"]]]]]])").at("t"), 1);
  ASSERT_EQ(RunJson(R"([56,[[15,["t"]],[2,[{"id":1,"k":"a"},{"id":2,"k":"a"},{"id":3,"k":"a"}]]]])")
                .at("r")
                .at(0)
                .at("inserted"),
            3);
  // The middle document is damaged: a scan fails on it after reading the first.
  Corrupt("2", R"({"id":2,"k":"a",)");

  const char* failing_reads[] = {
      R"([15,["t"]])",                                // table scan
      R"([16,[[15,["t"]],2]])",                       // get
      R"([78,[[15,["t"]],"a"],{"index":"k"}])",       // get_all by index
      R"([182,[[15,["t"]],0,10]])",                   // between on the primary key
      R"([182,[[15,["t"]],"a","b"],{"index":"k"}])",  // between on an index
      R"([41,[[15,["t"]]],{"index":"k"}])",           // order_by an index
      R"([39,[[15,["t"]],[69,[[2,[1]],true]]]])",     // filter streaming a table
      R"([39,[[78,[[15,["t"]],"a"],{"index":"k"}],[69,[[2,[1]],[17,[[170,[[10,[1]],"k"]],"a"]]]]]])",
      R"([43,[[15,["t"]],[69,[[2,[1]],true]]]])",                 // count with a predicate
      R"([38,[[15,["u"]],[69,[[2,[1]],[16,[[15,["t"]],2]]]]]])",  // a read inside a map
  };
  int64_t expected = 0;
  for (const char* read : failing_reads) {
    auto v = RunJson(read);
    EXPECT_EQ(v.at("t"), 18) << read << " answered " << v;
    // Every failed read is followed by a write, which the next read must see.
    auto w = RunJson(R"([56,[[15,["u"]],{}]])");
    ASSERT_EQ(w.at("r").at(0).at("inserted"), 1) << w;
    ++expected;
    EXPECT_EQ(Count("u"), expected) << "after " << read;
  }
  // A failure in the evaluation, not the storage, between rows.
  EXPECT_EQ(RunJson(R"([38,[[15,["u"]],[69,[[2,[1]],[24,[[170,[[10,[1]],"x"]],1]]]]]])").at("t"),
            18);
  ASSERT_EQ(RunJson(R"([56,[[15,["u"]],[2,[{},{}]]]])").at("r").at(0).at("inserted"), 2);
  EXPECT_EQ(Count("u"), expected + 2);
}

TEST_F(ReadFailureTest, AWriteNeverStoresADocumentTooDeepToRead) {
  ASSERT_EQ(RunJson(R"([60,["t"]])").at("t"), 1);
  // As deep as a query carries it, then deeper by replaces.
  std::string start = "1";
  for (int i = 0; i < 1000; ++i) start = R"({"a":)" + start + "}";
  auto ins = RunJson(R"([56,[[15,["t"]],{"id":"g","v":)" + start + "}]]");
  ASSERT_EQ(ins.at("t"), 1) << ins;
  ASSERT_EQ(ins.at("r").at(0).at("inserted"), 1) << ins;
  // Each replace nests the document one level deeper, until the server
  // refuses the result in the write's own counters.
  const std::string replace =
      R"([55,[[16,[[15,["t"]],"g"]],[69,[[2,[1]],{"id":"g","v":[10,[1]]}]]]])";
  size_t accepted = 0;
  boost::json::value refused;
  for (size_t i = 0; i < 50; ++i) {
    auto v = RunDeep(replace);
    ASSERT_EQ(v.at("t"), 1) << v;
    const auto& r = v.at("r").at(0);
    if (r.at("errors") != 0) {
      refused = r;
      break;
    }
    ASSERT_EQ(r.at("replaced"), 1) << r;
    ++accepted;
  }
  ASSERT_TRUE(refused.is_object()) << "no replace was refused";
  EXPECT_EQ(accepted, kMaxNesting - 1001);  // the document started 1001 levels deep
  EXPECT_EQ(refused.at("replaced"), 0);
  EXPECT_EQ(refused.at("first_error"),
            "Nesting depth limit exceeded: a document may nest objects and arrays at most 1024 "
            "levels deep.");
  // The deepest stored version reads, filters and deletes as any other.
  auto got = RunDeep(R"([16,[[15,["t"]],"g"]])");
  ASSERT_EQ(got.at("t"), 1);
  EXPECT_EQ(NestingDepth(got.at("r").at(0)), kMaxNesting);
  EXPECT_EQ(Run(R"([43,[[39,[[15,["t"]],{"id":"g"}]]]])"), R"({"t":1,"r":[1]})");
  EXPECT_EQ(RunJson(R"([54,[[16,[[15,["t"]],"g"]]]])").at("r").at(0).at("deleted"), 1);

  // An update's merge and an insert's conflict function are held to the
  // same limit.
  ASSERT_EQ(RunJson(R"([56,[[15,["t"]],{"id":"m"}]])").at("r").at(0).at("inserted"), 1);
  std::string deep = Nested(kMaxNesting - 1);
  auto upd = RunJson(R"([53,[[16,[[15,["t"]],"m"]],{"v":[2,[)" + deep + R"(]]}]])");
  // The query's own nesting caps what it can send: it may be refused as a
  // query, or as the document; either way nothing is stored.
  if (upd.at("t") == 1) {
    EXPECT_EQ(upd.at("r").at(0).at("errors"), 1) << upd;
  }
  EXPECT_EQ(Run(R"([16,[[15,["t"]],"m"]])"), R"({"t":1,"r":[{"id":"m"}]})");
}

TEST_F(ReadFailureTest, DocumentsStoredTooDeepByOlderVersionsCanBeDeleted) {
  ASSERT_EQ(RunJson(R"([60,["t"]])").at("t"), 1);
  ASSERT_EQ(RunJson(R"([75,[[15,["t"]],"v",[69,[[2,[1]],[170,[[10,[1]],"v"]]]]]])").at("t"), 1);
  ASSERT_EQ(RunJson(R"([56,[[15,["t"]],[2,[{"id":1,"v":1},{"id":2,"v":2}]]]])")
                .at("r")
                .at(0)
                .at("inserted"),
            2);
  // Past what a query can carry, as an older server stored results of updates.
  Corrupt("1", R"({"id":1,"v":1,"deep":)" + Nested(kMaxNesting + 40) + "}");
  Corrupt("2", R"({"id":2,"v":2,"deep":)" + Nested(kMaxNesting * 2) + "}");
  EXPECT_EQ(RunJson(R"([54,[[16,[[15,["t"]],1]]]])").at("r").at(0).at("deleted"), 1);
  EXPECT_EQ(RunJson(R"([54,[[15,["t"]]]])").at("r").at(0).at("deleted"), 1);
  EXPECT_EQ(Count("t"), 0);
  // Their index entries went with them.
  EXPECT_EQ(Run(R"([78,[[15,["t"]],1,2],{"index":"v"}])"), R"({"t":2,"r":[],"n":[]})");
}

}  // namespace
}  // namespace plexora::docserver
