#include "docserver/feed.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/json.h"
#include "docserver/query/changes_terms.h"
#include "docserver/query/doc_writes.h"
#include "docserver/query/terms.h"
#include "docserver/storage/storage.h"

namespace plexora::docserver {

using reql::ErrorType;
using T = reql::TermType;

// Rows sort by key and then by pk, which settles equal index values. The pk alone identifies a row
// when a change has to find it, so a document has at most one entry in rows_.
struct Feed::Entry {
  std::string key;  // the index value's EncodeKey form
  std::string pk;   // the primary key's
  Datum doc;
};

namespace {

bool CountsRows(T t) { return t == T::kLimit || t == T::kSkip; }

[[noreturn]] void FailAt(const Term* term, std::string message,
                         ErrorType type = ErrorType::kQueryLogic) {
  throw QueryError{reql::ResponseType::kRuntimeError, type, std::move(message), term};
}

// Gives "MINVAL" or "MAXVAL" for those two marker objects and an empty view for any other value.
// The view may point into `d`, so it must not outlive it.
std::string_view Unbounded(const Datum& d) {
  if (!d.is_object()) return {};
  auto it = d.get_object().find("$reql_type$");
  if (it == d.get_object().end() || !it->value().is_string()) return {};
  std::string_view t = it->value().get_string();
  return t == "MINVAL" || t == "MAXVAL" ? t : std::string_view();
}

// A missing optarg takes the fallback. BETWEEN passes true for the left and false for the right,
// so its default range holds the low key and not the high one.
bool BoundClosed(EvalContext& ctx, const Term& t, std::string_view name, bool fallback) {
  const Term* o = t.Optarg(name);
  if (!o) return fallback;
  Datum d = ToDatum(ctx, Eval(ctx, *o, nullptr));
  const auto& text = AsString(d);
  if (text != "open" && text != "closed") {
    FailAt(o, "Expected `open` or `closed` for optarg `" + std::string(name) + "` (got `" +
                  std::string(text) + "`).");
  }
  return text == "closed";
}

// The index an optarg names: null for the table's primary key.
const IndexInfo* NamedIndex(const TableInfo& table, const std::string& name) {
  // Null is a real answer here: InRange then compares primary keys and ReadLimitRows asks storage
  // for index 0. The other pointers come from the table's info, which the feed holds in table_
  // beside index_.
  if (name == table.primary_key) return nullptr;
  const IndexInfo* info = table.FindIndex(name);
  if (!info) {
    Fail(ErrorType::kOpFailed,
         "Index `" + name + "` was not found on table `" + table.FullName() + "`.");
  }
  return info;
}

// An absent option is false. There is no truthiness: a number such as 1 is refused.
bool OptBool(EvalContext& ctx, const Term& t, std::string_view name) {
  const Term* o = t.Optarg(name);
  if (!o) return false;
  Datum d = ToDatum(ctx, Eval(ctx, *o, nullptr));
  if (!d.is_bool()) {
    FailAt(o, "Expected type BOOL but found " + std::string(TypeName(d)) + ".");
  }
  return d.get_bool();
}

Datum StateRow(std::string_view state, bool types) {
  boost::json::object o;
  o["state"] = state;
  if (types) o["type"] = "state";
  return o;
}

}  // namespace

// The CHANGES under a query's root, past the terms that follow it (listed
// in `after`, outermost first, when given); null when there is none.
const Term* FeedTerm(const Term& root, std::vector<const Term*>* after = nullptr) {
  const Term* t = &root;
  while (FollowsChanges(t->type) && !t->args.empty()) {
    if (after) after->push_back(t);
    t = t->args[0].get();
  }
  return t->type == T::kChanges ? t : nullptr;
}

// The `depth` per-document terms of `chain` as a program applied to one
// value: the chain again, with what it starts from replaced by an array of
// one value that the placeholder holds.
Feed::Chain::Chain(const Term& chain, size_t depth) {
  boost::json::value json = TermToJson(chain);
  // A serialised term is an array with its arguments at position 1, so each step goes to the first
  // argument. For a filter over a pluck over X with depth 2, the walk passes the filter, then the
  // pluck, and ends on X, which is replaced.
  boost::json::value* node = &json;
  for (size_t i = 0; i < depth; ++i) node = &node->as_array()[1].as_array()[0];
  *node = boost::json::array{2, boost::json::array{nullptr}};
  program = CompileProgram(json, nullptr);
  const Term* t = program->root.get();
  // The same number of steps in the compiled tree ends at the one-element array. Its first
  // argument is the placeholder, which stays valid as long as the chain holds the program.
  for (size_t i = 0; i < depth; ++i) t = t->args[0].get();
  // The program is this chain's own and evaluated by one thread at a time.
  placeholder = const_cast<Term*>(t->args[0].get());
}

Rows Feed::Chain::ApplyAll(EvalContext& ctx, const Datum& value) const {
  placeholder->datum = value;
  auto keep = ctx.program;
  ctx.program = program;
  struct Restore {
    EvalContext& ctx;
    std::shared_ptr<const Program> keep;
    Term* placeholder;
    ~Restore() {
      ctx.program = std::move(keep);
      placeholder->datum = nullptr;
    }
  } restore{ctx, std::move(keep), placeholder};
  Val v = Eval(ctx, *program->root, nullptr);
  return v.is_sequence() ? ToRows(ctx, v) : Rows();
}

Datum Feed::Chain::Apply(EvalContext& ctx, const Datum& value) const {
  try {
    Rows out = ApplyAll(ctx, value);
    if (!out.empty()) return std::move(out.front());
  } catch (const QueryError&) {
    // A value the chain fails on is not in the feed, as a document a
    // filter fails on is not in a stream.
  }
  return nullptr;
}

bool IsFeedQuery(const Program& program) { return program.root && FeedTerm(*program.root); }

std::shared_ptr<Feed> Feed::Start(EvalContext& ctx, ChangeHub& hub) {
  std::vector<const Term*> after;
  const Term& changes = *FeedTerm(*ctx.program->root, &after);
  std::shared_ptr<Feed> feed(new Feed());
  feed->ReadStages(ctx, after);
  feed->hub_ = &hub;
  feed->program_ = ctx.program;
  feed->now_ = ctx.now;
  feed->array_limit_ = ctx.array_limit;
  std::vector<const Term*> steps;
  const Term* base = feed->ReadTable(ctx, changes, &steps);
  feed->ReadWatched(ctx, base, steps);
  feed->ReadOptions(ctx, changes);
  feed->ReadChain(ctx, changes, steps);
  feed->SubscribeWithInitial(ctx, hub, changes);
  feed->QueueReadyState();
  return feed;
}

void Feed::ReadStages(EvalContext& ctx, const std::vector<const Term*>& after) {
  for (size_t i = after.size(); i-- > 0;) {
    const Term* t = after[i];
    Stage st;
    if (CountsRows(t->type)) {
      int64_t n = AsInteger(ToDatum(ctx, Eval(ctx, *t->args[1], nullptr)));
      const char* name = t->type == T::kLimit ? "LIMIT" : "SKIP";
      if (n < 0) {
        FailAt(nullptr, std::string(name) + " takes a non-negative argument (got " +
                            std::to_string(n) + ")");
      }
      st.kind = t->type == T::kLimit ? Stage::Kind::kLimit : Stage::Kind::kSkip;
      st.n = static_cast<size_t>(n);
      // A limit of nothing ends the feed before it starts.
      if (st.kind == Stage::Kind::kLimit && st.n == 0) ending_ = true;
    } else {
      size_t depth = 1;
      while (i > 0 && !CountsRows(after[i - 1]->type)) {
        --i;
        ++depth;
      }
      st.chain.emplace(*after[i], depth);
    }
    stages_.push_back(std::move(st));
  }
}

const Term* Feed::ReadTable(EvalContext& ctx, const Term& changes, std::vector<const Term*>* out) {
  std::vector<const Term*>& steps = *out;
  const Term* base = changes.args[0].get();
  while (IsPerDocument(base->type)) {
    steps.push_back(base);
    base = base->args[0].get();
  }
  CheckDeterministicChain(changes);
  const Term* table_term = nullptr;
  switch (base->type) {
    case T::kTable:
      kind_ = Kind::kRange;
      break;
    case T::kGet:
    case T::kGetAll:
    case T::kBetween:
      kind_ = base->type == T::kGet ? Kind::kPoint : Kind::kRange;
      table_term = base->args[0].get();
      break;
    case T::kOrderBy:
      // An ordered table is the table as far as its changes go.
      if (base->args.size() == 1 && base->Optarg("index")) {
        kind_ = Kind::kRange;
        table_term = base->args[0].get();
        break;
      }
      FailAt(base, "Cannot call `changes` on an eager stream.");
    case T::kLimit: {
      const Term* ordered = base->args[0].get();
      if (ordered->type == T::kOrderBy &&
          (!ordered->Optarg("index") || ordered->args.size() != 1)) {
        FailAt(ordered, "Cannot call `changes` on an eager stream.");
      }
      if (ordered->type != T::kOrderBy) {
        FailAt(nullptr, "Cannot get changes on the first elements of an unordered stream.");
      }
      if (!steps.empty()) FailAt(base, "Cannot call `changes` on an eager stream.");
      kind_ = Kind::kLimit;
      table_term = ordered->args[0].get();
      break;
    }
    case T::kChanges:
      FailAt(base, "Cannot call `changes` on an eager stream.");
    default:
      break;
  }
  if (base->type == T::kTable) {
    table_ = ToTable(Eval(ctx, *base, nullptr));
  } else if (table_term) {
    Val tv = Eval(ctx, *table_term, nullptr);
    if (tv.kind() != Val::Kind::kTable) FailAt(base, "Cannot call `changes` on an eager stream.");
    table_ = tv.table();
  } else {
    // Anything else is refused the way the real thing refuses it: by what
    // it evaluates to.
    Val v = Eval(ctx, *base, nullptr);
    if (v.kind() == Val::Kind::kSingleSelection || (v.is_datum() && v.datum().is_object())) {
      FailLogic("Cannot convert OBJECT to SEQUENCE");
    }
    FailAt(base, "Cannot call `changes` on an eager stream.");
  }
  return base;
}

void Feed::ReadWatched(EvalContext& ctx, const Term* base, const std::vector<const Term*>& steps) {
  const TableInfo& table = *table_;
  if (base->type == T::kGet) {
    if (!steps.empty()) FailLogic("Cannot convert OBJECT to SEQUENCE");
    Datum key = ToDatum(ctx, Eval(ctx, *base->args[1], nullptr));
    if (key.is_null()) Fail(ErrorType::kNonExistence, "Keys cannot be NULL.");
    point_key_ = EncodeKey(key);
  } else if (base->type == T::kGetAll) {
    std::string name = table.primary_key;
    if (const Term* i = base->Optarg("index"))
      name = AsString(ToDatum(ctx, Eval(ctx, *i, nullptr)));
    index_ = NamedIndex(table, name);
    keys_.emplace();
    for (size_t i = 1; i < base->args.size(); ++i) {
      Datum key = ToDatum(ctx, Eval(ctx, *base->args[i], nullptr));
      if (key.is_null()) Fail(ErrorType::kNonExistence, "Keys cannot be NULL.");
      keys_->push_back(EncodeKey(key));
    }
  } else if (base->type == T::kBetween) {
    Datum low = ToDatum(ctx, Eval(ctx, *base->args[1], nullptr));
    Datum high = ToDatum(ctx, Eval(ctx, *base->args[2], nullptr));
    if (low.is_null() || high.is_null()) {
      FailAt(base,
             "Cannot use `null` in BETWEEN, use `r.minval` or `r.maxval` to denote unboundedness.");
    }
    low_closed_ = BoundClosed(ctx, *base, "left_bound", true);
    high_closed_ = BoundClosed(ctx, *base, "right_bound", false);
    std::string name = table.primary_key;
    if (const Term* i = base->Optarg("index"))
      name = AsString(ToDatum(ctx, Eval(ctx, *i, nullptr)));
    index_ = NamedIndex(table, name);
    if (Unbounded(low) == "MAXVAL" || Unbounded(high) == "MINVAL") empty_range_ = true;
    if (Unbounded(low).empty()) low_ = EncodeKey(low);
    if (Unbounded(high).empty()) high_ = EncodeKey(high);
  } else if (kind_ == Kind::kLimit) {
    const Term* ordered = base->args[0].get();
    Val iv = Eval(ctx, *ordered->Optarg("index"), nullptr);
    std::string name;
    if (iv.kind() == Val::Kind::kOrdering) {
      descending_ = iv.descending();
      name = AsString(ToDatum(ctx, iv.inner()));
    } else {
      name = AsString(ToDatum(ctx, iv));
    }
    index_ = NamedIndex(table, name);
    int64_t n = AsInteger(ToDatum(ctx, Eval(ctx, *base->args[1], nullptr)));
    if (n < 0) FailAt(base, "LIMIT takes a non-negative argument (got " + std::to_string(n) + ")");
    limit_ = static_cast<size_t>(n);
  } else if (base->type == T::kOrderBy) {
    // The order is irrelevant to the changes, but its index must exist.
    Val iv = Eval(ctx, *base->Optarg("index"), nullptr);
    Datum name = ToDatum(ctx, iv.kind() == Val::Kind::kOrdering ? iv.inner() : iv);
    NamedIndex(table, std::string(AsString(name)));
  }
}

void Feed::ReadOptions(EvalContext& ctx, const Term& changes) {
  include_initial_ = OptBool(ctx, changes, "include_initial");
  include_states_ = OptBool(ctx, changes, "include_states");
  include_types_ = OptBool(ctx, changes, "include_types");
  include_offsets_ = OptBool(ctx, changes, "include_offsets");
  if (const Term* sq = changes.Optarg("squash")) {
    Datum d = ToDatum(ctx, Eval(ctx, *sq, nullptr));
    if (d.is_bool()) {
      squash_ = d.get_bool();
    } else if (d.is_number()) {
      double secs = Num(d);
      if (secs < 0) FailAt(sq, "Expected BOOL or a positive NUMBER but found a negative NUMBER.");
      squash_ = true;
      squash_seconds_ = secs;
    } else {
      FailAt(sq, "Expected BOOL or NUMBER but found " + std::string(TypeName(d)) + ".");
    }
  }
  // Its own option, else the query's.
  const Term* q = changes.Optarg("changefeed_queue_size");
  if (!q) q = ctx.program->GlobalOptarg("changefeed_queue_size");
  if (q) {
    int64_t n = AsInteger(ToDatum(ctx, Eval(ctx, *q, nullptr)));
    if (n < 1) {
      FailAt(nullptr,
             "Illegal changefeed queue size `" + std::to_string(n) + "`.  (Must be >= 1.)");
    }
    queue_size_ = static_cast<size_t>(n);
  }
  if (include_offsets_ && kind_ != Kind::kLimit) {
    FailAt(nullptr, kind_ == Kind::kPoint ? "Cannot include offsets for point subs."
                                          : "Cannot include offsets for range subs.");
  }
}

void Feed::ReadChain(EvalContext& ctx, const Term& changes, const std::vector<const Term*>& steps) {
  for (const Term* step : steps) {
    for (size_t i = 1; i < step->args.size(); ++i) {
      Val v = Eval(ctx, *step->args[i], nullptr);
      if (step->type == T::kMap && v.kind() != Val::Kind::kFunc) {
        try {
          FailKind("FUNCTION", v);
        } catch (QueryError& e) {
          e.term = step->args[i].get();
          throw;
        }
      }
    }
  }
  if (!steps.empty()) chain_ = Chain(*changes.args[0], steps.size());
}

void Feed::SubscribeWithInitial(EvalContext& ctx, ChangeHub& hub, const Term& changes) {
  bool read = include_initial_ || kind_ == Kind::kLimit;
  hub.Subscribe(table_->tid, shared_from_this(), [&] {
    if (read) ctx.storage->BeginSnapshot();
  });
  try {
    if (include_states_ && include_initial_) {
      out_.push_back(StateRow("initializing", include_types_));
    }
    if (kind_ == Kind::kLimit) {
      ReadLimitRows(ctx, 0);
      if (include_initial_) {
        for (size_t i = 0; i < rows_.size() && i < limit_; ++i) {
          boost::json::object o;
          if (include_offsets_) o["new_offset"] = static_cast<int64_t>(i);
          o["new_val"] = rows_[i].doc;
          if (include_types_) o["type"] = "initial";
          out_.push_back(std::move(o));
        }
      }
    } else if (include_initial_) {
      Val v = Eval(ctx, *changes.args[0], nullptr);
      Rows rows;
      if (kind_ == Kind::kPoint) {
        rows.push_back(ToDatum(ctx, v));
      } else {
        rows = ToRows(ctx, v);
      }
      for (auto& row : rows) {
        boost::json::object o;
        o["new_val"] = std::move(row);
        if (include_types_) o["type"] = "initial";
        out_.push_back(std::move(o));
      }
    }
    if (read) ctx.storage->EndSnapshot();
  } catch (...) {
    if (read) ctx.storage->EndSnapshot();
    Close();
    throw;
  }
}

void Feed::QueueReadyState() {
  if (include_states_) {
    // A table's initial values end with a response of their own.
    if ((kind_ == Kind::kLimit && !include_initial_) ||
        (kind_ == Kind::kRange && include_initial_)) {
      ready_pending_ = true;
    } else {
      out_.push_back(StateRow("ready", include_types_));
    }
  }
}

Feed::~Feed() = default;

// The first call alone empties the queue and unsubscribes; later calls return at closed_.
// Unsubscribe runs after mu_ is released because ProcessLimit takes mu_ inside the hub's
// Exclusive, and taking the two in the opposite order could deadlock.
void Feed::Close() {
  finished_ = true;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queued_ = 0;
    wake_ = nullptr;
  }
  if (hub_ && table_) hub_->Unsubscribe(table_->tid, this);
}

void Feed::Publish(const TableChanges& changes) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || error_ || changes->empty()) return;
    // Starts the squash window, which is measured from the oldest arrival and not extended by
    // later ones.
    if (queued_ == 0) first_queued_ = Clock::now();
    queue_.push_back(changes);
    queued_ += changes->size();
    // A client that does not keep up loses the oldest changes, and is told.
    while (queued_ > queue_size_) {
      // Batches are shared and const, so a partly dropped one stays whole and queue_front_ marks
      // where it now starts. With a queue size of 5, four changes waiting and three more arriving,
      // queued_ is 7: two are dropped, queue_front_ becomes 2, queued_ 5 and skipped_ rises by 2.
      size_t in_front = queue_.front()->size() - queue_front_;
      size_t drop = std::min(in_front, queued_ - queue_size_);
      queue_front_ += drop;
      queued_ -= drop;
      skipped_ += drop;
      if (queue_front_ == queue_.front()->size()) {
        queue_.pop_front();
        queue_front_ = 0;
      }
    }
    // Taken out under the lock and called after it, so that the callback may itself use the feed.
    // Clearing the member makes it fire at most once for each Due.
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  if (wake) wake();
}

// The first error stays and stops further publishing. Changes queued before it are kept, and
// NextBatch sends their rows ahead of the error.
void Feed::Abort(const QueryError& error) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || error_) return;
    error_ = error;
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  if (wake) wake();
}

std::optional<Feed::Clock::time_point> Feed::Due(std::function<void()> wake) {
  auto now = Clock::now();
  if (!started_ || !out_.empty() || !staged_.empty() || ready_pending_ || ending_) return now;
  std::lock_guard lock(mu_);
  if (error_ || skipped_ > 0) return now;
  if (queued_ > 0) {
    if (squash_seconds_ > 0) {
      auto due = first_queued_ + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(squash_seconds_));
      if (due > now) {
        wake_ = std::move(wake);
        return due;
      }
    }
    return now;
  }
  wake_ = std::move(wake);
  return std::nullopt;
}

std::string Feed::Notes(bool last) const {
  std::string n = "[";
  n += kind_ == Kind::kRange ? "1" : kind_ == Kind::kPoint ? "2" : "3";
  if (include_states_ && !last) n += ",5";
  return n + "]";
}

std::optional<std::string> Feed::NextBatch(Storage& storage,
                                           std::shared_ptr<const Catalog> catalog) {
  bool first = !started_;
  started_ = true;
  if (!first && ready_pending_) {
    ready_pending_ = false;
    out_.push_back(StateRow("ready", include_types_));
  }
  std::vector<DocChange> changes;
  size_t skipped = 0;
  std::optional<QueryError> error;
  if (!first) {
    std::lock_guard lock(mu_);
    for (auto& c : queue_) {
      for (size_t i = queue_front_; i < c->size(); ++i) changes.push_back((*c)[i]);
      queue_front_ = 0;
    }
    queue_.clear();
    queued_ = 0;
    skipped = skipped_;
    skipped_ = 0;
    error = error_;
  }
  if (skipped) {
    boost::json::object o;
    o["error"] =
        "Changefeed cache over array size limit, skipped " + std::to_string(skipped) + " elements.";
    out_.push_back(std::move(o));
  }
  EvalContext ctx;
  ctx.storage = &storage;
  ctx.catalog = std::move(catalog);
  ctx.program = program_;
  ctx.now = now_;
  ctx.array_limit = array_limit_;
  if (!changes.empty()) Process(ctx, changes);
  try {
    for (auto& row : out_) {
      if (ending_) break;  // what a finished limit would not let through
      RunStages(ctx, std::move(row), 0);
    }
  } catch (QueryError& e) {
    // The feed ends with the error, in place of the rows it stopped.
    staged_.clear();
    error = std::move(e);
  }
  out_.clear();
  if (staged_.empty() && error) {
    finished_ = true;
    Close();
    std::string out = "{\"t\":" + std::to_string(static_cast<int>(error->type)) +
                      ",\"e\":" + std::to_string(static_cast<int>(error->error)) + ",\"r\":[";
    json::SerializeTo(out, Datum(error->message));
    return out + "],\"b\":[]}";
  }
  if (staged_.empty() && !first && !ending_) return std::nullopt;
  // A batch of at most about a megabyte, as a stream's.
  constexpr size_t kBatchBytes = 1 << 20;
  std::string rows = "[";
  size_t count = 0;
  while (!staged_.empty() && (count == 0 || rows.size() < kBatchBytes)) {
    if (count++) rows += ',';
    AppendJson(rows, staged_.front());
    staged_.pop_front();
  }
  rows += ']';
  if (ending_ && staged_.empty()) {
    // A feed under a LIMIT ends with its last row.
    Close();
    return "{\"t\":2,\"r\":" + rows + ",\"n\":" + Notes(/*last=*/true) + "}";
  }
  return "{\"t\":3,\"r\":" + rows + ",\"n\":" + Notes() + "}";
}

void Feed::RunStages(EvalContext& ctx, Datum row, size_t from) {
  for (size_t i = from; i < stages_.size(); ++i) {
    Stage& st = stages_[i];
    switch (st.kind) {
      case Stage::Kind::kLimit:
        if (st.seen >= st.n) return;
        if (++st.seen == st.n) ending_ = true;
        continue;
      case Stage::Kind::kSkip:
        if (st.seen < st.n) {
          ++st.seen;
          return;
        }
        continue;
      case Stage::Kind::kRows:
        for (auto& r : st.chain->ApplyAll(ctx, row)) RunStages(ctx, std::move(r), i + 1);
        return;
    }
  }
  staged_.push_back(std::move(row));
}

// Gives an empty string for null or for a document without the key. Callers therefore pass the new
// value when the old one is null.
std::string Feed::PrimaryKeyOf(const Datum& doc) const {
  if (!doc.is_object()) return {};
  auto it = doc.get_object().find(table_->primary_key);
  return it == doc.get_object().end() ? std::string() : EncodeKey(it->value());
}

// A document may have several index keys: one that matches is enough, and having none puts it
// outside. The comparisons work on encoded bytes, so they rely on EncodeKey preserving the order
// of values.
bool Feed::InRange(EvalContext& ctx, const Datum& doc) const {
  if (doc.is_null() || empty_range_) return false;
  std::vector<std::string> keys;
  if (index_) {
    keys = IndexKeys(ctx, *index_, doc);
  } else {
    keys.push_back(PrimaryKeyOf(doc));
  }
  for (const auto& k : keys) {
    if (keys_) {
      if (std::find(keys_->begin(), keys_->end(), k) != keys_->end()) return true;
      continue;
    }
    if (low_ && (k < *low_ || (k == *low_ && !low_closed_))) continue;
    if (high_ && (k > *high_ || (k == *high_ && !high_closed_))) continue;
    return true;
  }
  return false;
}

Datum Feed::Transform(EvalContext& ctx, const Datum& doc) const {
  if (!chain_ || doc.is_null()) return doc;
  return chain_->Apply(ctx, doc);
}

// Equal sides produce nothing, which covers a document outside the range on both sides and an
// update that touched only fields the chain removes. The type is worked out before the values are
// moved away.
void Feed::EmitChange(Datum old_val, Datum new_val) {
  if (Equal(old_val, new_val)) return;
  boost::json::object o;
  std::string_view type = old_val.is_null() ? "add" : new_val.is_null() ? "remove" : "change";
  o["new_val"] = std::move(new_val);
  o["old_val"] = std::move(old_val);
  if (include_types_) o["type"] = type;
  out_.push_back(std::move(o));
}

void Feed::Process(EvalContext& ctx, std::vector<DocChange>& changes) {
  if (squash_) {
    // Every document's changes since the last response become one: its
    // first old value and its last new value, in the order first seen.
    std::vector<DocChange> merged;
    std::map<std::string, size_t> at;
    for (auto& c : changes) {
      std::string pk = PrimaryKeyOf(c.old_val.is_null() ? c.new_val : c.old_val);
      auto [it, fresh] = at.emplace(pk, merged.size());
      if (fresh) {
        merged.push_back(std::move(c));
      } else {
        merged[it->second].new_val = std::move(c.new_val);
      }
    }
    changes = std::move(merged);
  }
  if (kind_ == Kind::kLimit) {
    ProcessLimit(ctx, changes);
    return;
  }
  for (auto& c : changes) {
    if (kind_ == Kind::kPoint) {
      if (PrimaryKeyOf(c.old_val.is_null() ? c.new_val : c.old_val) != point_key_) continue;
      EmitChange(std::move(c.old_val), std::move(c.new_val));
      continue;
    }
    if (keys_) {
      // A key asked for twice watches twice: a change comes once for each
      // time its document's keys were asked for, as a change for as many
      // as before and after have in common, and as a leaving or an
      // arrival for the rest.
      auto times = [&](const Datum& doc) {
        if (doc.is_null()) return size_t{0};
        std::vector<std::string> keys;
        if (index_) {
          keys = IndexKeys(ctx, *index_, doc);
        } else {
          keys.push_back(PrimaryKeyOf(doc));
        }
        return static_cast<size_t>(std::count_if(keys_->begin(), keys_->end(), [&](const auto& k) {
          return std::find(keys.begin(), keys.end(), k) != keys.end();
        }));
      };
      size_t before = times(c.old_val), after = times(c.new_val);
      Datum o = before ? Transform(ctx, c.old_val) : Datum();
      Datum n = after ? Transform(ctx, c.new_val) : Datum();
      for (size_t i = 0; i < std::max(before, after); ++i) {
        EmitChange(i < before ? o : Datum(), i < after ? n : Datum());
      }
      continue;
    }
    Datum o = InRange(ctx, c.old_val) ? Transform(ctx, c.old_val) : Datum();
    Datum n = InRange(ctx, c.new_val) ? Transform(ctx, c.new_val) : Datum();
    EmitChange(std::move(o), std::move(n));
  }
}

namespace {

// How many rows past the limit an ordered limit keeps, so that most rows
// leaving the top are replaced without reading the table again.
size_t LimitMargin(size_t limit) { return std::max<size_t>(16, limit); }

}  // namespace

// Keeps rows_ sorted, with key and pk both reversed when descending. While rows_complete_ is
// false, rows_ is only the known beginning of the index.
void Feed::LimitInsert(EvalContext& ctx, const Datum& doc, bool cap) {
  Entry e;
  e.pk = PrimaryKeyOf(doc);
  if (index_) {
    auto keys = IndexKeys(ctx, *index_, doc);
    if (keys.empty()) return;  // not in the index
    e.key = keys.front();
  } else {
    e.key = e.pk;
  }
  e.doc = doc;
  auto before = [this](const Entry& a, const Entry& b) {
    if (a.key != b.key) return descending_ ? a.key > b.key : a.key < b.key;
    return descending_ ? a.pk > b.pk : a.pk < b.pk;
  };
  // Past the last row kept, a row may have others before it that are not
  // kept: it is not known where it goes.
  if (!rows_complete_ && !rows_.empty() && before(rows_.back(), e)) return;
  rows_.insert(std::upper_bound(rows_.begin(), rows_.end(), e, before), std::move(e));
  // For a limit of 5 the margin is 16, so 21 rows stay and the 22nd goes. From then on the table
  // has rows that rows_ lacks, which the flag must say.
  if (cap && rows_.size() > limit_ + LimitMargin(limit_)) {
    rows_.pop_back();
    rows_complete_ = false;
  }
}

// Must run inside a snapshot, as both callers arrange. For a limit of 5 and 3 extra it asks for 24
// entries; getting fewer proves the index has no more. That is judged before duplicates are
// removed, since a full read would otherwise look short.
void Feed::ReadLimitRows(EvalContext& ctx, size_t extra) {
  size_t want = limit_ + LimitMargin(limit_) + extra;
  auto keyed = ctx.storage->OrderedFirst(table_->tid, index_ ? index_->iid : 0, descending_, want);
  rows_.clear();
  rows_complete_ = keyed.size() < want;
  std::set<std::string> seen;
  for (auto& [key, doc] : keyed) {
    std::string pk = PrimaryKeyOf(doc);
    if (!seen.insert(pk).second) continue;  // a multi index lists a row once per value
    rows_.push_back(Entry{key, pk, std::move(doc)});
  }
}

// Handles one change at a time, comparing the top rows before and after it, so changes that stay
// within the margin send nothing.
void Feed::ProcessLimit(EvalContext& ctx, std::vector<DocChange>& changes) {
  using Top = std::vector<std::pair<std::string, Datum>>;
  auto top = [this] {
    Top t;
    for (size_t i = 0; i < rows_.size() && i < limit_; ++i)
      t.emplace_back(rows_[i].pk, rows_[i].doc);
    return t;
  };
  // Rows match by key and content, so one that only shifts position is not reported. Departures
  // and arrivals are paired in order: if b leaves the top a, b, c and d follows, the result is one
  // "change" with b at old offset 1 and d at new offset 2.
  auto emit = [this](const Top& before, const Top& after) {
    auto in = [](const Top& v, const std::string& pk, const Datum& doc) {
      for (const auto& [p, d] : v) {
        if (p == pk && Equal(d, doc)) return true;
      }
      return false;
    };
    std::vector<size_t> gone, came;
    for (size_t i = 0; i < before.size(); ++i) {
      if (!in(after, before[i].first, before[i].second)) gone.push_back(i);
    }
    for (size_t i = 0; i < after.size(); ++i) {
      if (!in(before, after[i].first, after[i].second)) came.push_back(i);
    }
    for (size_t k = 0; k < std::max(gone.size(), came.size()); ++k) {
      boost::json::object o;
      Datum ov, nv, oo, no;
      if (k < gone.size()) {
        ov = before[gone[k]].second;
        oo = static_cast<int64_t>(gone[k]);
      }
      if (k < came.size()) {
        nv = after[came[k]].second;
        no = static_cast<int64_t>(came[k]);
      }
      std::string_view type = ov.is_null() ? "add" : nv.is_null() ? "remove" : "change";
      if (include_offsets_) o["new_offset"] = no;
      o["new_val"] = std::move(nv);
      if (include_offsets_) o["old_offset"] = oo;
      o["old_val"] = std::move(ov);
      if (include_types_) o["type"] = type;
      out_.push_back(std::move(o));
    }
  };
  // Only takes the document's row out. The caller then inserts the new value, or the old one when
  // undoing.
  auto apply = [&](const DocChange& c) {
    std::string pk = PrimaryKeyOf(c.old_val.is_null() ? c.new_val : c.old_val);
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Entry& e) { return e.pk == pk; });
    if (it != rows_.end()) rows_.erase(it);
  };
  // A deque, because a reread below appends the changes it takes from the queue, and the loop must
  // then work through those as well.
  std::deque<DocChange> pending(std::make_move_iterator(changes.begin()),
                                std::make_move_iterator(changes.end()));
  while (!pending.empty()) {
    DocChange c = std::move(pending.front());
    pending.pop_front();
    auto before = top();
    apply(c);
    if (!c.new_val.is_null()) LimitInsert(ctx, c.new_val);
    if (rows_.size() < limit_ && !rows_complete_) {
      // The top ran short of known rows. Read it again as of now, with
      // every change not yet handled taken from the queue, and undo those
      // changes, latest first: what is left is the top as of this change.
      // A row of that top that none of them touched is among the first
      // (kept + their number) rows now.
      hub_->Exclusive([&] {
        ctx.storage->BeginSnapshot();
        std::lock_guard lock(mu_);
        for (auto& q : queue_) {
          for (size_t i = queue_front_; i < q->size(); ++i) pending.push_back((*q)[i]);
          queue_front_ = 0;
        }
        queue_.clear();
        queued_ = 0;
      });
      try {
        ReadLimitRows(ctx, pending.size());
      } catch (...) {
        ctx.storage->EndSnapshot();
        throw;
      }
      ctx.storage->EndSnapshot();
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        apply(*it);
        // Uncapped, since rows put back here could push out others that are needed once the
        // remaining changes are undone. The surplus is cut off afterwards.
        if (!it->old_val.is_null()) LimitInsert(ctx, it->old_val, /*cap=*/false);
      }
      size_t keep = limit_ + LimitMargin(limit_);
      if (!rows_complete_ && rows_.size() > keep) rows_.resize(keep);
    }
    // Compared with the top taken before the change, so a row brought in by the reread appears in
    // the same step as the departure it makes up for.
    emit(before, top());
  }
}

}  // namespace plexora::docserver
