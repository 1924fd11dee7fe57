/*
 * Routes committed document changes to the feeds subscribed to each table id. A Batch locks the
 * hub's mutex, notes which tables have sinks and gathers changes in a log, which Publish then
 * splits by table and hands out. Subscribe, Unsubscribe and Exclusive take the same mutex, so they
 * wait until the batch releases it. Sinks are held weakly, and count_ is adjusted with each entry
 * added or removed.
 */
#include "docserver/storage/changes.h"

#include <algorithm>
#include <map>

#include "docserver/storage/catalog.h"

namespace plexora::docserver {

// Without feeds a batch costs one uncontended lock: the lock is taken even
// then, or a feed subscribing during the batch would miss its changes.
ChangeHub::Batch::Batch(ChangeHub& hub) : hub_(hub), lock_(hub.mu_) {
  if (hub_.sinks_.empty()) return;
  for (const auto& [tid, sinks] : hub_.sinks_) {
    // A Subscribe whose snapshot threw can leave an empty list behind, which does not make its
    // table watched.
    if (!sinks.empty()) watched_.insert(tid);
  }
}

ChangeHub::Batch::~Batch() = default;

void ChangeHub::Batch::Record(int64_t tid, const Datum* old_doc, const Datum* new_doc) {
  log_.emplace_back(tid, DocChange{old_doc ? *old_doc : Datum(), new_doc ? *new_doc : Datum()});
}

// Needs the batch's lock still held, because it edits sinks_ without locking.
void ChangeHub::Batch::Publish(const Catalog& catalog) {
  if (hub_.sinks_.empty()) return;
  std::map<int64_t, std::vector<DocChange>> by_table;
  // Log order survives within a table: (1,a), (2,b), (1,c) becomes 1: a, c and 2: b.
  for (auto& [tid, change] : log_) by_table[tid].push_back(std::move(change));
  log_.clear();
  std::unordered_set<int64_t> live;
  for (const auto& [key, table] : catalog.tables) live.insert(table->tid);
  for (auto it = hub_.sinks_.begin(); it != hub_.sinks_.end();) {
    auto& sinks = it->second;
    auto changes = by_table.find(it->first);
    bool gone = !live.count(it->first);
    TableChanges shared;
    if (changes != by_table.end()) {
      shared = std::make_shared<const std::vector<DocChange>>(std::move(changes->second));
    }
    for (auto s = sinks.begin(); s != sinks.end();) {
      auto sink = s->lock();
      if (!sink) {
        s = sinks.erase(s);
        hub_.count_.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      // Changes go before the abort, so a feed on a dropped table still gets its last ones.
      if (shared) sink->Publish(shared);
      if (gone) {
        sink->Abort(QueryError{reql::ResponseType::kRuntimeError, reql::ErrorType::kOpFailed,
                               "Changefeed aborted (unavailable).", nullptr});
      }
      ++s;
    }
    if (gone) {
      // Expired entries were subtracted in the loop above, so only the remaining ones are counted
      // here.
      hub_.count_.fetch_sub(sinks.size(), std::memory_order_relaxed);
      sinks.clear();
    }
    it = sinks.empty() ? hub_.sinks_.erase(it) : std::next(it);
  }
}

void ChangeHub::Subscribe(int64_t tid, const std::shared_ptr<ChangeSink>& sink,
                          const std::function<void()>& snapshot) {
  std::lock_guard lock(mu_);
  sinks_[tid].push_back(sink);
  count_.fetch_add(1, std::memory_order_relaxed);
  try {
    snapshot();
  } catch (...) {
    // The lock has been held since push_back, so the last entry is still this sink.
    sinks_[tid].pop_back();
    count_.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
}

void ChangeHub::Unsubscribe(int64_t tid, const ChangeSink* sink) {
  std::lock_guard lock(mu_);
  auto it = sinks_.find(tid);
  if (it == sinks_.end()) return;
  auto& v = it->second;
  // Expired entries match too, so unsubscribing one sink also sweeps out dead ones.
  auto pos = std::find_if(v.begin(), v.end(), [&](const std::weak_ptr<ChangeSink>& w) {
    auto s = w.lock();
    return !s || s.get() == sink;
  });
  while (pos != v.end()) {
    v.erase(pos);
    count_.fetch_sub(1, std::memory_order_relaxed);
    pos = std::find_if(v.begin(), v.end(), [&](const std::weak_ptr<ChangeSink>& w) {
      auto s = w.lock();
      return !s || s.get() == sink;
    });
  }
  if (v.empty()) sinks_.erase(it);
}

void ChangeHub::Exclusive(const std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  // The mutex is not recursive, so fn must not call back into the hub.
  fn();
}

}  // namespace plexora::docserver
