// The writer's side of changefeeds: what a commit hands to the feeds, and
// how a feed's subscription lines up with the commits around it.
#include "docserver/storage/changes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "docserver/hold_writer.h"
#include "docserver/query/doc_writes.h"
#include "docserver/storage/writer.h"
#include "fixtures/process.h"

namespace plexora::docserver {
namespace {

// Keeps what it is handed; the test reads it once the writer is done.
class RecordingSink : public ChangeSink {
 public:
  // Appends copies in the order given, so `seen` lists the changes of successive commits one after
  // another. `mu` guards both `seen` and `aborted`.
  void Publish(const TableChanges& changes) override {
    std::lock_guard lock(mu);
    for (const auto& c : *changes) seen.push_back(c);
  }
  void Abort(const QueryError& error) override {
    std::lock_guard lock(mu);
    aborted = error.message;
  }
  // Sums up each change as its id and a sign: "+" when a new value exists, "-" for a deletion,
  // whose id has to come from the old value. Inserting and then deleting "a" gives "a+", "a-".
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : seen) {
      const Datum& d = c.new_val.is_null() ? c.old_val : c.new_val;
      out.push_back(std::string(d.at("id").as_string()) + (c.new_val.is_null() ? "-" : "+"));
    }
    return out;
  }

  std::mutex mu;
  std::vector<DocChange> seen;
  // Stays empty as long as no abort arrives.
  std::string aborted;
};

// Gives each test a fresh database file with one empty table "test.t", and a Writer that owns the
// writing Storage.
class ChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plexora::testing::MakeTempDir("plexora-changes");
    path_ = dir_ + "/db.sqlite3";
    auto s = Storage::Open(path_, Storage::Mode::kWriter);
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The catalog has to be read before the Storage moves into the Writer on the next line.
    auto catalog = LoadCatalog(**s);
    writer_ = std::make_unique<Writer>(std::move(s.value()), catalog);
    auto made = writer_->Run([this](WriteTxn& txn) -> Datum {
      auto t = std::make_shared<TableInfo>();
      t->id = "t";
      t->db_id = "db";
      t->db_name = "test";
      t->name = "t";
      // The tid comes from storage and must be set before the table enters the catalog; the tests
      // later subscribe and write by it.
      t->tid = txn.storage().InsertTable(*t);
      table_ = t;
      txn.SetCatalog(WithTable(*txn.catalog(), t));
      return nullptr;
    });
    ASSERT_TRUE(std::holds_alternative<Datum>(made));
  }
  void TearDown() override {
    // The writer goes first, so that the database is no longer in use when its directory is
    // removed.
    writer_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A second Storage on the same file, for looking at the data from outside the writer.
  std::unique_ptr<Storage> Reader() {
    auto s = Storage::Open(path_, Storage::Mode::kReader);
    EXPECT_TRUE(s.ok());
    return std::move(s.value());
  }
  // Writes the document {id: key} (deletes it when `remove`) the way the
  // write terms do.
  WriteWork Put(std::string key, bool remove = false) {
    // `key` and `remove` are captured by value, since submitted work may run after Put has
    // returned.
    return [this, key, remove](WriteTxn& txn) -> Datum {
      EvalContext ctx = WriterContext(txn, nullptr, 0);
      boost::json::object doc;
      doc["id"] = key;
      Datum d = doc;
      std::string pk = EncodeKey(Datum(key));
      auto old = txn.storage().GetDoc(table_->tid, pk);
      // A null old document means the key was absent, and a null new one asks for deletion. Both
      // pointers refer to locals of this lambda.
      StoreDoc(ctx, *table_, pk, old ? &*old : nullptr, remove ? nullptr : &d);
      return Datum(key);
    };
  }
  void Subscribe(const std::shared_ptr<RecordingSink>& sink) {
    // The callback is where a feed would begin its snapshot; tests that look only at the sink pass
    // an empty one.
    writer_->hub().Subscribe(table_->tid, sink, [] {});
  }

  std::string dir_, path_;
  std::shared_ptr<const TableInfo> table_;
  std::unique_ptr<Writer> writer_;
};

TEST_F(ChangesTest, ACommitHandsItsChangesOverInOrderBeforeAcknowledgingAndAFailedItemNone) {
  auto sink = std::make_shared<RecordingSink>();
  Subscribe(sink);
  auto gate = HoldWriter(*writer_);  // the three items below share one commit
  std::promise<size_t> seen_at_ack;
  writer_->Submit(Put("a"), [](WriteOutcome) {});
  // Writes "b" and then fails, so its change has to vanish while the items before and after it
  // still commit.
  writer_->Submit(
      [this](WriteTxn& txn) -> Datum {
        Put("b")(txn);
        FailLogic("refused half-way");
      },
      [](WriteOutcome) {});
  // The callback records how many changes the sink holds at the moment of the acknowledgment. A
  // count of 2, "a" stored and "a" deleted, shows that publishing came first.
  writer_->Submit(Put("a", /*remove=*/true), [&](WriteOutcome) {
    std::lock_guard lock(sink->mu);
    seen_at_ack.set_value(sink->seen.size());
  });
  gate->set_value();
  // Blocks until the third item is acknowledged, which also keeps the captured locals alive for
  // its callback.
  EXPECT_EQ(seen_at_ack.get_future().get(), 2u);
  EXPECT_EQ(sink->Keys(), (std::vector<std::string>{"a+", "a-"}));
  ASSERT_EQ(sink->seen.size(), 2u);
  EXPECT_TRUE(sink->seen[0].old_val.is_null());
  // The deletion saw the document stored by the first item, though both were still in the same
  // batch.
  EXPECT_EQ(sink->seen[1].old_val.at("id").as_string(), "a");
}

TEST_F(ChangesTest, ASubscriptionSnapshotHoldsEveryEarlierCommitAndTheSinkEveryLaterOne) {
  // A batch is running (and has written "early") when the feed subscribes:
  // the subscription waits for its commit, so the snapshot sees "early" and
  // the sink does not get it again.
  std::promise<void> wrote;
  auto gate = std::make_shared<std::promise<void>>();
  writer_->Submit(
      [&, gate](WriteTxn& txn) -> Datum {
        Put("early")(txn);
        // Signals from inside the open transaction: "early" is written but not yet committed.
        wrote.set_value();
        gate->get_future().wait();
        return nullptr;
      },
      [](WriteOutcome) {});
  wrote.get_future().wait();
  auto sink = std::make_shared<RecordingSink>();
  auto reader = Reader();
  std::promise<bool> snapshot_saw_early;
  // Needs its own thread, because Subscribe blocks until the batch commits, and that waits for the
  // gate this thread opens below.
  std::thread subscriber([&] {
    writer_->hub().Subscribe(table_->tid, sink, [&] {
      reader->BeginSnapshot();
      snapshot_saw_early.set_value(
          reader->GetDoc(table_->tid, EncodeKey(Datum("early"))).has_value());
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it reach the lock
  gate->set_value();
  // After the join, `reader` is used by this thread alone.
  subscriber.join();
  EXPECT_TRUE(snapshot_saw_early.get_future().get());
  // A commit after the snapshot began is not in it, and reaches the sink.
  ASSERT_TRUE(std::holds_alternative<Datum>(writer_->Run(Put("late"))));
  // Read through the snapshot that is still open, so "late" stays invisible although it is
  // committed.
  EXPECT_FALSE(reader->GetDoc(table_->tid, EncodeKey(Datum("late"))).has_value());
  reader->EndSnapshot();
  EXPECT_EQ(sink->Keys(), (std::vector<std::string>{"late+"}));
}

TEST_F(ChangesTest, DroppingTheTableAbortsItsFeedsAndUnsubscribedSinksGetNothing) {
  auto kept = std::make_shared<RecordingSink>();
  auto gone = std::make_shared<RecordingSink>();
  Subscribe(kept);
  Subscribe(gone);
  EXPECT_EQ(writer_->hub().feeds(), 2u);
  // The sink is identified by its address; `kept`, on the same table, remains subscribed.
  writer_->hub().Unsubscribe(table_->tid, gone.get());
  EXPECT_EQ(writer_->hub().feeds(), 1u);
  ASSERT_TRUE(std::holds_alternative<Datum>(writer_->Run(Put("x"))));
  auto dropped = writer_->Run([this](WriteTxn& txn) -> Datum {
    txn.storage().DeleteTable(table_->tid);
    // Changes a copy of the catalog and then installs it, leaving the current one as it was for
    // whoever still holds it.
    auto c = std::make_shared<Catalog>(*txn.catalog());
    c->tables.erase({"test", "t"});
    txn.SetCatalog(c);
    return nullptr;
  });
  ASSERT_TRUE(std::holds_alternative<Datum>(dropped));
  // The drop reaches the feed as an abort, not as a deletion: there is no "x-" for the document
  // that was in the table.
  EXPECT_EQ(kept->Keys(), (std::vector<std::string>{"x+"}));
  EXPECT_EQ(kept->aborted, "Changefeed aborted (unavailable).");
  EXPECT_TRUE(gone->seen.empty());
  EXPECT_TRUE(gone->aborted.empty());
  // The aborted feed has left the hub without a call to Unsubscribe.
  EXPECT_EQ(writer_->hub().feeds(), 0u);
}

}  // namespace
}  // namespace plexora::docserver
