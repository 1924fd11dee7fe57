#include "docserver/query/term_table.h"

#include <algorithm>
#include <array>

#include "docserver/query/terms.h"

namespace plexora::docserver {

namespace {

using T = reql::TermType;
// Term types the client driver does not send, by their protocol number.
constexpr T N(int type) { return static_cast<T>(type); }
// Used as a maximum argument count, where a negative value means no upper limit. Check, ArityText
// and ArityError in term.cpp test for max_args below zero, so the sign matters to them and not the
// exact value. It has no such meaning as a minimum.
constexpr int kAny = -1;
// Flags are bits, joined with | in the rows and tested with & by the checker. There kWriteOp makes
// a term count as writing, and kStreamOp makes it refuse writes in its arguments after the first.
// kPerGroup plays no part in those checks.
constexpr uint32_t kNone = 0;

// Write options: `return_vals` stays a known name so that it can be refused
// with its own message instead of as an unknown option.
#define PLEXORA_WRITE_OPTARGS "durability", "return_changes", "return_vals", "ignore_write_hook"

const std::vector<TermDef>& Table() {
  static const std::vector<TermDef> table = {
      // Datums, variables and functions.
      {T::kDatum, "DATUM", 0, 0, {}, kNone, EvalDatum},
      {T::kMakeArray, "MAKE_ARRAY", 0, kAny, {}, kNone, EvalMakeArray},
      {T::kMakeObj, "MAKE_OBJ", 0, 0, {}, kNone, EvalMakeObj},
      {T::kVar, "VAR", 1, 1, {}, kNone, EvalVar},
      {T::kImplicitVar, "IMPLICIT_VAR", 0, 0, {}, kNone, EvalVar},
      {T::kJavascript, "JAVASCRIPT", 1, 1, {"timeout"}, kNone, EvalJavascript},
      {T::kFunc, "FUNC", 2, 2, {}, kNone, EvalFunc},
      {T::kFuncall, "FUNCALL", 1, kAny, {}, kNone, EvalFuncall},
      {T::kLiteral, "LITERAL", 0, 1, {}, kNone, EvalLiteral},
      {T::kJson, "JSON", 1, 1, {}, kNone, EvalJson},
      {T::kToJsonString, "TO_JSON_STRING", 1, 1, {}, kPerGroup, EvalToJsonString},
      {T::kUuid, "UUID", 0, 1, {}, kNone, EvalUuid},
      {T::kBinary, "BINARY", 1, 1, {}, kNone, EvalBinary},
      {T::kRange, "RANGE", 0, 2, {}, kNone, EvalRange},

      // Control flow and logic.
      {T::kError, "ERROR", 0, 1, {}, kNone, EvalError},
      {T::kBranch, "BRANCH", 3, kAny, {}, kNone, EvalBranch},
      {T::kOr, "OR", 0, kAny, {}, kNone, EvalOr},
      {T::kAnd, "AND", 0, kAny, {}, kNone, EvalAnd},
      {T::kNot, "NOT", 1, 1, {}, kNone, EvalNot},
      {T::kDefault, "DEFAULT", 2, 2, {}, kNone, EvalDefault},
      {T::kForEach, "FOR_EACH", 2, 2, {}, kNone, EvalForEach},
      {T::kCoerceTo, "COERCE_TO", 2, 2, {}, kPerGroup, EvalCoerceTo},
      {T::kTypeOf, "TYPE_OF", 1, 1, {}, kNone, EvalTypeOf},

      // Comparison and arithmetic.
      {T::kEq, "EQ", 2, kAny, {}, kNone, EvalCompare},
      {T::kNe, "NE", 2, kAny, {}, kNone, EvalCompare},
      {T::kLt, "LT", 2, kAny, {}, kNone, EvalCompare},
      {T::kLe, "LE", 2, kAny, {}, kNone, EvalCompare},
      {T::kGt, "GT", 2, kAny, {}, kNone, EvalCompare},
      {T::kGe, "GE", 2, kAny, {}, kNone, EvalCompare},
      {T::kAdd, "ADD", 1, kAny, {}, kPerGroup, EvalArith},
      {T::kSub, "SUB", 1, kAny, {}, kPerGroup, EvalArith},
      {T::kMul, "MUL", 1, kAny, {}, kPerGroup, EvalArith},
      {T::kDiv, "DIV", 1, kAny, {}, kPerGroup, EvalArith},
      {T::kMod, "MOD", 2, 2, {}, kPerGroup, EvalArith},

      // Databases and tables.
      {T::kDb, "DB", 1, 1, {}, kNone, EvalDb},
      {T::kDbCreate, "DB_CREATE", 1, 1, {}, kWriteOp, EvalDbCreate},
      {T::kDbDrop, "DB_DROP", 1, 1, {}, kWriteOp, EvalDbDrop},
      {T::kDbList, "DB_LIST", 0, 0, {}, kNone, EvalDbList},
      {T::kTable,
       "TABLE",
       1,
       2,
       {"read_mode", "identifier_format", "use_outdated"},
       kNone,
       EvalTable},
      {T::kTableCreate,
       "TABLE_CREATE",
       1,
       2,
       {"primary_key", "shards", "replicas", "nonvoting_replica_tags", "primary_replica_tag",
        "durability"},
       kWriteOp,
       EvalTableCreate},
      {T::kTableDrop, "TABLE_DROP", 1, 2, {}, kWriteOp, EvalTableDrop},
      {T::kTableList, "TABLE_LIST", 0, 1, {}, kNone, EvalTableList},
      {T::kWait, "WAIT", 0, 1, {"wait_for", "timeout"}, kNone, EvalWait},
      {T::kSync, "SYNC", 1, 1, {}, kNone, EvalSync},

      // Indexes.
      {T::kIndexCreate, "INDEX_CREATE", 2, 3, {"multi", "geo"}, kWriteOp, EvalIndexCreate},
      {T::kIndexDrop, "INDEX_DROP", 2, 2, {}, kWriteOp, EvalIndexDrop},
      {T::kIndexList, "INDEX_LIST", 1, 1, {}, kNone, EvalIndexList},
      {T::kIndexStatus, "INDEX_STATUS", 1, kAny, {}, kNone, EvalIndexStatus},
      {T::kIndexWait, "INDEX_WAIT", 1, kAny, {}, kNone, EvalIndexStatus},
      {T::kIndexRename, "INDEX_RENAME", 3, 3, {"overwrite"}, kWriteOp, EvalIndexRename},
      {N(189), "SET_WRITE_HOOK", 2, 2, {}, kWriteOp, EvalSetWriteHook},
      {N(190), "GET_WRITE_HOOK", 1, 1, {}, kNone, EvalGetWriteHook},

      // Selecting.
      {T::kGet, "GET", 2, 2, {}, kNone, EvalGet},
      {T::kGetAll, "GET_ALL", 1, kAny, {"index"}, kNone, EvalGetAll},
      {T::kBetween, "BETWEEN", 3, 3, {"index", "left_bound", "right_bound"}, kNone, EvalBetween},
      {T::kChanges,
       "CHANGES",
       1,
       1,
       {"squash", "changefeed_queue_size", "include_initial", "include_states", "include_offsets",
        "include_types"},
       kNone,
       EvalChanges},
      {T::kMinval, "MINVAL", 0, 0, {}, kNone, EvalMinval},
      {T::kMaxval, "MAXVAL", 0, 0, {}, kNone, EvalMinval},
      {T::kFilter, "FILTER", 2, 2, {"default"}, kStreamOp, EvalFilter},

      // Sequences.
      {T::kMap, "MAP", 2, kAny, {}, kStreamOp | kPerGroup, EvalMap},
      {T::kConcatMap, "CONCAT_MAP", 2, 2, {}, kStreamOp | kPerGroup, EvalConcatMap},
      {T::kOrderBy, "ORDER_BY", 1, kAny, {"index"}, kPerGroup, EvalOrderBy},
      {T::kAsc, "ASC", 1, 1, {}, kNone, EvalOrdering},
      {T::kDesc, "DESC", 1, 1, {}, kNone, EvalOrdering},
      {T::kCount, "COUNT", 1, 2, {}, kStreamOp | kPerGroup, EvalCount},
      {T::kLimit, "LIMIT", 2, 2, {}, kPerGroup, EvalLimit},
      {T::kSkip, "SKIP", 2, 2, {}, kPerGroup, EvalSkip},
      {T::kNth, "NTH", 2, 2, {}, kPerGroup, EvalNth},
      {T::kSlice, "SLICE", 2, 3, {"left_bound", "right_bound"}, kNone, EvalSlice},
      {T::kIsEmpty, "IS_EMPTY", 1, 1, {}, kPerGroup, EvalIsEmpty},
      {T::kDistinct, "DISTINCT", 1, 1, {"index"}, kPerGroup, EvalDistinct},
      {T::kUnion, "UNION", 0, kAny, {"interleave"}, kNone, EvalUnion},
      {T::kContains, "CONTAINS", 1, kAny, {}, kStreamOp, EvalContains},
      {T::kSum, "SUM", 1, 2, {}, kStreamOp | kPerGroup, EvalSum},

      // Fields and objects.
      {T::kGetField, "GET_FIELD", 2, 2, {}, kPerGroup, EvalGetField},
      {T::kBracket, "BRACKET", 2, 2, {}, kPerGroup, EvalBracket},
      {T::kPluck, "PLUCK", 1, kAny, {}, kPerGroup, EvalPluck},
      {T::kWithout, "WITHOUT", 1, kAny, {}, kPerGroup, EvalWithout},
      {T::kMerge, "MERGE", 1, kAny, {}, kPerGroup, EvalMerge},
      {T::kHasFields, "HAS_FIELDS", 1, kAny, {}, kPerGroup, EvalHasFields},
      {T::kKeys, "KEYS", 1, 1, {}, kNone, EvalKeys},
      {T::kValues, "VALUES", 1, 1, {}, kNone, EvalValues},
      {T::kObject, "OBJECT", 0, kAny, {}, kNone, EvalObject},
      {T::kAppend, "APPEND", 2, 2, {}, kNone, EvalAppend},

      // Writes.
      {T::kInsert,
       "INSERT",
       2,
       2,
       {"conflict", PLEXORA_WRITE_OPTARGS},
       kWriteOp | kStreamOp,
       EvalInsert},
      {T::kUpdate,
       "UPDATE",
       2,
       2,
       {"non_atomic", PLEXORA_WRITE_OPTARGS},
       kWriteOp | kStreamOp,
       EvalUpdate},
      {T::kReplace,
       "REPLACE",
       2,
       2,
       {"non_atomic", PLEXORA_WRITE_OPTARGS},
       kWriteOp | kStreamOp,
       EvalUpdate},
      {T::kDelete, "DELETE", 1, 1, {PLEXORA_WRITE_OPTARGS}, kWriteOp | kStreamOp, EvalUpdate},

      // Times.
      {T::kNow, "NOW", 0, 0, {}, kNone, EvalNow},
      {T::kEpochTime, "EPOCH_TIME", 1, 1, {}, kNone, EvalEpochTime},
      {T::kToEpochTime, "TO_EPOCH_TIME", 1, 1, {}, kNone, EvalToEpochTime},
      {T::kIso8601, "ISO8601", 1, 1, {"default_timezone"}, kNone, EvalIso8601},
      {T::kToIso8601, "TO_ISO8601", 1, 1, {}, kNone, EvalToIso8601},
      {T::kInTimezone, "IN_TIMEZONE", 2, 2, {}, kNone, EvalInTimezone},

      // Strings and binaries.
      {T::kMatch, "MATCH", 2, 2, {}, kNone, EvalMatch},
      {T::kUpcase, "UPCASE", 1, 1, {}, kNone, EvalUpcase},
      {T::kDowncase, "DOWNCASE", 1, 1, {}, kNone, EvalDowncase},

      // Everyday terms beyond the web server's own: strings, arrays, sets,
      // numbers, aggregation, joins and times.
      {T::kArgs, "ARGS", 1, 1, {}, kNone, EvalArgs},
      {N(149), "SPLIT", 1, 3, {}, kNone, EvalSplit},
      {N(80), "PREPEND", 2, 2, {}, kNone, EvalPrepend},
      {N(82), "INSERT_AT", 3, 3, {}, kNone, EvalInsertAt},
      {N(83), "DELETE_AT", 2, 3, {}, kNone, EvalDeleteAt},
      {N(84), "CHANGE_AT", 3, 3, {}, kNone, EvalChangeAt},
      {N(85), "SPLICE_AT", 3, 3, {}, kNone, EvalSpliceAt},
      {N(87), "OFFSETS_OF", 2, 2, {}, kStreamOp, EvalOffsetsOf},
      {N(88), "SET_INSERT", 2, 2, {}, kNone, EvalSetOp},
      {N(89), "SET_INTERSECTION", 2, 2, {}, kNone, EvalSetOp},
      {N(90), "SET_UNION", 2, 2, {}, kNone, EvalSetOp},
      {N(91), "SET_DIFFERENCE", 2, 2, {}, kNone, EvalSetOp},
      {N(95), "DIFFERENCE", 2, 2, {}, kNone, EvalDifference},
      {N(96), "WITH_FIELDS", 1, kAny, {}, kPerGroup, EvalWithFields},
      {N(72), "ZIP", 1, 1, {}, kPerGroup, EvalZip},
      {N(81), "SAMPLE", 2, 2, {}, kPerGroup, EvalSample},
      {T::kInfo, "INFO", 1, 1, {}, kNone, EvalInfo},
      {T::kConfig, "CONFIG", 1, 1, {}, kNone, EvalConfig},
      {T::kStatus, "STATUS", 1, 1, {}, kNone, EvalStatus},
      {N(185), "ROUND", 1, 1, {}, kNone, EvalRound},
      {N(184), "CEIL", 1, 1, {}, kNone, EvalRound},
      {N(183), "FLOOR", 1, 1, {}, kNone, EvalRound},
      {N(191), "BIT_AND", 1, kAny, {}, kNone, EvalBit},
      {N(192), "BIT_OR", 1, kAny, {}, kNone, EvalBit},
      {N(193), "BIT_XOR", 1, kAny, {}, kNone, EvalBit},
      {N(194), "BIT_NOT", 1, 1, {}, kNone, EvalBit},
      {N(195), "BIT_SAL", 2, kAny, {}, kNone, EvalBit},
      {N(196), "BIT_SAR", 2, kAny, {}, kNone, EvalBit},
      {N(151), "RANDOM", 0, 2, {"float"}, kNone, EvalRandom},
      {T::kGroup, "GROUP", 1, kAny, {"index", "multi"}, kStreamOp, EvalGroup},
      {N(150), "UNGROUP", 1, 1, {}, kNone, EvalUngroup},
      {N(37), "REDUCE", 2, 2, {}, kStreamOp | kPerGroup, EvalReduce},
      {N(187), "FOLD", 3, 3, {"emit", "final_emit"}, kStreamOp | kPerGroup, EvalFold},
      {N(147), "MIN", 1, 2, {"index"}, kStreamOp | kPerGroup, EvalMin},
      {N(148), "MAX", 1, 2, {"index"}, kStreamOp | kPerGroup, EvalMax},
      {N(146), "AVG", 1, 2, {}, kStreamOp | kPerGroup, EvalAvg},
      {N(50), "EQ_JOIN", 3, 3, {"index", "ordered"}, kStreamOp, EvalEqJoin},
      {N(48), "INNER_JOIN", 3, 3, {}, kStreamOp, EvalInnerJoin},
      {N(49), "OUTER_JOIN", 3, 3, {}, kStreamOp, EvalOuterJoin},
      {N(136), "TIME", 4, 7, {}, kNone, EvalTime},
      {N(105), "DURING", 3, 3, {"left_bound", "right_bound"}, kNone, EvalDuring},
      {N(106), "DATE", 1, 1, {}, kNone, EvalDate},
      {N(126), "TIME_OF_DAY", 1, 1, {}, kNone, EvalTimePart},
      {N(127), "TIMEZONE", 1, 1, {}, kNone, EvalTimePart},
      {N(128), "YEAR", 1, 1, {}, kNone, EvalTimePart},
      {N(129), "MONTH", 1, 1, {}, kNone, EvalTimePart},
      {N(130), "DAY", 1, 1, {}, kNone, EvalTimePart},
      {N(131), "DAY_OF_WEEK", 1, 1, {}, kNone, EvalTimePart},
      {N(132), "DAY_OF_YEAR", 1, 1, {}, kNone, EvalTimePart},
      {N(133), "HOURS", 1, 1, {}, kNone, EvalTimePart},
      {N(134), "MINUTES", 1, 1, {}, kNone, EvalTimePart},
      {N(135), "SECONDS", 1, 1, {}, kNone, EvalTimePart},
      {N(107), "MONDAY", 0, 0, {}, kNone, EvalTimeConstant},
      {N(108), "TUESDAY", 0, 0, {}, kNone, EvalTimeConstant},
      {N(109), "WEDNESDAY", 0, 0, {}, kNone, EvalTimeConstant},
      {N(110), "THURSDAY", 0, 0, {}, kNone, EvalTimeConstant},
      {N(111), "FRIDAY", 0, 0, {}, kNone, EvalTimeConstant},
      {N(112), "SATURDAY", 0, 0, {}, kNone, EvalTimeConstant},
      {N(113), "SUNDAY", 0, 0, {}, kNone, EvalTimeConstant},
      {N(114), "JANUARY", 0, 0, {}, kNone, EvalTimeConstant},
      {N(115), "FEBRUARY", 0, 0, {}, kNone, EvalTimeConstant},
      {N(116), "MARCH", 0, 0, {}, kNone, EvalTimeConstant},
      {N(117), "APRIL", 0, 0, {}, kNone, EvalTimeConstant},
      {N(118), "MAY", 0, 0, {}, kNone, EvalTimeConstant},
      {N(119), "JUNE", 0, 0, {}, kNone, EvalTimeConstant},
      {N(120), "JULY", 0, 0, {}, kNone, EvalTimeConstant},
      {N(121), "AUGUST", 0, 0, {}, kNone, EvalTimeConstant},
      {N(122), "SEPTEMBER", 0, 0, {}, kNone, EvalTimeConstant},
      {N(123), "OCTOBER", 0, 0, {}, kNone, EvalTimeConstant},
      {N(124), "NOVEMBER", 0, 0, {}, kNone, EvalTimeConstant},
      {N(125), "DECEMBER", 0, 0, {}, kNone, EvalTimeConstant},
  };
  return table;
}

#undef PLEXORA_WRITE_OPTARGS

// Indexed by term number for a constant-time lookup on every term evaluated.
constexpr int kMaxTerm = 256;

// Maps a term number to its row, with null for numbers that have no row. The initialiser runs
// once, on the first call, and C++ makes other threads wait for it, so lookups need no lock.
// Calling Table from inside it guarantees that the rows exist before pointers to them are taken,
// whichever function is used first.
const std::array<const TermDef*, kMaxTerm>& Index() {
  static const std::array<const TermDef*, kMaxTerm> index = [] {
    // The braces set the whole array to null. Without them the gaps between term numbers would
    // hold indeterminate pointers, and an unknown term could not be told from a known one.
    std::array<const TermDef*, kMaxTerm> a{};
    // The position comes from the row's type and not from its place in the table, so rows may be
    // grouped freely. Two rows with the same number would not be reported: the later one would
    // win. A new row's number must be from 0 to 255, since this write has no range check; the
    // largest number spelled out with N is 196.
    for (const auto& def : Table()) a[static_cast<size_t>(def.type)] = &def;
    return a;
  }();
  return index;
}

}  // namespace

// Compares the exact name, case included, and says nothing about the option's value. GET_ALL
// accepts "index" while GET, with an empty list, accepts no option. The checker turns false into a
// compile error that points at the option itself, so a new option has to be added to its term's
// row before a query can use it.
bool TermDef::Accepts(std::string_view optarg) const {
  return std::find(optargs.begin(), optargs.end(), optarg) != optargs.end();
}

// Null means that there is no such term, and callers have to test for it. Check does so for the
// number a client sent, and reports 300, for example, as an unrecognized TermType. A non-null
// result points into the static table and is not the caller's to free.
const TermDef* FindTermDef(int type) {
  // This runs before the cast below, where a negative number would become a huge index. Numbers 0
  // to 255 pass, and those without a row still come back as null from the index.
  if (type < 0 || type >= kMaxTerm) return nullptr;
  return Index()[static_cast<size_t>(type)];
}

// Decides which options may be given for a query as a whole; CompileProgram asks it about each
// name before compiling the value. The list is independent of the rows above. "durability" is in
// both, "array_limit" is accepted here but by no term, and "return_vals" is known to the write
// terms but refused as a global option. True means that the name is known, not that its value is
// valid.
bool IsGlobalOptarg(std::string_view name) {
  // The order of the names has no effect, since the search compares them one by one. An option
  // meant to work both on a term and globally has to be entered in that term's row and here.
  static constexpr std::string_view kNames[] = {
      "db",
      "use_outdated",
      "noreply",
      "array_limit",
      "identifier_format",
      "time_format",
      "group_format",
      "binary_format",
      "durability",
      "right_bound",
      "left_bound",
      "read_mode",
      "profile",
      "max_batch_rows",
      "min_batch_rows",
      "max_batch_bytes",
      "max_batch_seconds",
      "first_batch_scaledown_factor",
      "conflict",
      "return_changes",
      "default_timezone",
      "index",
      "changefeed_queue_size",
      "include_initial",
      "include_states",
      "include_offsets",
      "include_types",
      "squash",
      "wait_for",
      "timeout",
      "non_atomic",
  };
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace plexora::docserver
