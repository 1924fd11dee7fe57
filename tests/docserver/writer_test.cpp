#include "docserver/storage/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "docserver/hold_writer.h"
#include "docserver/query/doc_writes.h"
#include "fixtures/process.h"

namespace plexora::docserver {
namespace {

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plexora::testing::MakeTempDir("plexora-writer");
    path_ = dir_ + "/db.sqlite3";
    auto s = Storage::Open(path_, Storage::Mode::kWriter);
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The catalog has to be loaded first, since the next line moves the storage into the writer.
    auto catalog = LoadCatalog(**s);
    writer_ = std::make_unique<Writer>(std::move(s.value()), catalog);
    auto made = writer_->Run([this](WriteTxn& txn) -> Datum {
      TableInfo t;
      t.id = "t";
      t.db_id = "db";
      tid_ = txn.storage().InsertTable(t);
      return nullptr;
    });
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its table.
    ASSERT_TRUE(std::holds_alternative<Datum>(made));
  }
  void TearDown() override {
    // The writer goes before its directory, so the database is no longer in use when the files are
    // removed.
    writer_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<Storage> Reader() {
    auto s = Storage::Open(path_, Storage::Mode::kReader);
    EXPECT_TRUE(s.ok());
    return std::move(s.value());
  }
  WriteWork Put(std::string key) {
    // The key is captured by value because the work runs later, after Put's own parameter is gone.
    return [this, key](WriteTxn& txn) -> Datum {
      txn.storage().PutDoc(tid_, key, R"({"id":")" + key + R"("})");
      return Datum(key);
    };
  }

  std::string dir_, path_;
  int64_t tid_ = 0;
  std::unique_ptr<Writer> writer_;
};

TEST_F(WriterTest, QueuedWritesShareOneCommitAndAreVisibleWhenAcknowledged) {
  auto gate = HoldWriter(*writer_);
  uint64_t before = writer_->commits();
  constexpr int kItems = 100;
  std::vector<std::future<bool>> seen;
  for (int i = 0; i < kItems; ++i) {
    // A promise cannot be copied, so the callback shares ownership of it, which also keeps it
    // alive past this loop pass.
    auto p = std::make_shared<std::promise<bool>>();
    seen.push_back(p->get_future());
    std::string key = "k" + std::to_string(i);
    writer_->Submit(Put(key), [this, p, key](WriteOutcome o) {
      // Acknowledged means committed: a fresh reader already sees it.
      auto r = Storage::Open(path_, Storage::Mode::kReader);
      p->set_value(std::holds_alternative<Datum>(o) && r.ok() &&
                   (*r)->GetDoc(tid_, key).has_value());
    });
  }
  gate->set_value();
  for (auto& f : seen) EXPECT_TRUE(f.get());
  // The blocked batch and the one batch of every queued item.
  EXPECT_LE(writer_->commits() - before, 2u);
  EXPECT_EQ(Reader()->CountTable(tid_), kItems);
}

TEST_F(WriterTest, AFailingItemLeavesNoTraceAndTheOthersCommit) {
  auto gate = HoldWriter(*writer_);
  std::promise<WriteOutcome> a, b, c;
  writer_->Submit(Put("a"), [&a](WriteOutcome o) { a.set_value(std::move(o)); });
  writer_->Submit(
      [this](WriteTxn& txn) -> Datum {
        txn.storage().PutDoc(tid_, "b", R"({"id":"b"})");
        // The failing item changes both a document and a copy of the catalog before it throws, so
        // the checks below cover the undoing of both.
        auto changed = std::make_shared<Catalog>(*txn.catalog());
        changed->dbs["ghost"] = DbInfo{"g", "ghost"};
        txn.SetCatalog(changed);
        FailLogic("refused half-way");
      },
      [&b](WriteOutcome o) { b.set_value(std::move(o)); });
  writer_->Submit(Put("c"), [&c](WriteOutcome o) { c.set_value(std::move(o)); });
  gate->set_value();
  EXPECT_TRUE(std::holds_alternative<Datum>(a.get_future().get()));
  auto failed = b.get_future().get();
  ASSERT_TRUE(std::holds_alternative<QueryError>(failed));
  EXPECT_EQ(std::get<QueryError>(failed).message, "refused half-way");
  EXPECT_TRUE(std::holds_alternative<Datum>(c.get_future().get()));
  auto reader = Reader();
  EXPECT_TRUE(reader->GetDoc(tid_, "a"));
  EXPECT_FALSE(reader->GetDoc(tid_, "b"));
  EXPECT_TRUE(reader->GetDoc(tid_, "c"));
  EXPECT_EQ(writer_->catalog()->FindDb("ghost"), nullptr);
}

TEST_F(WriterTest, StopFinishesQueuedWorkAndRefusesLaterWork) {
  auto gate = HoldWriter(*writer_);
  std::promise<WriteOutcome> queued;
  writer_->Submit(Put("late"), [&queued](WriteOutcome o) { queued.set_value(std::move(o)); });
  // Stop gets its own thread so that this one stays free to open the gate even if Stop waits for
  // the held writer. It may start before or after the gate opens; the queued write must succeed
  // either way.
  std::thread stopper([this] { writer_->Stop(); });
  gate->set_value();
  stopper.join();
  EXPECT_TRUE(std::holds_alternative<Datum>(queued.get_future().get()));
  EXPECT_TRUE(Reader()->GetDoc(tid_, "late"));
  auto refused = writer_->Run(Put("after"));
  ASSERT_TRUE(std::holds_alternative<QueryError>(refused));
  EXPECT_FALSE(Reader()->GetDoc(tid_, "after"));
}

}  // namespace
}  // namespace plexora::docserver
