/*
 * Queues work from many threads and runs it in batches on one thread. Submit appends an item under
 * mu_, Loop moves up to kMaxBatch items into a local batch, and RunBatch executes them in one
 * transaction and calls their callbacks. The mutex guards the queue, the stop flag and the
 * published catalog but is not held while items run, so submitters can keep queueing during a
 * commit.
 */
#include "docserver/storage/writer.h"

#include <future>

#include "base/log.h"

namespace plexora::docserver {

namespace {

// One transaction holds at most this many work items, so one huge burst
// does not hold every writer's acknowledgement back behind it.
constexpr size_t kMaxBatch = 1024;

}  // namespace

Writer::Writer(std::unique_ptr<Storage> storage, std::shared_ptr<const Catalog> catalog)
    : storage_(std::move(storage)), catalog_(std::move(catalog)) {
  thread_ = std::thread([this] { Loop(); });
}

Writer::~Writer() { Stop(); }

void Writer::Submit(WriteWork work, WriteDone done) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(Item{std::move(work), std::move(done)});
      cv_.notify_one();
      return;
    }
  }
  // Called after the lock is released and on the submitting thread, so the callback may use the
  // writer again.
  done(QueryError{reql::ResponseType::kRuntimeError, reql::ErrorType::kOpFailed,
                  "The server is shutting down.", nullptr});
}

// Must not be called from a work item: the writer thread would wait for work that only it can run.
WriteOutcome Writer::Run(WriteWork work) {
  std::promise<WriteOutcome> promise;
  auto future = promise.get_future();
  Submit(std::move(work), [&promise](WriteOutcome o) { promise.set_value(std::move(o)); });
  return future.get();
}

std::shared_ptr<const Catalog> Writer::catalog() const {
  std::lock_guard lock(mu_);
  return catalog_;
}

void Writer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void Writer::Loop() {
  for (;;) {
    std::deque<Item> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to do
      // With 2500 items waiting, the batches are 1024, 1024 and 452 if nothing else arrives.
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    RunBatch(batch);
  }
}

void Writer::RunBatch(std::deque<Item>& batch) {
  std::vector<WriteOutcome> outcomes;
  outcomes.reserve(batch.size());
  WriteTxn txn(*storage_, catalog());
  // Held until the changes are published (see changes.h).
  ChangeHub::Batch changes(hub_);
  if (changes.any()) txn.set_changes(&changes);
  bool committed = false;
  try {
    storage_->Begin();
    for (auto& item : batch) {
      // Each item is undone on its own when it fails, catalog and changes included.
      auto catalog_before = txn.catalog();
      size_t changes_before = changes.mark();
      storage_->Savepoint();
      try {
        outcomes.emplace_back(item.work(txn));
        storage_->ReleaseSavepoint();
      } catch (QueryError& e) {
        // If SQLite has already dropped the whole transaction, this throws too, and the outer
        // handler then fails the entire batch.
        storage_->RollbackToSavepoint();
        txn.SetCatalog(catalog_before);
        changes.RollbackTo(changes_before);
        outcomes.emplace_back(std::move(e));
      } catch (std::exception& e) {
        storage_->RollbackToSavepoint();
        txn.SetCatalog(catalog_before);
        changes.RollbackTo(changes_before);
        outcomes.emplace_back(QueryError{reql::ResponseType::kRuntimeError,
                                         reql::ErrorType::kInternal, e.what(), nullptr});
      }
    }
    storage_->Commit();
    committed = true;
  } catch (QueryError& e) {
    storage_->Rollback();
    log::Error("Write transaction failed: %v", e.message);
    // Nothing was committed, so items that had succeeded get the error as well, replacing their
    // earlier outcomes.
    outcomes.assign(batch.size(), WriteOutcome(std::move(e)));
  }
  if (committed) {
    {
      std::lock_guard lock(mu_);
      catalog_ = txn.catalog();
      ++commits_;
    }
    changes.Publish(*txn.catalog());
  }
  changes.Release();
  // outcomes holds one entry per item in batch order, so the indexes match.
  for (size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(outcomes[i]));
}

}  // namespace plexora::docserver
