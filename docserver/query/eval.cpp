#include "docserver/query/eval.h"

#include "docserver/query/endless.h"
#include "docserver/query/term_table.h"
#include "docserver/storage/writer.h"

namespace plexora::docserver {

Val Val::Db(DbInfo db) {
  Val v;
  v.kind_ = Kind::kDb;
  v.db_ = std::move(db);
  return v;
}

Val Val::Table(std::shared_ptr<const TableInfo> table) {
  Val v;
  v.kind_ = Kind::kTable;
  v.table_ = std::move(table);
  return v;
}

Val Val::SingleSelection(std::shared_ptr<const TableInfo> table, Datum key, Datum row) {
  Val v;
  v.kind_ = Kind::kSingleSelection;
  v.table_ = std::move(table);
  v.key_ = std::move(key);
  v.datum_ = std::move(row);
  return v;
}

Val Val::Selection(std::shared_ptr<const TableInfo> table, Rows rows, bool as_array) {
  Val v;
  v.kind_ = Kind::kSelection;
  v.as_array_ = as_array;
  v.table_ = std::move(table);
  // Copies of the Val share this one immutable vector, so passing a selection around does not copy
  // its rows.
  v.rows_ = std::make_shared<const Rows>(std::move(rows));
  return v;
}

Val Val::TableSlice(std::shared_ptr<const TableInfo> table, Rows rows,
                    std::shared_ptr<const SliceInfo> slice) {
  Val v = Selection(std::move(table), std::move(rows));
  v.slice_ = std::move(slice);
  return v;
}

Val Val::Stream(Rows rows) {
  Val v;
  v.kind_ = Kind::kStream;
  v.rows_ = std::make_shared<const Rows>(std::move(rows));
  return v;
}

Val Val::EndlessStream(std::shared_ptr<const Endless> endless) {
  Val v = Stream({});
  v.endless_ = std::move(endless);
  return v;
}

Val Val::Function(Func f) {
  Val v;
  v.kind_ = Kind::kFunc;
  v.func_ = std::move(f);
  return v;
}

Val Val::Ordering(bool descending, std::shared_ptr<Val> inner) {
  Val v;
  v.kind_ = Kind::kOrdering;
  v.descending_ = descending;
  v.inner_ = std::move(inner);
  return v;
}

Val Val::Grouped(Groups groups, bool reduced) {
  Val v;
  v.kind_ = Kind::kGrouped;
  // Grouped values have no sort direction, so this field doubles as the flag that reduced() reads
  // back.
  v.descending_ = reduced;
  v.groups_ = std::make_shared<const Groups>(std::move(groups));
  return v;
}

// Needs a grouped Val, since groups() dereferences a pointer that only Val::Grouped sets. A single
// group "a" with value 3 gives "data":[["a",3]].
Datum GroupedDatum(const Val& v) {
  boost::json::array data;
  for (const auto& [k, value] : v.groups()) data.push_back(boost::json::array{k, value});
  boost::json::object o;
  o["$reql_type$"] = "GROUPED_DATA";
  o["data"] = std::move(data);
  return o;
}

std::string Val::KindName() const {
  switch (kind_) {
    case Kind::kDatum:
      return "DATUM";
    case Kind::kDb:
      return "DATABASE";
    case Kind::kTable:
      return "TABLE";
    case Kind::kSingleSelection:
      return "SINGLE_SELECTION";
    case Kind::kSelection:
      // An array of rows is still named a stream of them in messages.
      return slice_ ? "TABLE_SLICE" : "SELECTION<STREAM>";
    case Kind::kStream:
      return "STREAM";
    case Kind::kFunc:
      return "FUNCTION";
    case Kind::kOrdering:
      return "ORDERING";
    case Kind::kGrouped:
      return reduced() ? "GROUPED_DATA" : "GROUPED_STREAM";
  }
  return "DATUM";
}

std::string Val::TypeOfName() const {
  switch (kind_) {
    case Kind::kDatum:
      return std::string(TypeName(datum_));
    case Kind::kDb:
      return "DB";
    case Kind::kSingleSelection:
      return "SELECTION<OBJECT>";
    case Kind::kSelection:
      if (as_array_) return "SELECTION<ARRAY>";
      return KindName();
    default:
      return KindName();
  }
}

// Walks from the newest binding outwards, so an inner variable hides an outer one with the same
// id. The pointer refers into the chain and is valid only while something holds that environment.
const Val* Lookup(const Env& env, int64_t id) {
  for (const EnvNode* n = env.get(); n; n = n->next.get()) {
    if (n->id == id) return &n->value;
  }
  return nullptr;
}

// Adds a node in front of the old chain without changing it, so closures that captured the old
// environment are unaffected.
Env Bind(Env env, int64_t id, Val value) {
  return std::make_shared<const EnvNode>(EnvNode{id, std::move(value), std::move(env)});
}

// A term applied to each group of grouped data gives grouped data again:
// reductions stay reductions, sequences become the group's new rows.
Val EachGroup(Scope& s, const Val& grouped) {
  Groups out;
  bool reduced = true;
  for (const auto& [key, value] : grouped.groups()) {
    // A group's rows are a stream; after a reduction its value is a datum.
    Val group_rows = grouped.reduced()
                         ? Val(value)
                         : Val::Stream(Rows(value.get_array().begin(), value.get_array().end()));
    Scope gs(s.ctx, s.term, s.env);
    gs.first = &group_rows;
    gs.in_group = true;
    Val v;
    try {
      v = s.term.def->eval(gs);
    } catch (const EmptyGroup&) {
      continue;  // a reduction of nothing: the group is gone
    }
    if (v.is_datum() && !v.datum().is_array()) {
      out.emplace_back(key, std::move(v.datum()));
      continue;
    }
    if (v.kind() == Val::Kind::kSingleSelection) {
      out.emplace_back(key, v.datum());
      continue;
    }
    // Still rows: a group left with none is gone.
    Rows r = ToRows(s.ctx, v);
    reduced = false;
    if (r.empty()) continue;
    out.emplace_back(key, Datum(boost::json::array(r.begin(), r.end())));
  }
  return Val::Grouped(std::move(out), reduced);
}

Val Eval(EvalContext& ctx, const Term& t, const Env& env) {
  Scope s(ctx, t, env);
  try {
    // The first argument must be evaluated before the term runs, to learn whether it is grouped.
    // Handing it on through s.first keeps it from being evaluated a second time.
    if ((t.def->flags & kPerGroup) && !t.args.empty()) {
      Val first = s.Arg(0);
      if (first.kind() == Val::Kind::kGrouped) return EachGroup(s, first);
      s.first = &first;
      return t.def->eval(s);
    }
    return t.def->eval(s);
  } catch (QueryError& e) {
    // The innermost term that failed is the one the backtrace points at.
    if (!e.term) e.term = &t;
    // Rethrows the same object, so the term set above travels with it and outer Eval frames leave
    // it alone.
    throw;
  }
}

Val CallVal(EvalContext& ctx, const Func& f, std::vector<Val> args) {
  // A function without parameters ignores its arguments.
  if (args.size() != f.arity() && f.arity() != 0) {
    auto plural = [](size_t n) {
      return std::to_string(n) + (n == 1 ? " argument" : " arguments");
    };
    FailLogic("Expected function with " + plural(args.size()) + " but found function with " +
              plural(f.arity()) + ".");
  }
  // Starts from the captured environment, not the caller's, so variables resolve where the
  // function was written.
  Env env = f.env;
  for (size_t i = 0; i < f.arity(); ++i)
    env = Bind(std::move(env), f.term->params[i], std::move(args[i]));
  // The function's second argument is its body; the parameter ids were already read from params.
  return Eval(ctx, *f.term->args[1], env);
}

Datum Call(EvalContext& ctx, const Func& f, std::vector<Val> args) {
  return ToDatum(ctx, CallVal(ctx, f, std::move(args)));
}

Datum Callable::operator()(EvalContext& ctx, std::vector<Val> args) const {
  if (func) return Call(ctx, *func, std::move(args));
  return constant;
}

Datum RunWrite(EvalContext& ctx, WriteWork work) {
  // This test comes first because the writer thread has a transaction but no writer, and would
  // otherwise fail below.
  if (ctx.txn) return work(*ctx.txn);
  if (!ctx.writer) Fail(reql::ErrorType::kInternal, "No writer is available for this query.");
  WriteOutcome outcome = ctx.writer->Run(std::move(work));
  // The writer hands a failure back as a value; throwing it here lets it pass through the calling
  // term's Eval like any other error.
  if (auto* e = std::get_if<QueryError>(&outcome)) throw std::move(*e);
  // Later reads of this query see what it wrote, tables it created included.
  ctx.catalog = ctx.writer->catalog();
  return std::move(std::get<Datum>(outcome));
}

Val SubmitWrite(Scope& s, WriteWork work) {
  // Compares addresses, so only the root term itself is deferred. A nested write must finish at
  // once, because the enclosing term uses its result.
  if (s.ctx.defer_root_write && s.ctx.program && &s.term == s.ctx.program->root.get()) {
    s.ctx.deferred_write = std::move(work);
    // A placeholder: the real result comes from running deferred_write.
    return Datum(nullptr);
  }
  return RunWrite(s.ctx, std::move(work));
}

// Without splices nothing is cached, so asking twice for the same argument evaluates it twice, and
// i must be below term.args.size(). With splices, asking for index 2 of two arguments fails with
// "Expected 3 or more arguments."
Val Scope::Arg(size_t i) const {
  if (i == 0 && first) return *first;
  if (term.splices) {
    const auto& all = Spliced();
    if (i >= all.size()) FailLogic("Expected " + std::to_string(i + 1) + " or more arguments.");
    return all[i];
  }
  return Eval(ctx, *term.args[i], env);
}

const std::vector<Val>& Scope::Spliced() const {
  if (spliced_) return *spliced_;
  std::vector<Val> all;
  for (size_t i = 0; i < term.args.size(); ++i) {
    if (i == 0 && first) {
      all.push_back(*first);
      continue;
    }
    const Term& a = *term.args[i];
    if (a.type != reql::TermType::kArgs) {
      all.push_back(Eval(ctx, a, env));
      continue;
    }
    // The elements become separate arguments: with [1, 2] in the ARGS, a term written with one
    // other argument sees three.
    Datum arr = ToDatum(ctx, Eval(ctx, *a.args[0], env));
    for (const auto& e : AsArray(arr)) all.emplace_back(e);
  }
  // The arguments' number is checked now that it is known.
  if (auto bad = ArityError(*term.def, all.size())) FailLogic(*bad);
  spliced_ = std::move(all);
  return *spliced_;
}

Datum Scope::ArgDatum(size_t i) const { return ToDatum(ctx, Arg(i)); }

Callable Scope::ArgCallable(size_t i) const {
  Val v = Arg(i);
  Callable c;
  if (v.kind() == Val::Kind::kFunc) {
    c.func = v.func();
  } else if (v.is_datum() || v.kind() == Val::Kind::kSingleSelection) {
    c.constant = ToDatum(ctx, v);
  } else {
    FailKind("FUNCTION", v);  // a table, a stream … is no value to stand for a function
  }
  return c;
}

Func Scope::ArgFunc(size_t i) const { return ToFunc(Arg(i)); }

std::optional<Datum> Scope::OptargDatum(std::string_view name) const {
  const Term* t = term.Optarg(name);
  if (!t) return std::nullopt;
  return ToDatum(ctx, Eval(ctx, *t, env));
}

std::optional<Val> Scope::OptargVal(std::string_view name) const {
  const Term* t = term.Optarg(name);
  if (!t) return std::nullopt;
  return Eval(ctx, *t, env);
}

namespace {

// The kind of a value and its print-out, as a type error names them.
std::pair<std::string, std::string> KindAndPrintout(const Val& v) {
  switch (v.kind()) {
    case Val::Kind::kDatum:
      return {"DATUM", Pretty(v.datum())};
    case Val::Kind::kDb:
      return {"DATABASE", "db(\"" + v.db().name + "\")"};
    case Val::Kind::kTable:
      return {"TABLE", "table(\"" + v.table()->name + "\")"};
    case Val::Kind::kSingleSelection:
      return {"SINGLE_SELECTION", Pretty(v.datum())};
    case Val::Kind::kSelection:
      if (v.as_array()) break;
      return {v.TypeOfName() == "TABLE_SLICE" ? "TABLE_SLICE" : "SELECTION",
              "SELECTION ON table(" + v.table()->name + ")"};
    case Val::Kind::kStream:
      return {"SEQUENCE", "VALUE SEQUENCE"};
    case Val::Kind::kFunc:
      return {"FUNCTION", "VALUE FUNCTION"};
    case Val::Kind::kGrouped:
      if (v.reduced()) return {"GROUPED_DATA", "VALUE GROUPED_DATA"};
      return {"SEQUENCE", "VALUE SEQUENCE"};
    default:
      break;
  }
  return {v.KindName(), ""};
}

// Kinds that are no datum: a value of one of these is expected as a whole,
// and a datum found in its place is printed.
bool IsKindOfTerm(std::string_view expected) {
  return expected == "DATUM" || expected == "DATABASE" || expected == "TABLE" ||
         expected == "FUNCTION" || expected == "SELECTION" || expected == "TABLE_SLICE" ||
         expected == "SINGLE_SELECTION";
}

}  // namespace

void FailKind(std::string_view expected, const Val& got) {
  if (got.is_datum()) {
    if (expected == "SEQUENCE") {
      // A missing value is not a wrong one: `default` and filters take it.
      Fail(got.datum().is_null() ? reql::ErrorType::kNonExistence : reql::ErrorType::kQueryLogic,
           "Cannot convert " + std::string(TypeName(got.datum())) + " to SEQUENCE");
    }
    if (!IsKindOfTerm(expected)) FailType(expected, got.datum());
  }
  auto [kind, printout] = KindAndPrintout(got);
  // A null, or a row that is not there, is a missing value.
  bool missing =
      (got.is_datum() || got.kind() == Val::Kind::kSingleSelection) && got.datum().is_null();
  Fail(missing ? reql::ErrorType::kNonExistence : reql::ErrorType::kQueryLogic,
       "Expected type " + std::string(expected) + " but found " + kind +
           (printout.empty() ? "." : ":\n" + printout));
}

// A kept selection carries over its table and array form but not the slice mark, so a filtered
// TABLE_SLICE reports SELECTION<STREAM>.
Val LikeSequence(const Val& in, Rows rows, bool keep_selection) {
  if (in.is_datum()) return Datum(boost::json::array(rows.begin(), rows.end()));
  if (keep_selection && (in.kind() == Val::Kind::kTable || in.kind() == Val::Kind::kSelection)) {
    return Val::Selection(in.table(), std::move(rows), in.as_array());
  }
  if (in.as_array()) return Datum(boost::json::array(rows.begin(), rows.end()));
  return Val::Stream(std::move(rows));
}

// A single selection without a document gives null. Streams and tables are refused rather than
// collected, for example "Expected type DATUM but found STREAM."
Datum ToDatum(EvalContext& ctx, const Val& v) {
  switch (v.kind()) {
    case Val::Kind::kDatum:
    case Val::Kind::kSingleSelection:
      return v.datum();
    case Val::Kind::kSelection:
      if (v.as_array()) return Datum(boost::json::array(v.rows().begin(), v.rows().end()));
      FailKind("DATUM", v);
    default:
      FailKind("DATUM", v);
  }
}

Rows ToRows(EvalContext& ctx, const Val& v) {
  switch (v.kind()) {
    case Val::Kind::kTable:
      return ctx.storage->ScanTable(v.table()->tid);
    case Val::Kind::kSelection:
    case Val::Kind::kStream:
      if (v.endless()) FailEndless();
      return v.rows();
    case Val::Kind::kDatum:
      if (v.datum().is_array()) {
        const auto& a = v.datum().get_array();
        return Rows(a.begin(), a.end());
      }
      [[fallthrough]];
    default:
      FailKind("SEQUENCE", v);
  }
}

std::shared_ptr<const TableInfo> ToTable(const Val& v) {
  if (v.kind() != Val::Kind::kTable) FailKind("TABLE", v);
  return v.table();
}

Func ToFunc(const Val& v) {
  if (v.kind() != Val::Kind::kFunc) FailKind("FUNCTION", v);
  return v.func();
}

// Returns a copy, so the result outlives the catalog that RunWrite may replace later in the query.
DbInfo FindDbOrFail(EvalContext& ctx, std::string_view name) {
  const DbInfo* db = ctx.catalog->FindDb(std::string(name));
  if (!db) Fail(reql::ErrorType::kOpFailed, "Database `" + std::string(name) + "` does not exist.");
  return *db;
}

void CheckArrayLimit(const EvalContext& ctx, size_t size) {
  // The limit itself is allowed: with 100000, an array of 100000 elements passes and one of 100001
  // fails.
  if (size <= ctx.array_limit) return;
  Fail(reql::ErrorType::kResourceLimit,
       "Array over size limit `" + std::to_string(ctx.array_limit) +
           "`.  To raise the number of allowed elements, modify the `array_limit` option to "
           "`.run` (not available in the Data Explorer), or use an index.");
}

DbInfo DefaultDb(EvalContext& ctx) { return FindDbOrFail(ctx, ctx.default_db); }

std::shared_ptr<const TableInfo> FindTableOrFail(EvalContext& ctx, const DbInfo& db,
                                                 std::string_view name) {
  auto t = ctx.catalog->FindTable(db.name, std::string(name));
  if (!t) {
    Fail(reql::ErrorType::kOpFailed,
         "Table `" + db.name + "." + std::string(name) + "` does not exist.");
  }
  return t;
}

}  // namespace plexora::docserver
