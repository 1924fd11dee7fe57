// Table slices: BETWEEN, ORDER_BY and DISTINCT with an index; r.minval and
// r.maxval where a value must have a JSON form or be an index key.
#include <algorithm>

#include "docserver/query/slices.h"
#include "docserver/query/terms.h"
#include "docserver/storage/storage.h"

namespace plexora::docserver {

using reql::ErrorType;

namespace {

// r.minval and r.maxval: bounds below and above every key.
bool IsMinval(const Datum& d) { return TypeOf(d) == DatumType::kMinval; }
bool IsMaxval(const Datum& d) { return TypeOf(d) == DatumType::kMaxval; }
bool IsKey(const Datum& d) { return !IsMinval(d) && !IsMaxval(d); }

bool BoundIsClosed(Scope& s, std::string_view optarg, bool fallback) {
  auto b = s.OptargDatum(optarg);
  if (!b) return fallback;
  const auto& text = AsString(*b);
  if (text != "open" && text != "closed") {
    FailLogic("Expected `open` or `closed` for optarg `" + std::string(optarg) + "` (got `" +
              std::string(text) + "`).");
  }
  return text == "closed";
}

// Whether an index value lies within a slice's range.
bool InRange(const SliceInfo& slice, const Datum& v) {
  if (!slice.ranged) return true;
  if (IsMaxval(slice.low) || IsMinval(slice.high)) return false;
  if (IsKey(slice.low)) {
    int c = Compare(v, slice.low);
    if (c < 0 || (c == 0 && !slice.left_closed)) return false;
  }
  if (IsKey(slice.high)) {
    int c = Compare(v, slice.high);
    if (c > 0 || (c == 0 && !slice.right_closed)) return false;
  }
  return true;
}

// The rows of a slice's range in its index's order, their keys into
// `slice.keys`; a multi index lists a row once per matching value.
Rows RangeRows(EvalContext& ctx, const TableInfo& table, const IndexInfo* info, SliceInfo& slice) {
  const Datum& low = slice.low;
  const Datum& high = slice.high;
  if (IsMaxval(low) || IsMinval(high)) return {};
  // A range whose start lies past its end is empty, whatever its bounds are,
  // and so is one from a key to itself that leaves the key out.
  if (IsKey(low) && IsKey(high)) {
    int c = Compare(low, high);
    if (c > 0 || (c == 0 && !(slice.left_closed && slice.right_closed))) return {};
  }
  std::optional<std::string> lo, hi;
  if (IsKey(low)) {
    CheckKey(low, info, true);
    lo = EncodeKey(low);
  }
  if (IsKey(high)) {
    CheckKey(high, info, true);
    hi = EncodeKey(high);
  }
  auto keyed = info ? ctx.storage->IndexRange(table.tid, info->iid, lo, hi)
                    : ctx.storage->PrimaryRange(table.tid, lo, hi);
  Rows rows;
  for (auto& [key, doc] : keyed) {
    if (lo && !slice.left_closed && key == *lo) continue;
    if (hi && !slice.right_closed && key == *hi) continue;
    rows.push_back(std::move(doc));
    slice.keys.push_back(std::move(key));
  }
  return rows;
}

}  // namespace

namespace {

// The first r.minval or r.maxval in `d`, or null.
const Datum* FirstUnbounded(const Datum& d) {
  DatumType t = TypeOf(d);
  if (t == DatumType::kMinval || t == DatumType::kMaxval) return &d;
  if (d.is_array()) {
    for (const auto& e : d.get_array()) {
      if (const Datum* u = FirstUnbounded(e)) return u;
    }
  } else if (d.is_object()) {
    for (const auto& kv : d.get_object()) {
      if (const Datum* u = FirstUnbounded(kv.value())) return u;
    }
  }
  return nullptr;
}

}  // namespace

bool HoldsUnbounded(const Datum& d) { return FirstUnbounded(d) != nullptr; }

bool IndexCanHold(const Datum& d) {
  switch (TypeOf(d)) {
    case DatumType::kNull:
    case DatumType::kObject:
    case DatumType::kMinval:
    case DatumType::kMaxval:
      return false;
    case DatumType::kArray:
      return std::all_of(d.get_array().begin(), d.get_array().end(), IndexCanHold);
    default:
      return true;
  }
}

void CheckNoUnbounded(const Datum& d) {
  if (const Datum* u = FirstUnbounded(d)) {
    FailLogic(std::string("Cannot convert `") +
              (TypeOf(*u) == DatumType::kMinval ? "r.minval" : "r.maxval") + "` to JSON.");
  }
}

const IndexInfo* IndexNamed(const TableInfo& table, std::string_view name) {
  if (name == table.primary_key) return nullptr;
  const IndexInfo* info = table.FindIndex(std::string(name));
  if (!info) {
    Fail(ErrorType::kOpFailed,
         "Index `" + std::string(name) + "` was not found on table `" + table.FullName() + "`.");
  }
  return info;
}

Val EvalBetween(Scope& s) {
  Val seq = s.Arg(0);
  const SliceInfo* before = seq.kind() == Val::Kind::kSelection ? seq.slice() : nullptr;
  if (seq.kind() != Val::Kind::kTable && !before) FailKind("TABLE_SLICE", seq);
  auto slice = std::make_shared<SliceInfo>();
  slice->low = s.ArgDatum(1);
  slice->high = s.ArgDatum(2);
  if (slice->low.is_null() || slice->high.is_null()) {
    FailLogic(
        "Cannot use `null` in BETWEEN, use `r.minval` or `r.maxval` to denote unboundedness.");
  }
  slice->left_closed = BoundIsClosed(s, "left_bound", true);
  slice->right_closed = BoundIsClosed(s, "right_bound", false);
  // Open at both extremes, a range leaves out nothing and is no range: a
  // second BETWEEN may follow it.
  slice->ranged = !(IsMinval(slice->low) && !slice->left_closed && IsMaxval(slice->high) &&
                    !slice->right_closed);
  const auto& table = seq.table();
  auto named = s.OptargDatum("index");
  slice->index = named ? std::string(AsString(*named)) : table->primary_key;
  if (before) {
    if (before->ranged) FailLogic("Cannot perform multiple BETWEENs on the same table.");
    // After an indexed ORDER_BY the range is of the ordering's index.
    if (!named) slice->index = before->index;
    if (slice->index != before->index && before->order == 0) {
      FailLogic("Cannot perform multiple BETWEENs on the same table.");
    }
    if (slice->index != before->index) {
      FailLogic("Cannot call BETWEEN on index `" + slice->index + "` after ordering on index `" +
                before->index + "`.");
    }
    slice->order = before->order;
  }
  Rows rows = RangeRows(s.ctx, *table, IndexNamed(*table, slice->index), *slice);
  if (slice->order < 0) {
    std::reverse(rows.begin(), rows.end());
    std::reverse(slice->keys.begin(), slice->keys.end());
  }
  return Val::TableSlice(table, std::move(rows), std::move(slice));
}

Val OrderByIndex(Scope& s, const Val& seq, const Val& index) {
  bool desc = false;
  Val name = index;
  if (name.kind() == Val::Kind::kOrdering) {
    desc = name.descending();
    name = name.inner();
  }
  const SliceInfo* before = seq.kind() == Val::Kind::kSelection ? seq.slice() : nullptr;
  if (seq.kind() != Val::Kind::kTable && !before) {
    if (seq.kind() == Val::Kind::kSingleSelection || (seq.is_datum() && !seq.datum().is_array())) {
      FailKind("SEQUENCE", seq);
    }
    FailLogic(
        "Indexed order_by can only be performed on a TABLE or TABLE_SLICE. Make sure order_by "
        "comes before any transformations (such as map) or filters.");
  }
  auto slice = std::make_shared<SliceInfo>();
  slice->index = AsString(ToDatum(s.ctx, name));
  slice->order = desc ? -1 : 1;
  const auto& table = *seq.table();
  if (before) {
    if (before->order != 0)
      FailLogic("Cannot perform multiple indexed ORDER_BYs on the same table.");
    if (before->index != slice->index) {
      FailLogic("Cannot order by index `" + slice->index + "` after calling BETWEEN on index `" +
                before->index + "`.");
    }
    // The range's rows are in the index's order already.
    Rows rows = seq.rows();
    auto both = std::make_shared<SliceInfo>(*before);
    both->order = slice->order;
    if (desc) {
      std::reverse(rows.begin(), rows.end());
      std::reverse(both->keys.begin(), both->keys.end());
    }
    return Val::TableSlice(seq.table(), std::move(rows), std::move(both));
  }
  const IndexInfo* info = IndexNamed(table, slice->index);
  auto keyed = info ? s.ctx.storage->IndexRange(table.tid, info->iid, std::nullopt, std::nullopt)
                    : s.ctx.storage->PrimaryRange(table.tid, std::nullopt, std::nullopt);
  if (desc) std::reverse(keyed.begin(), keyed.end());
  Rows rows;
  rows.reserve(keyed.size());
  slice->keys.reserve(keyed.size());
  for (auto& [key, doc] : keyed) {
    rows.push_back(std::move(doc));
    slice->keys.push_back(std::move(key));
  }
  return Val::TableSlice(seq.table(), std::move(rows), std::move(slice));
}

Val DistinctByIndex(Scope& s, const Val& seq, std::string_view index) {
  const SliceInfo* slice = seq.kind() == Val::Kind::kSelection ? seq.slice() : nullptr;
  // The primary key's values are distinct in any slice.
  if (seq.kind() != Val::Kind::kTable &&
      !(slice && (slice->index == index || index == seq.table()->primary_key))) {
    FailLogic("Can only perform an indexed distinct on a TABLE.");
  }
  const auto& table = *seq.table();
  const IndexInfo* info = IndexNamed(table, index);
  Rows values;
  auto keep = [&](Datum v) {
    if (!IndexCanHold(v)) return;
    if (!slice || slice->index != index || InRange(*slice, v)) values.push_back(std::move(v));
  };
  for (const auto& row : ToRows(s.ctx, seq)) {
    if (!info) {
      keep(row.get_object().at(table.primary_key));
      continue;
    }
    Datum value;
    try {
      value = Call(s.ctx, Func{info->function->root.get(), nullptr}, {Val(row)});
    } catch (QueryError& e) {
      if (e.storage_failure) throw;
      continue;  // not in the index
    }
    if (info->multi && value.is_array()) {
      for (const auto& e : value.get_array()) keep(e);
    } else if (!value.is_null()) {
      keep(std::move(value));
    }
  }
  bool desc = slice && slice->index == index && slice->order < 0;
  std::stable_sort(values.begin(), values.end(), [desc](const Datum& a, const Datum& b) {
    return desc ? Compare(a, b) > 0 : Compare(a, b) < 0;
  });
  values.erase(std::unique(values.begin(), values.end(),
                           [](const Datum& a, const Datum& b) { return Equal(a, b); }),
               values.end());
  return Val::Stream(std::move(values));
}

}  // namespace plexora::docserver
