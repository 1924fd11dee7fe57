// Table slices: a table narrowed to a range of one index (BETWEEN) and/or
// put in that index's order (ORDER_BY with `index`), and what may follow
// one; and r.minval and r.maxval, which bound ranges and are no keys.
//
// Thread safety: functions of one query's Scope.
#pragma once

#include <string_view>

#include "docserver/query/eval.h"

namespace plexora::docserver {

// The secondary index named by the "index" optarg, or null when reads go by
// the primary key (the default, or the primary key named outright).
const IndexInfo* OptargIndex(Scope& s, const TableInfo& table);
// The index `name` of `table`, null for its primary key; fails when there is
// no such index.
const IndexInfo* IndexNamed(const TableInfo& table, std::string_view name);
// A key that no index can hold is refused, as a key of the index asked for;
// a range's bounds may be longer than a key.
void CheckKey(const Datum& key, const IndexInfo* info, bool bound = false);

// ORDER_BY with `index` on a table or a table slice: its rows in the
// index's order, as a slice again.
Val OrderByIndex(Scope& s, const Val& seq, const Val& index);
// DISTINCT with `index` on a table or a slice of that index: the distinct
// values the index holds for the rows, in its order.
Val DistinctByIndex(Scope& s, const Val& seq, std::string_view index);

// Whether r.minval or r.maxval is `d` or anywhere inside it.
bool HoldsUnbounded(const Datum& d);
// Whether a secondary index can hold `d` as a key: no null, no object but
// a time or a binary, and no extreme, at any depth.
bool IndexCanHold(const Datum& d);
// Refuses a value that holds r.minval or r.maxval: neither has a JSON form,
// so neither can be an answer or a JSON text.
void CheckNoUnbounded(const Datum& d);

}  // namespace plexora::docserver
