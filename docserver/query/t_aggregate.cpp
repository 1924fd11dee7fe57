// Aggregation and joins: GROUP, UNGROUP, REDUCE, FOLD, MIN, MAX, AVG,
// EQ_JOIN, INNER_JOIN, OUTER_JOIN, ZIP. Grouped data is a Val of its own;
// the terms flagged per-group in the term table run once per group on it.
#include <algorithm>

#include "docserver/query/slices.h"
#include "docserver/query/terms.h"
#include "docserver/storage/storage.h"

namespace plexora::docserver {

using reql::ErrorType;

namespace {

bool IsNonExistence(const QueryError& e) {
  return e.type == reql::ResponseType::kRuntimeError && e.error == ErrorType::kNonExistence;
}

// A row's value under a field name or a function; nullopt when the row has
// no such field (or the function meets a missing one).
std::optional<Datum> ValueBy(EvalContext& ctx, const Val& by, const Datum& row) {
  if (by.kind() == Val::Kind::kFunc) {
    // A function that meets a missing field counts as a row without a value; every other error it
    // raises goes on to the caller.
    try {
      return Call(ctx, by.func(), {Val(row)});
    } catch (QueryError& e) {
      if (IsNonExistence(e)) return std::nullopt;
      throw;
    }
  }
  // Kept in a local of its own, since field may refer into it.
  Datum name = ToDatum(ctx, by);
  const auto& field = AsString(name);
  // A row that is not an object is a type error, while an object without the field gives nullopt.
  // A field that holds null is returned as null, which callers can tell from a missing one.
  if (TypeOf(row) != DatumType::kObject) FailType("OBJECT", row);
  auto it = row.get_object().find(field);
  if (it == row.get_object().end()) return std::nullopt;
  return it->value();
}

const IndexInfo& FindIndexOrFail(const TableInfo& table, const std::string& name) {
  const IndexInfo* info = table.FindIndex(name);
  if (!info) {
    Fail(ErrorType::kOpFailed,
         "Index `" + name + "` was not found on table `" + table.FullName() + "`.");
  }
  return *info;
}

Datum IndexValue(EvalContext& ctx, const IndexInfo& index, const Datum& row) {
  // The index function gets an empty environment, so it sees its own argument and none of the
  // query's variables. A non-existence error from it passes through to the caller.
  Func f{index.function->root.get(), nullptr};
  return Call(ctx, f, {Val(row)});
}

// What an index holds for a row: its value, a multi index's values without
// those no index can hold, or nullopt when it holds nothing for the row.
std::optional<Datum> IndexedValue(EvalContext& ctx, const IndexInfo& index, const Datum& row) {
  const auto& holdable = IndexCanHold;
  Datum value;
  try {
    value = IndexValue(ctx, index, row);
  } catch (QueryError& e) {
    if (e.storage_failure) throw;
    return std::nullopt;
  }
  if (index.multi && value.is_array()) {
    boost::json::array kept;
    for (const auto& e : value.get_array()) {
      if (holdable(e)) kept.push_back(e);
    }
    if (kept.empty()) return std::nullopt;
    return Datum(std::move(kept));
  }
  if (!holdable(value)) return std::nullopt;
  return value;
}

std::string EmptyMessage(std::string_view what, std::string_view term) {
  return "Cannot take the " + std::string(what) + " of an empty stream.  (If you passed `" +
         std::string(term) +
         "` a field name, it may be that no elements of the stream had that field.)";
}

// MIN and MAX: the row with the least (greatest) value; of equal ones the
// last, as RethinkDB's reduction keeps it.
Val Extreme(Scope& s, bool max) {
  const char* name = max ? "max" : "min";
  Val seq = s.Arg(0);
  if (auto index = s.OptargDatum("index")) {
    auto table = ToTable(seq);
    std::string index_name(AsString(*index));
    Rows rows;
    if (index_name == table->primary_key) {
      rows = s.ctx.storage->ScanTable(table->tid);
      if (max) std::reverse(rows.begin(), rows.end());
    } else {
      rows = s.ctx.storage->IndexScan(table->tid, FindIndexOrFail(*table, index_name).iid, max);
    }
    if (rows.empty()) Fail(ErrorType::kNonExistence, EmptyMessage(name, name));
    return std::move(rows.front());
  }
  std::optional<Val> by;
  if (s.argc() == 2) by = s.Arg(1);
  std::optional<Datum> best_row, best_value;
  // Of equal values in an array, the first one stands. A table's rows have
  // no order to speak of; of theirs the last one met stands, which is what
  // the real server's merge of its shards gives for rows in key order.
  const bool first_wins = seq.is_datum();
  for (auto& row : ToRows(s.ctx, seq)) {
    std::optional<Datum> v = by ? ValueBy(s.ctx, *by, row) : std::optional<Datum>(row);
    if (!v) continue;
    int c = best_value ? Compare(*v, *best_value) : 0;
    if (!best_value || (max ? c > 0 : c < 0) || (c == 0 && !first_wins)) {
      best_value = std::move(v);
      best_row = std::move(row);
    }
  }
  if (!best_row && s.in_group) throw EmptyGroup{};
  if (!best_row) Fail(ErrorType::kNonExistence, EmptyMessage(name, name));
  return std::move(*best_row);
}

boost::json::object Pair(const Datum& left, const Datum* right) {
  boost::json::object o;
  o["left"] = left;
  // With no right row the key is left out altogether, not set to null; EvalZip recognises an
  // unmatched left row by that.
  if (right) o["right"] = *right;
  return o;
}

// An INNER_JOIN or OUTER_JOIN: every pair the predicate accepts, and for an
// outer join each left row that matched nothing on its own.
Val Join(Scope& s, bool outer) {
  // Both sides are read into memory and the predicate runs on each combination, so 3 left and 4
  // right rows cost 12 calls. The output follows the left order, and the right order within one
  // left row.
  Rows left = ToRows(s.ctx, s.Arg(0));
  Rows right = ToRows(s.ctx, s.Arg(1));
  Func pred = s.ArgFunc(2);
  Rows out;
  for (const auto& l : left) {
    bool matched = false;
    for (const auto& r : right) {
      if (Truthy(Call(s.ctx, pred, {Val(l), Val(r)}))) {
        out.push_back(Pair(l, &r));
        matched = true;
      }
    }
    if (outer && !matched) out.push_back(Pair(l, nullptr));
  }
  return Val::Stream(std::move(out));
}

}  // namespace

Val EvalGroup(Scope& s) {
  Val seq = s.Arg(0);
  if (seq.kind() == Val::Kind::kGrouped) {
    // Grouping runs in each group, and so fails only where there is one.
    if (seq.groups().empty()) return seq;
    FailLogic("Cannot call `group` on the output of `group` (did you mean to `ungroup`?).");
  }
  std::vector<Val> by;
  for (size_t i = 1; i < s.argc(); ++i) by.push_back(s.Arg(i));
  const IndexInfo* index = nullptr;
  if (auto name = s.OptargDatum("index")) {
    auto table = ToTable(seq);
    std::string index_name(AsString(*name));
    if (index_name != table->primary_key) index = &FindIndexOrFail(*table, index_name);
    if (!index) by.insert(by.begin(), Val(Datum(boost::json::string(index_name))));
  }
  bool multi = false;
  if (auto m = s.OptargDatum("multi")) multi = Truthy(*m);
  if (by.empty() && !index) FailLogic("Cannot group by nothing.");

  std::vector<std::pair<Datum, Datum>> keyed;  // (group, row)
  for (auto& row : ToRows(s.ctx, seq)) {
    std::vector<Datum> parts;
    if (index) {
      // By an index, a row goes under the values the index holds for it,
      // and is left out when it holds none.
      std::optional<Datum> value = IndexedValue(s.ctx, *index, row);
      if (!value) continue;
      parts.push_back(std::move(*value));
    }
    for (const auto& b : by) {
      // A null to group by puts every row under null.
      if (b.is_datum() && b.datum().is_null()) {
        parts.emplace_back(nullptr);
        continue;
      }
      parts.push_back(ValueBy(s.ctx, b, row).value_or(nullptr));
    }
    // With `multi` each array stands for each of its elements (an empty one
    // for null), and a row goes under every combination of them.
    std::vector<std::vector<Datum>> keys{{}};
    for (size_t i = 0; i < parts.size(); ++i) {
      const Datum& part = parts[i];
      bool spread = (multi || (i == 0 && index && index->multi)) && part.is_array();
      std::vector<Datum> choices;
      if (spread) choices.assign(part.get_array().begin(), part.get_array().end());
      if (spread && choices.empty()) choices.emplace_back(nullptr);
      if (!spread) choices.push_back(part);
      std::vector<std::vector<Datum>> next;
      for (const auto& k : keys) {
        for (const auto& c : choices) {
          next.push_back(k);
          next.back().push_back(c);
        }
      }
      keys = std::move(next);
    }
    for (auto& k : keys) {
      Datum key = k.size() == 1 ? std::move(k[0]) : Datum(boost::json::array(k.begin(), k.end()));
      keyed.emplace_back(std::move(key), row);
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return Compare(a.first, b.first) < 0; });
  Groups groups;
  for (auto& [k, row] : keyed) {
    if (groups.empty() || !Equal(groups.back().first, k)) {
      groups.emplace_back(std::move(k), Datum(boost::json::array()));
    }
    groups.back().second.get_array().push_back(std::move(row));
  }
  return Val::Grouped(std::move(groups), false);
}

Val EvalUngroup(Scope& s) {
  Val v = s.Arg(0);
  if (v.is_datum()) {
    Fail(v.datum().is_null() ? ErrorType::kNonExistence : ErrorType::kQueryLogic,
         "Expected type GROUPED_DATA but found DATUM:\n" + Pretty(v.datum()));
  }
  if (v.kind() != Val::Kind::kGrouped) FailKind("GROUPED_DATA", v);
  boost::json::array out;
  for (const auto& [k, value] : v.groups()) {
    boost::json::object o;
    o["group"] = k;
    o["reduction"] = value;
    out.push_back(std::move(o));
  }
  return Datum(std::move(out));
}

Val EvalReduce(Scope& s) {
  Rows rows = ToRows(s.ctx, s.Arg(0));
  Func f = s.ArgFunc(1);
  if (rows.empty()) Fail(ErrorType::kNonExistence, "Cannot reduce over an empty stream.");
  // The first row is the starting value, so a single row is returned without a call. For 1, 2, 3
  // and addition the calls are f(1, 2) = 3 and f(3, 3) = 6.
  Datum acc = std::move(rows[0]);
  for (size_t i = 1; i < rows.size(); ++i)
    acc = Call(s.ctx, f, {Val(std::move(acc)), Val(rows[i])});
  return acc;
}

Val EvalFold(Scope& s) {
  Val seq = s.Arg(0);
  Rows rows = ToRows(s.ctx, seq);
  Datum acc = s.ArgDatum(1);
  Func f = s.ArgFunc(2);
  std::optional<Func> emit, final_emit;
  if (auto e = s.OptargVal("emit")) emit = ToFunc(*e);
  if (auto e = s.OptargVal("final_emit")) final_emit = ToFunc(*e);
  if (!emit) {
    if (final_emit) FailLogic("`final_emit` can only be used with `emit`.");
    // Without emit the result is the last accumulator, which for an empty sequence is the base
    // value itself.
    for (auto& row : rows) acc = Call(s.ctx, f, {Val(std::move(acc)), Val(row)});
    return acc;
  }
  Rows out;
  for (auto& row : rows) {
    // The accumulator is copied here and not moved, because emit needs the old value next to the
    // new one.
    Datum next = Call(s.ctx, f, {Val(acc), Val(row)});
    Datum emitted = Call(s.ctx, *emit, {Val(acc), Val(row), Val(next)});
    // What emit returns must be an array, and its elements are spliced into the output. Summing 1
    // and 2 from base 0 with an emit that returns [next] gives 1, 3.
    for (auto& e : AsArray(emitted)) out.push_back(e);
    acc = std::move(next);
  }
  // Runs once with the last accumulator, even if there were no rows.
  if (final_emit) {
    Datum emitted = Call(s.ctx, *final_emit, {Val(acc)});
    for (auto& e : AsArray(emitted)) out.push_back(e);
  }
  return LikeSequence(seq, std::move(out), false);
}

Val EvalMin(Scope& s) { return Extreme(s, false); }
Val EvalMax(Scope& s) { return Extreme(s, true); }

Val EvalAvg(Scope& s) {
  Rows rows = ToRows(s.ctx, s.Arg(0));
  std::optional<Val> by;
  if (s.argc() == 2) by = s.Arg(1);
  double total = 0;
  size_t n = 0;
  for (const auto& row : rows) {
    std::optional<Datum> v = by ? ValueBy(s.ctx, *by, row) : std::optional<Datum>(row);
    if (!v || v->is_null()) continue;  // nulls count as nothing, as in SUM
    total += AsNumber(*v);
    ++n;
  }
  if (n == 0 && s.in_group) throw EmptyGroup{};
  if (n == 0) Fail(ErrorType::kNonExistence, EmptyMessage("average", "avg"));
  return Datum(total / static_cast<double>(n));
}

Val EvalEqJoin(Scope& s) {
  Val seq = s.Arg(0);
  Val by = s.Arg(1);
  auto table = ToTable(s.Arg(2));
  // Stays null when the join is on the primary key, which is the default and may also be named
  // explicitly.
  const IndexInfo* index = nullptr;
  if (auto name = s.OptargDatum("index")) {
    std::string index_name(AsString(*name));
    if (index_name != table->primary_key) index = &FindIndexOrFail(*table, index_name);
  }
  bool ordered = false;
  if (auto o = s.OptargDatum("ordered")) ordered = AsBool(*o);
  std::vector<std::pair<Datum, Datum>> out;  // (left key, pair)
  for (const auto& left : ToRows(s.ctx, seq)) {
    std::optional<Datum> key = ValueBy(s.ctx, by, left);
    // A left row with a missing or null key matches nothing and is dropped.
    if (!key || key->is_null()) continue;
    if (!index) {
      // A value that cannot be a primary key cannot match a document, so it is skipped instead of
      // failing the query.
      if (InvalidPrimaryKey(*key)) continue;
      if (auto right = s.ctx.storage->GetDoc(table->tid, EncodeKey(*key))) {
        out.emplace_back(*key, Pair(left, &*right));
      }
      continue;
    }
    // A secondary index can give several documents for one key, and each makes its own pair.
    for (const auto& right : s.ctx.storage->IndexLookup(table->tid, index->iid, EncodeKey(*key))) {
      out.emplace_back(*key, Pair(left, &right));
    }
  }
  // Without this the pairs keep the order of the left rows. The stable sort orders them by left
  // key and keeps that order among equal keys.
  if (ordered) {
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return Compare(a.first, b.first) < 0; });
  }
  Rows rows;
  rows.reserve(out.size());
  for (auto& [k, pair] : out) rows.push_back(std::move(pair));
  return LikeSequence(seq, std::move(rows), false);
}

Val EvalInnerJoin(Scope& s) { return Join(s, false); }
Val EvalOuterJoin(Scope& s) { return Join(s, true); }

Val EvalZip(Scope& s) {
  Val seq = s.Arg(0);
  Rows out;
  for (auto& row : ToRows(s.ctx, seq)) {
    const auto& o = AsObject(row);
    auto left = o.find("left");
    if (left == o.end()) FailLogic("ZIP can only be called on the result of a join.");
    auto right = o.find("right");
    // An unmatched row of an outer join has no right side and yields its left document unchanged;
    // otherwise the right document is merged into the left.
    out.push_back(right == o.end() ? left->value() : Merge(left->value(), right->value()));
  }
  return LikeSequence(seq, std::move(out), false);
}

}  // namespace plexora::docserver
