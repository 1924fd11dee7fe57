// The evaluator: what a term evaluates to (Val), the variables in scope
// (Env), the state of one running query (EvalContext) and the view a term's
// evaluation function gets of its own arguments (Scope).
//
// Streams are materialised: a table read yields its rows as a vector, and a
// cursor hands them out in batches. FILTER straight over a table or an
// index lookup is the exception: it reads the stored rows one at a time and
// keeps only the matches. Selections remember their table, so the writes
// chained after them know which documents they touch. Grouped data is a Val
// of its own; terms flagged per-group run once for each group.
//
// Thread safety: an EvalContext belongs to one query on one thread at a time;
// the Vals it makes may be handed to another thread with the query.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docserver/query/term.h"
#include "docserver/storage/catalog.h"
#include "docserver/storage/write_work.h"
#include "docserver/value/datum.h"

namespace plexora::docserver {

class Storage;
class Writer;
class Val;
struct Endless;

struct EnvNode;
using Env = std::shared_ptr<const EnvNode>;

// A function value: its FUNC term and the variables it closed over.
struct Func {
  const Term* term = nullptr;
  Env env;
  size_t arity() const { return term->params.size(); }
};

using Rows = std::vector<Datum>;
// Grouped data: each group's key and its value, in key order. Before a
// reduction a value is the array of the group's rows.
using Groups = std::vector<std::pair<Datum, Datum>>;

// What makes a selection a table slice: a range of one index (BETWEEN), an
// order by one index (ORDER_BY with `index`), or both, in either order. A
// later BETWEEN, indexed ORDER_BY or indexed DISTINCT must agree with it.
struct SliceInfo {
  std::string index;
  bool ranged = false;  // the range, when there is one
  Datum low, high;      // r.minval and r.maxval stand for no bound
  bool left_closed = true;
  bool right_closed = false;
  int order = 0;  // 0: none asked for, 1: ascending, -1: descending
  // Each row's key in the index (EncodeKey form), in the rows' order.
  std::vector<std::string> keys;
};

class Val {
 public:
  enum class Kind {
    kDatum,
    kDb,
    kTable,
    kSingleSelection,
    kSelection,
    kStream,
    kFunc,
    kOrdering,
    kGrouped
  };

  Val() = default;
  Val(Datum d) : kind_(Kind::kDatum), datum_(std::move(d)) {}  // NOLINT: implicit by design

  static Val Db(DbInfo db);
  static Val Table(std::shared_ptr<const TableInfo> table);
  // `row` is null when no document has the key.
  static Val SingleSelection(std::shared_ptr<const TableInfo> table, Datum key, Datum row);
  // `as_array`: an array of rows that still knows its table (ORDER_BY
  // without an index); it is answered as one datum, not as a stream.
  static Val Selection(std::shared_ptr<const TableInfo> table, Rows rows, bool as_array = false);
  // A selection of a range of the table, or of the table in an index's
  // order: TYPE_OF's "TABLE_SLICE".
  static Val TableSlice(std::shared_ptr<const TableInfo> table, Rows rows,
                        std::shared_ptr<const SliceInfo> slice);
  static Val Stream(Rows rows);
  // A stream without an end (see endless.h).
  static Val EndlessStream(std::shared_ptr<const Endless> endless);
  static Val Function(Func f);
  static Val Ordering(bool descending, std::shared_ptr<Val> inner);
  // `reduced`: each value is a reduction (GROUPED_DATA), not rows
  // (GROUPED_STREAM).
  static Val Grouped(Groups groups, bool reduced);

  Kind kind() const { return kind_; }
  bool is_datum() const { return kind_ == Kind::kDatum; }
  bool is_sequence() const {
    return kind_ == Kind::kTable || kind_ == Kind::kSelection || kind_ == Kind::kStream ||
           (kind_ == Kind::kDatum && datum_.is_array());
  }

  const Datum& datum() const { return datum_; }  // kDatum; the row of a kSingleSelection
  Datum& datum() { return datum_; }
  const Datum& key() const { return key_; }  // kSingleSelection
  const DbInfo& db() const { return db_; }
  const std::shared_ptr<const TableInfo>& table() const { return table_; }
  const Rows& rows() const { return *rows_; }  // kSelection, kStream
  const Func& func() const { return func_; }
  bool descending() const { return descending_; }
  bool as_array() const { return as_array_; }
  const SliceInfo* slice() const { return slice_.get(); }    // kSelection; null if no slice
  const Endless* endless() const { return endless_.get(); }  // kStream; null if it ends
  const Val& inner() const { return *inner_; }               // kOrdering
  const Groups& groups() const { return *groups_; }          // kGrouped
  bool reduced() const { return descending_; }               // kGrouped

  // The name RethinkDB gives this kind in messages ("TABLE", "SELECTION<STREAM>" …).
  std::string KindName() const;
  // TYPE_OF's answer.
  std::string TypeOfName() const;

 private:
  Kind kind_ = Kind::kDatum;
  Datum datum_;
  Datum key_;
  DbInfo db_;
  std::shared_ptr<const TableInfo> table_;
  std::shared_ptr<const Rows> rows_;
  Func func_;
  bool descending_ = false;
  bool as_array_ = false;
  std::shared_ptr<const SliceInfo> slice_;
  std::shared_ptr<const Endless> endless_;
  std::shared_ptr<Val> inner_;
  std::shared_ptr<const Groups> groups_;
};

struct EnvNode {
  int64_t id;
  Val value;
  Env next;
};
const Val* Lookup(const Env& env, int64_t id);
Env Bind(Env env, int64_t id, Val value);

struct EvalContext {
  Storage* storage = nullptr;              // reads go through this connection
  std::shared_ptr<const Catalog> catalog;  // the databases and tables it sees
  Writer* writer = nullptr;                // nullptr on the writer thread itself
  WriteTxn* txn = nullptr;                 // set on the writer thread
  std::shared_ptr<const Program> program;  // keeps the terms alive
  double now = 0;                          // r.now() for the whole query
  std::string default_db = "test";
  size_t array_limit = 100000;

  // When set, a write at the root of the query is not waited for: its work
  // is left here and the query runner hands it to the writer with a
  // completion of its own.
  bool defer_root_write = false;
  // The error a DEFAULT (or FILTER's default) is handling; r.error() with
  // no message raises it again.
  const QueryError* handled_error = nullptr;
  // Set while a DEFAULT stands in for a null value, not an error: r.error()
  // with no message then has nothing to raise and gives the null back.
  bool defaulting_null = false;
  std::optional<WriteWork> deferred_write;
};

// Evaluates a term in an environment. Throws QueryError.
Val Eval(EvalContext& ctx, const Term& t, const Env& env);

// Calls a function value and returns its result; Call insists on a datum.
Val CallVal(EvalContext& ctx, const Func& f, std::vector<Val> args);
Datum Call(EvalContext& ctx, const Func& f, std::vector<Val> args);

// A function argument where a plain value is accepted too, as a function
// returning it (FILTER, UPDATE, MAP …).
struct Callable {
  std::optional<Func> func;
  Datum constant;
  bool is_func() const { return func.has_value(); }
  Datum operator()(EvalContext& ctx, std::vector<Val> args) const;
};

// Runs a write: on a worker it goes through the writer thread and waits for
// the commit; on the writer thread it runs inside the current transaction.
Datum RunWrite(EvalContext& ctx, WriteWork work);

class Scope {
 public:
  Scope(EvalContext& ctx, const Term& term, const Env& env) : ctx(ctx), term(term), env(env) {}

  EvalContext& ctx;
  const Term& term;
  const Env& env;

  // Set when the first argument is already evaluated (one group's rows, for
  // a term applied to each group of grouped data).
  const Val* first = nullptr;
  // Set when the term runs for one group of grouped data: a reduction that
  // finds no row to reduce there throws EmptyGroup, and the group is left
  // out of the result.
  bool in_group = false;

  size_t argc() const { return term.splices ? Spliced().size() : term.args.size(); }
  Val Arg(size_t i) const;
  Datum ArgDatum(size_t i) const;  // the argument as a datum (a single selection gives its row)
  Callable ArgCallable(size_t i) const;
  Func ArgFunc(size_t i) const;  // must be a function
  const Term* OptargTerm(std::string_view name) const { return term.Optarg(name); }
  std::optional<Datum> OptargDatum(std::string_view name) const;
  std::optional<Val> OptargVal(std::string_view name) const;

 private:
  // The arguments with every ARGS array spliced in, evaluated once.
  const std::vector<Val>& Spliced() const;
  mutable std::optional<std::vector<Val>> spliced_;
};

struct EmptyGroup {};

// Runs the scope's term once per group of `grouped` (its first argument's
// value) and gathers the results as grouped data again.
Val EachGroup(Scope& s, const Val& grouped);

// A write term's result: RunWrite, except that the write at the root of a
// deferring query is left in the context for the runner.
Val SubmitWrite(Scope& s, WriteWork work);

// Conversions with RethinkDB's type errors.
Datum ToDatum(EvalContext& ctx, const Val& v);
Rows ToRows(EvalContext& ctx, const Val& v);  // any sequence
std::shared_ptr<const TableInfo> ToTable(const Val& v);
Func ToFunc(const Val& v);
[[noreturn]] void FailKind(std::string_view expected, const Val& got);
// Grouped data as the drivers receive it: {"$reql_type$":"GROUPED_DATA",
// "data":[[group, value], ...]}.
Datum GroupedDatum(const Val& v);
// A result shaped like the sequence `in`: an array stays an array, a table
// or selection stays a selection when `keep_selection`, and anything else
// becomes a stream.
Val LikeSequence(const Val& in, Rows rows, bool keep_selection);

// Refuses an array longer than the query's `array_limit`.
void CheckArrayLimit(const EvalContext& ctx, size_t size);

// The database a table or table_create refers to without naming one.
DbInfo DefaultDb(EvalContext& ctx);
DbInfo FindDbOrFail(EvalContext& ctx, std::string_view name);
std::shared_ptr<const TableInfo> FindTableOrFail(EvalContext& ctx, const DbInfo& db,
                                                 std::string_view name);

}  // namespace plexora::docserver
