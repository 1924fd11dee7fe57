// Changes as the writer commits them, handed to the changefeeds that watch
// their tables. The writer holds the hub's lock from the start of a batch
// until its changes are published, and a feed subscribes and opens the read
// snapshot of its initial values under the same lock: every commit is then
// either in that snapshot or delivered to the feed, never both and never
// neither.
//
// A sink's Publish and Abort run on the writer thread under the hub's lock
// and must not block or call back into the hub: they queue and return. A
// sink's owner unsubscribes it before letting it go.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "docserver/value/datum.h"
#include "docserver/value/query_error.h"

namespace plexora::docserver {

struct Catalog;

// One document's change: a null old_val is an insert, a null new_val a delete.
struct DocChange {
  Datum old_val;
  Datum new_val;
};
// The changes one commit made to one table, in the order they were made.
using TableChanges = std::shared_ptr<const std::vector<DocChange>>;

class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  // Writer thread, after the commit.
  virtual void Publish(const TableChanges& changes) = 0;
  // The table is gone (dropped, or its database dropped).
  virtual void Abort(const QueryError& error) = 0;
};

class ChangeHub {
 public:
  // The writer's side, one batch at a time.
  class Batch {
   public:
    explicit Batch(ChangeHub& hub);
    ~Batch();  // publishes nothing: Publish must be called for a commit
    // Whether changes to the table must be kept for the feeds.
    bool Watched(int64_t tid) const { return watched_.count(tid) > 0; }
    bool any() const { return !watched_.empty(); }
    void Record(int64_t tid, const Datum* old_doc, const Datum* new_doc);
    // The number of changes recorded so far, and dropping those after it
    // (a work item that failed).
    size_t mark() const { return log_.size(); }
    void RollbackTo(size_t mark) { log_.resize(mark); }
    // After the commit: hands the changes to the feeds, and aborts the
    // feeds of tables that `catalog` no longer holds.
    void Publish(const Catalog& catalog);
    // Lets feeds subscribe again; nothing may be recorded after it.
    void Release() {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    ChangeHub& hub_;
    std::unique_lock<std::mutex> lock_;
    std::unordered_set<int64_t> watched_;
    std::vector<std::pair<int64_t, DocChange>> log_;
  };

  // Subscribes `sink` to the table's changes and runs `snapshot` (which
  // opens the feed's read snapshot) before any later commit can publish.
  void Subscribe(int64_t tid, const std::shared_ptr<ChangeSink>& sink,
                 const std::function<void()>& snapshot);
  void Unsubscribe(int64_t tid, const ChangeSink* sink);
  // Runs `fn` with no commit in between (a feed reopening its snapshot).
  void Exclusive(const std::function<void()>& fn);

  size_t feeds() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::unordered_map<int64_t, std::vector<std::weak_ptr<ChangeSink>>> sinks_;
  std::atomic<size_t> count_{0};
};

}  // namespace plexora::docserver
