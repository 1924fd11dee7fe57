// The evaluation functions of the term table, one family per t_*.cpp file.
// Each takes the Scope of its term and returns the term's value; errors are
// thrown as QueryError.
//
// Thread safety: each function touches only its Scope.
#pragma once

#include <memory>
#include <string>

#include "docserver/query/eval.h"

namespace re2 {
class RE2;
}

namespace plexora::docserver {

// t_control.cpp: datums, variables, functions, control flow, logic, math.
Val EvalDatum(Scope& s);
Val EvalMakeArray(Scope& s);
Val EvalMakeObj(Scope& s);
Val EvalVar(Scope& s);
Val EvalJavascript(Scope& s);
Val EvalError(Scope& s);
Val EvalFunc(Scope& s);
Val EvalFuncall(Scope& s);
Val EvalBranch(Scope& s);
Val EvalOr(Scope& s);
Val EvalAnd(Scope& s);
Val EvalNot(Scope& s);
Val EvalCompare(Scope& s);
Val EvalArith(Scope& s);
Val EvalDefault(Scope& s);
Val EvalForEach(Scope& s);
Val EvalCoerceTo(Scope& s);
Val EvalTypeOf(Scope& s);
Val EvalUuid(Scope& s);
Val EvalJson(Scope& s);
Val EvalToJsonString(Scope& s);
Val EvalRange(Scope& s);
Val EvalArgs(Scope& s);  // only where it is not spliced into a term's arguments

// t_db.cpp
Val EvalDb(Scope& s);
Val EvalDbCreate(Scope& s);
Val EvalDbDrop(Scope& s);
Val EvalDbList(Scope& s);

// t_table.cpp
Val EvalTable(Scope& s);
Val EvalTableCreate(Scope& s);
Val EvalTableDrop(Scope& s);
Val EvalTableList(Scope& s);
Val EvalWait(Scope& s);
Val EvalConfig(Scope& s);
Val EvalStatus(Scope& s);
Val EvalSync(Scope& s);
Val EvalGet(Scope& s);
Val EvalGetAll(Scope& s);
Val EvalMinval(Scope& s);  // MINVAL and MAXVAL

// The stored rows behind a TABLE term, or a GET_ALL term on a secondary
// index, as JSON text one row at a time (until the visitor returns false),
// so that a term consuming them need not hold them all; nullopt for any
// other term, which is then evaluated as usual.
struct StoredRows {
  std::shared_ptr<const TableInfo> table;
  std::function<void(const std::function<bool(std::string_view)>&)> each;
};
std::optional<StoredRows> StreamStoredRows(EvalContext& ctx, const Term& t, const Env& env);

// t_slice.cpp
Val EvalBetween(Scope& s);

// t_write_hook.cpp
Val EvalSetWriteHook(Scope& s);
Val EvalGetWriteHook(Scope& s);

// t_index.cpp
Val EvalIndexCreate(Scope& s);
Val EvalIndexDrop(Scope& s);
Val EvalIndexList(Scope& s);
Val EvalIndexStatus(Scope& s);
Val EvalIndexRename(Scope& s);

// t_query.cpp: sequences.
Val EvalFilter(Scope& s);
Val EvalMap(Scope& s);
Val EvalConcatMap(Scope& s);
Val EvalOrderBy(Scope& s);
Val EvalOrdering(Scope& s);
Val EvalCount(Scope& s);
Val EvalLimit(Scope& s);
Val EvalSkip(Scope& s);
Val EvalNth(Scope& s);
Val EvalSlice(Scope& s);
Val EvalIsEmpty(Scope& s);
Val EvalDistinct(Scope& s);
Val EvalUnion(Scope& s);
Val EvalContains(Scope& s);
Val EvalSum(Scope& s);

// t_object.cpp: fields and objects.
Val EvalGetField(Scope& s);
Val EvalBracket(Scope& s);
Val EvalPluck(Scope& s);
Val EvalWithout(Scope& s);
Val EvalMerge(Scope& s);
Val EvalHasFields(Scope& s);
Val EvalKeys(Scope& s);
Val EvalValues(Scope& s);
Val EvalObject(Scope& s);
Val EvalAppend(Scope& s);
Val EvalLiteral(Scope& s);

// t_changes.cpp: CHANGES anywhere but at a query's root.
Val EvalChanges(Scope& s);

Val EvalWithFields(Scope& s);

// t_array.cpp: arrays, sets and numbers.
Val EvalPrepend(Scope& s);
Val EvalInsertAt(Scope& s);
Val EvalSpliceAt(Scope& s);
Val EvalDeleteAt(Scope& s);
Val EvalChangeAt(Scope& s);
Val EvalOffsetsOf(Scope& s);
Val EvalSetOp(Scope& s);  // SET_INSERT, SET_UNION, SET_INTERSECTION, SET_DIFFERENCE
Val EvalDifference(Scope& s);
Val EvalSample(Scope& s);
Val EvalInfo(Scope& s);
Val EvalRound(Scope& s);  // ROUND, CEIL, FLOOR
Val EvalBit(Scope& s);    // BIT_AND, BIT_OR, BIT_XOR, BIT_NOT, BIT_SAL, BIT_SAR
Val EvalRandom(Scope& s);

// t_aggregate.cpp: grouping, reductions, joins.
Val EvalGroup(Scope& s);
Val EvalUngroup(Scope& s);
Val EvalReduce(Scope& s);
Val EvalFold(Scope& s);
Val EvalMin(Scope& s);
Val EvalMax(Scope& s);
Val EvalAvg(Scope& s);
Val EvalEqJoin(Scope& s);
Val EvalInnerJoin(Scope& s);
Val EvalOuterJoin(Scope& s);
Val EvalZip(Scope& s);

// t_write.cpp
Val EvalInsert(Scope& s);
Val EvalUpdate(Scope& s);  // UPDATE, REPLACE and DELETE

// t_time.cpp
Val EvalNow(Scope& s);
Val EvalEpochTime(Scope& s);
Val EvalToEpochTime(Scope& s);
Val EvalIso8601(Scope& s);
Val EvalToIso8601(Scope& s);
Val EvalInTimezone(Scope& s);
Val EvalTime(Scope& s);
Val EvalDuring(Scope& s);
Val EvalDate(Scope& s);
Val EvalTimePart(Scope& s);      // TIME_OF_DAY, TIMEZONE, YEAR … SECONDS
Val EvalTimeConstant(Scope& s);  // MONDAY … SUNDAY, JANUARY … DECEMBER

// t_string.cpp
// The compiled pattern, from a per-thread cache of recent ones; check ok().
std::shared_ptr<const re2::RE2> CachedRegex(const std::string& pattern);
Val EvalMatch(Scope& s);
Val EvalUpcase(Scope& s);
Val EvalDowncase(Scope& s);
Val EvalBinary(Scope& s);
Val EvalSplit(Scope& s);

}  // namespace plexora::docserver
