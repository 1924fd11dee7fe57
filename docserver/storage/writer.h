// The writer: the one thread that changes the database. Queries hand it
// their writes as work items; it takes every item that is waiting, runs them
// one after another inside a single SQLite transaction (each item within a
// savepoint of its own, so a failing item leaves no trace), commits once
// with a full fsync, publishes the catalog, and only then reports each item's
// result. Many clients' writes thus share one fsync (group commit), every
// acknowledged write is on disk, and a read that starts after an
// acknowledgement sees it.
//
// Because all writes run on this thread, a read-modify-write of a document
// inside one item is atomic.
//
// Thread safety: Submit, Run and catalog() may be called from any thread;
// the work items themselves run on the writer thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "docserver/storage/catalog.h"
#include "docserver/storage/changes.h"
#include "docserver/storage/storage.h"
#include "docserver/storage/write_work.h"
#include "docserver/value/datum.h"
#include "docserver/value/query_error.h"

namespace plexora::docserver {

// What a work item sees: the transaction's connection and the catalog as
// the transaction has changed it so far.
class WriteTxn {
 public:
  WriteTxn(Storage& storage, std::shared_ptr<const Catalog> catalog)
      : storage_(storage), catalog_(std::move(catalog)) {}

  Storage& storage() { return storage_; }
  const std::shared_ptr<const Catalog>& catalog() const { return catalog_; }
  // Replaces the catalog; the new one is published with the commit.
  void SetCatalog(std::shared_ptr<const Catalog> c) { catalog_ = std::move(c); }

  // Keeps a document's change for the changefeeds watching its table.
  void RecordChange(int64_t tid, const Datum* old_doc, const Datum* new_doc) {
    if (changes_ && changes_->Watched(tid)) changes_->Record(tid, old_doc, new_doc);
  }
  void set_changes(ChangeHub::Batch* changes) { changes_ = changes; }

 private:
  Storage& storage_;
  std::shared_ptr<const Catalog> catalog_;
  ChangeHub::Batch* changes_ = nullptr;
};

using WriteOutcome = std::variant<Datum, QueryError>;
using WriteDone = std::function<void(WriteOutcome)>;

class Writer {
 public:
  Writer(std::unique_ptr<Storage> storage, std::shared_ptr<const Catalog> catalog);
  ~Writer();  // stops after the work already queued

  // Queues the work; `done` runs on the writer thread after the commit.
  void Submit(WriteWork work, WriteDone done);
  // Queues the work and waits for its outcome.
  WriteOutcome Run(WriteWork work);

  // The catalog as of the last commit.
  std::shared_ptr<const Catalog> catalog() const;

  // Finishes the queued work, then ends the thread. Later submissions fail.
  void Stop();

  // Transactions committed so far (each holds one or more work items).
  uint64_t commits() const { return commits_.load(); }

  // Where committed changes go to the changefeeds.
  ChangeHub& hub() { return hub_; }

 private:
  struct Item {
    WriteWork work;
    WriteDone done;
  };
  void Loop();
  void RunBatch(std::deque<Item>& batch);

  std::unique_ptr<Storage> storage_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::shared_ptr<const Catalog> catalog_;  // guarded by mu_
  std::atomic<uint64_t> commits_{0};
  ChangeHub hub_;
  std::thread thread_;
};

}  // namespace plexora::docserver
