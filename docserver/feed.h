// Changefeeds: a query ending in `changes` is an endless stream. The feed
// subscribes to its table's commits (see storage/changes.h), keeps what the
// writer hands it in a bounded queue, and turns it into responses when the
// client asks for the next batch: the changes of the documents it watches,
// seen through the query's filter/map/pluck chain, or the moves of an
// ordered limit's top rows.
//
// What a feed can watch: a table, `get`, `get_all`, `between` and
// `order_by(index)` of a table, with `filter`/`map`/`pluck`/`without`/
// `merge`/`has_fields` chained after them, and `order_by(index).limit(n)`.
// After `changes` come terms that take its rows one at a time: those, and
// `get_field`, `with_fields`, `concat_map`, `skip` and `limit` (which ends
// the feed once it has let its rows through).
//
// Thread safety: Publish and Abort come from the writer thread; Close from
// any thread; the rest is called by one thread at a time (the connection's
// loop for Due, a worker for NextBatch, never both at once).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "docserver/query/eval.h"
#include "docserver/storage/changes.h"

namespace plexora::docserver {

class Storage;

class Feed : public ChangeSink, public std::enable_shared_from_this<Feed> {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the feed of `program`'s root, a CHANGES term: checks its options,
  // subscribes and reads the initial values in one snapshot of `ctx`'s
  // storage. Throws QueryError.
  static std::shared_ptr<Feed> Start(EvalContext& ctx, ChangeHub& hub);

  ~Feed() override;

  void Publish(const TableChanges& changes) override;
  void Abort(const QueryError& error) override;

  // When the next response is due: now, a later time (while squashing), or
  // nullopt when nothing is waiting; then `wake` is called once, from any
  // thread, when something arrives.
  std::optional<Clock::time_point> Due(std::function<void()> wake);
  // The next response, made with `storage` and `catalog` for the functions
  // of the chain; nullopt when what was waiting came to nothing (a change
  // the filter drops). The first call gives the START's answer.
  std::optional<std::string> NextBatch(Storage& storage, std::shared_ptr<const Catalog> catalog);
  // After an error response: the feed is over.
  bool finished() const { return finished_; }

  // Unsubscribes; later changes are dropped. Idempotent.
  void Close();

  enum class Kind { kRange, kPoint, kLimit };
  struct Entry;  // a row of an ordered limit (feed.cpp)
  struct Chain {
    Chain(const Term& chain, size_t depth);
    Datum Apply(EvalContext& ctx, const Datum& value) const;  // null: dropped
    // Every row the terms give for `value`; throws what they fail with
    // (the terms after `changes` fail the feed, the ones before drop the
    // value).
    Rows ApplyAll(EvalContext& ctx, const Datum& value) const;
    std::shared_ptr<const Program> program;
    Term* placeholder = nullptr;
  };
  // One step of what follows `changes`: terms over each row, or a count.
  struct Stage {
    enum class Kind { kRows, kSkip, kLimit } kind = Kind::kRows;
    std::optional<Chain> chain;  // kRows
    size_t n = 0;                // kSkip, kLimit
    size_t seen = 0;
  };

 private:
  Feed() = default;
  // Start's steps, in order. Each throws QueryError where the real server
  // refuses the query.

  // The terms after `changes`, innermost first: each run of terms over rows
  // becomes one chain, each limit or skip a count.
  void ReadStages(EvalContext& ctx, const std::vector<const Term*>& after);
  // The chain down to what it watches (its per-document `steps`), the kind
  // of feed and its table; returns the term it watches.
  const Term* ReadTable(EvalContext& ctx, const Term& changes, std::vector<const Term*>* steps);
  // What it watches of the table: a key, keys, a range or an ordered limit.
  void ReadWatched(EvalContext& ctx, const Term* base, const std::vector<const Term*>& steps);
  // The options of `changes`, in the real server's order of checking.
  void ReadOptions(EvalContext& ctx, const Term& changes);
  // The chain's own arguments are checked now, as a stream's would be.
  void ReadChain(EvalContext& ctx, const Term& changes, const std::vector<const Term*>& steps);
  // Subscribes, and reads the initial values (an ordered limit always needs
  // its rows) in a snapshot that ends where the subscription begins.
  void SubscribeWithInitial(EvalContext& ctx, ChangeHub& hub, const Term& changes);
  // The "ready" state: now, or with the second response when a table's
  // initial values end with a response of their own.
  void QueueReadyState();
  bool InRange(EvalContext& ctx, const Datum& doc) const;
  Datum Transform(EvalContext& ctx, const Datum& doc) const;
  std::string PrimaryKeyOf(const Datum& doc) const;
  void Process(EvalContext& ctx, std::vector<DocChange>& changes);
  void ProcessLimit(EvalContext& ctx, std::vector<DocChange>& changes);
  void EmitChange(Datum old_val, Datum new_val);
  // The top rows of an ordered limit as of a snapshot, with a margin and
  // `extra` rows more.
  void ReadLimitRows(EvalContext& ctx, size_t extra);
  // Puts a row in its place; `cap`: drops the last row past the margin.
  void LimitInsert(EvalContext& ctx, const Datum& doc, bool cap = true);
  // The response's notes: the kind of feed, and whether it sends states
  // (not said in the last response).
  std::string Notes(bool last = false) const;

  Kind kind_ = Kind::kRange;
  ChangeHub* hub_ = nullptr;
  std::shared_ptr<const Program> program_;
  std::shared_ptr<const TableInfo> table_;
  double now_ = 0;
  size_t array_limit_ = 100000;

  // Options.
  bool include_initial_ = false;
  bool include_states_ = false;
  bool include_types_ = false;
  bool include_offsets_ = false;
  bool squash_ = false;
  double squash_seconds_ = 0;
  size_t queue_size_ = 100000;

  // What it watches. Range: an index (null for the primary key) and its
  // bounds in EncodeKey form, or a set of keys (get_all); point: one key.
  const IndexInfo* index_ = nullptr;
  std::optional<std::string> low_, high_;
  bool low_closed_ = true, high_closed_ = false;
  bool empty_range_ = false;
  std::optional<std::vector<std::string>> keys_;
  std::string point_key_;
  // The filter/map/pluck chain before `changes`, applied to each side of
  // a change, and the one after it, applied to each row sent.
  std::optional<Chain> chain_;
  std::vector<Stage> stages_;
  bool ending_ = false;  // a limit let its last row through
  // Sends a row through the stages from `from` on, into staged_.
  void RunStages(EvalContext& ctx, Datum row, size_t from);
  // Ordered limit.
  size_t limit_ = 0;
  bool descending_ = false;
  std::vector<Entry> rows_;    // the top rows and a margin, in order
  bool rows_complete_ = true;  // rows_ holds every row of the table's index

  // Filled by the writer.
  std::mutex mu_;
  std::deque<std::shared_ptr<const std::vector<DocChange>>> queue_;
  size_t queue_front_ = 0;  // changes of queue_.front() already dropped
  size_t queued_ = 0;       // changes waiting
  size_t skipped_ = 0;      // changes dropped since the last response
  Clock::time_point first_queued_;
  std::optional<QueryError> error_;
  std::function<void()> wake_;
  bool closed_ = false;

  // The connection's side.
  std::deque<Datum> out_;     // rows made and not yet through the stages
  std::deque<Datum> staged_;  // rows through them, not yet sent
  bool started_ = false;
  bool ready_pending_ = false;  // the "ready" state is sent with the second response
  // Set by Close, which may run on another thread than the batches.
  std::atomic<bool> finished_{false};
};

// Whether the root of a query is a changefeed.
bool IsFeedQuery(const Program& program);

}  // namespace plexora::docserver
