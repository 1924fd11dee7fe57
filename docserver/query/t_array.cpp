// Arrays, sets and numbers: PREPEND, INSERT_AT, DELETE_AT, CHANGE_AT,
// SPLICE_AT, OFFSETS_OF, SET_INSERT, SET_UNION, SET_INTERSECTION,
// SET_DIFFERENCE, SAMPLE, INFO, ROUND, CEIL, FLOOR, the BIT_ terms and
// RANDOM.
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

#include "docserver/query/terms.h"
#include "docserver/storage/storage.h"

namespace plexora::docserver {

using reql::ErrorType;
using reql::TermType;

namespace {

// Returns a copy, since the evaluated argument is a local that ends with this call.
boost::json::array ArgArray(Scope& s, size_t i) {
  Datum d = s.ArgDatum(i);
  return AsArray(d);
}

void CheckLimit(Scope& s, const boost::json::array& a) { CheckArrayLimit(s.ctx, a.size()); }

// An index into an array of `size`, counted from the end when negative;
// `size` itself is valid where elements are inserted.
size_t Position(int64_t i, size_t size, bool inserting) {
  auto n = static_cast<int64_t>(size);
  int64_t at = i < 0 ? i + n + (inserting ? 1 : 0) : i;
  if (at < 0) Fail(ErrorType::kNonExistence, "Index out of bounds: " + std::to_string(i));
  if (at > n || (!inserting && at == n)) {
    Fail(ErrorType::kNonExistence, "Index `" + std::to_string(i) +
                                       "` out of bounds for array of size: `" + std::to_string(n) +
                                       "`.");
  }
  return static_cast<size_t>(at);
}

bool Contains(const boost::json::array& a, const Datum& v) {
  return std::any_of(a.begin(), a.end(), [&](const Datum& e) { return Equal(e, v); });
}

// The distinct elements of `a`, in the order they first appear.
boost::json::array Distinct(const boost::json::array& a) {
  // Compares each element with all those kept so far, so the cost grows with the square of the
  // number of distinct elements.
  boost::json::array out;
  for (const auto& e : a) {
    if (!Contains(out, e)) out.push_back(e);
  }
  return out;
}

uint64_t RandomBits() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// Keeps the top 53 bits, which a double holds exactly, and scales them by 2^-53. The result is at
// least 0 and below 1, as the largest is (2^53 - 1) / 2^53.
double RandomUnit() { return static_cast<double>(RandomBits() >> 11) * 0x1.0p-53; }

}  // namespace

Val EvalPrepend(Scope& s) {
  boost::json::array a = ArgArray(s, 0);
  a.insert(a.begin(), s.ArgDatum(1));
  CheckLimit(s, a);
  return Datum(std::move(a));
}

Val EvalInsertAt(Scope& s) {
  boost::json::array a = ArgArray(s, 0);
  // In insertion mode an index equal to the size, or -1, appends.
  size_t at = Position(AsInteger(s.ArgDatum(1)), a.size(), true);
  a.insert(a.begin() + static_cast<std::ptrdiff_t>(at), s.ArgDatum(2));
  CheckLimit(s, a);
  return Datum(std::move(a));
}

Val EvalSpliceAt(Scope& s) {
  boost::json::array a = ArgArray(s, 0);
  // The position is worked out against the array before the new elements go in.
  size_t at = Position(AsInteger(s.ArgDatum(1)), a.size(), true);
  boost::json::array more = ArgArray(s, 2);
  a.insert(a.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
  CheckLimit(s, a);
  return Datum(std::move(a));
}

Val EvalDeleteAt(Scope& s) {
  boost::json::array a = ArgArray(s, 0);
  int64_t i = AsInteger(s.ArgDatum(1));
  if (s.argc() == 2) {
    a.erase(a.begin() + static_cast<std::ptrdiff_t>(Position(i, a.size(), false)));
    return Datum(std::move(a));
  }
  // A range: both ends count from the end when negative, and the end may
  // be the size itself.
  auto n = static_cast<int64_t>(a.size());
  auto end_of = [n](int64_t at) {
    if (at < 0 && at + n < 0) {
      Fail(ErrorType::kNonExistence, "Index out of bounds: " + std::to_string(at));
    }
    if (at > n) {
      Fail(ErrorType::kNonExistence, "Index `" + std::to_string(at) +
                                         "` out of bounds for array of size: `" +
                                         std::to_string(n) + "`.");
    }
    return at < 0 ? at + n : at;
  };
  int64_t from = end_of(i);
  int64_t to = end_of(AsInteger(s.ArgDatum(2)));
  if (to < from) {
    FailLogic("Start index `" + std::to_string(from) + "` is greater than end index `" +
              std::to_string(to) + "`.");
  }
  a.erase(a.begin() + from, a.begin() + to);
  return Datum(std::move(a));
}

Val EvalChangeAt(Scope& s) {
  boost::json::array a = ArgArray(s, 0);
  // The place must already hold an element; this term cannot append.
  size_t at = Position(AsInteger(s.ArgDatum(1)), a.size(), false);
  a[at] = s.ArgDatum(2);
  return Datum(std::move(a));
}

Val EvalOffsetsOf(Scope& s) {
  Rows rows = ToRows(s.ctx, s.Arg(0));
  Callable want = s.ArgCallable(1);
  Rows out;
  for (size_t i = 0; i < rows.size(); ++i) {
    // A function is used as a test on each row, while any other value is compared for equality. On
    // [5, 7, 5], the value 5 gives offsets 0 and 2.
    if (want.is_func() ? Truthy(want(s.ctx, {Val(rows[i])})) : Equal(rows[i], want.constant)) {
      out.emplace_back(static_cast<double>(i));
    }
  }
  Val seq = s.Arg(0);
  return LikeSequence(seq, std::move(out), false);
}

// Each operation removes duplicates from the left array as well, and results follow the order of
// first appearance.
Val EvalSetOp(Scope& s) {
  boost::json::array a = ArgArray(s, 0);
  boost::json::array out;
  // Numbered here: the driver's term list has no set operations.
  switch (static_cast<int>(s.term.type)) {
    case 88: {  // SET_INSERT
      // Inserting 2 into [1, 1, 2] gives [1, 2]: the repeated 1 goes, and 2 is already there.
      out = Distinct(a);
      Datum v = s.ArgDatum(1);
      if (!Contains(out, v)) out.push_back(std::move(v));
      break;
    }
    case 90: {  // SET_UNION
      boost::json::array b = ArgArray(s, 1);
      // The right array is appended before duplicates are removed, so left elements keep their
      // places and new ones follow.
      a.insert(a.end(), b.begin(), b.end());
      out = Distinct(a);
      break;
    }
    case 89: {  // SET_INTERSECTION
      boost::json::array b = ArgArray(s, 1);
      // Order comes from the left array; the right one serves for lookup.
      for (const auto& e : Distinct(a)) {
        if (Contains(b, e)) out.push_back(e);
      }
      break;
    }
    default: {  // SET_DIFFERENCE
      boost::json::array b = ArgArray(s, 1);
      for (const auto& e : Distinct(a)) {
        if (!Contains(b, e)) out.push_back(e);
      }
      break;
    }
  }
  // Checked on the result, so large inputs with a small outcome pass.
  CheckLimit(s, out);
  return Datum(std::move(out));
}

// DIFFERENCE: the first sequence without any value of the second, in its
// order and with its repeats (SET_DIFFERENCE drops those).
Val EvalDifference(Scope& s) {
  Val seq = s.Arg(0);
  Rows rows = ToRows(s.ctx, seq);
  Rows gone = ToRows(s.ctx, s.Arg(1));
  Rows out;
  for (auto& e : rows) {
    if (std::none_of(gone.begin(), gone.end(), [&](const Datum& g) { return Equal(e, g); })) {
      out.push_back(std::move(e));
    }
  }
  return LikeSequence(seq, std::move(out), false);
}

Val EvalSample(Scope& s) {
  Val seq = s.Arg(0);
  int64_t n = AsInteger(s.ArgDatum(1));
  // Must come before the cast to size_t below, which would turn a negative count into a huge one.
  if (n < 0)
    FailLogic("Number of items to sample must be non-negative, got `" + std::to_string(n) + "`.");
  Rows rows = ToRows(s.ctx, seq);
  // A partial Fisher-Yates shuffle: the first n are a uniform sample.
  size_t k = std::min(rows.size(), static_cast<size_t>(n));
  for (size_t i = 0; i < k; ++i) {
    // Draws from the places i to the end, so a row may stay where it is and rows already chosen
    // are not drawn again.
    size_t j = i + static_cast<size_t>(RandomBits() % (rows.size() - i));
    std::swap(rows[i], rows[j]);
  }
  rows.resize(k);
  return LikeSequence(seq, std::move(rows), true);
}

Val EvalInfo(Scope& s) {
  Val v = s.Arg(0);
  boost::json::object o;
  switch (v.kind()) {
    case Val::Kind::kDatum:
      o["type"] = std::string(TypeName(v.datum()));
      // r.minval and r.maxval have no form to show.
      if (TypeOf(v.datum()) != DatumType::kMinval && TypeOf(v.datum()) != DatumType::kMaxval) {
        o["value"] = PrettyLines(v.datum());
      }
      return Datum(std::move(o));
    case Val::Kind::kDb:
      o["id"] = v.db().id;
      o["name"] = v.db().name;
      o["type"] = "DB";
      return Datum(std::move(o));
    case Val::Kind::kTable: {
      const auto& t = *v.table();
      boost::json::object db;
      db["id"] = t.db_id;
      db["name"] = t.db_name;
      db["type"] = "DB";
      boost::json::array indexes;
      for (const auto& i : t.indexes) indexes.push_back(boost::json::string(i.name));
      o["db"] = std::move(db);
      // One server holds the whole table: its estimate is the count.
      o["doc_count_estimates"] =
          boost::json::array{static_cast<double>(s.ctx.storage->CountTable(t.tid))};
      o["id"] = t.id;
      o["indexes"] = std::move(indexes);
      o["name"] = t.name;
      o["primary_key"] = t.primary_key;
      o["type"] = "TABLE";
      return Datum(std::move(o));
    }
    case Val::Kind::kFunc:
      o["type"] = "FUNCTION";
      return Datum(std::move(o));
    default:
      o["type"] = v.TypeOfName();
      return Datum(std::move(o));
  }
}

Val EvalRound(Scope& s) {
  double d = AsNumber(s.ArgDatum(0));
  switch (static_cast<int>(s.term.type)) {
    case 183:  // FLOOR
      return Datum(std::floor(d));
    case 184:  // CEIL
      return Datum(std::ceil(d));
    default:
      // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
      return Datum(std::round(d));
  }
}

namespace {

// An operand of a bit operation: an integer a double holds exactly, below
// 2^53 itself.
int64_t BitOperand(const Datum& d) {
  int64_t n = AsInteger(d);
  if (n == (int64_t{1} << 53) || n == -(int64_t{1} << 53)) {
    FailLogic("Integer too large: " + std::to_string(n));
  }
  return n;
}

}  // namespace

Val EvalBit(Scope& s) {
  auto t = static_cast<int>(s.term.type);
  int64_t acc = BitOperand(s.ArgDatum(0));
  if (t == 194) return Datum(static_cast<double>(~acc));  // BIT_NOT
  double shifted = 0;
  bool is_shifted = false;
  for (size_t i = 1; i < s.argc(); ++i) {
    int64_t b = BitOperand(s.ArgDatum(i));
    if (t == 195 && b >= 0) {
      // A left shift is a multiplication, past 64 bits too.
      shifted = std::ldexp(is_shifted ? shifted : static_cast<double>(acc),
                           static_cast<int>(std::min<int64_t>(b, 2000)));
      is_shifted = true;
      continue;
    }
    switch (t) {
      case 191:
        acc &= b;
        break;
      case 192:
        acc |= b;
        break;
      case 193:
        acc ^= b;
        break;
      case 195:  // BIT_SAL
        acc = b >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(acc) << b);
        break;
      default:  // BIT_SAR
        acc = b >= 64 ? (acc < 0 ? -1 : 0) : acc >> b;
        break;
    }
  }
  if (is_shifted) return Datum(shifted);
  return Datum(static_cast<double>(acc));
}

Val EvalRandom(Scope& s) {
  bool as_float = false;
  if (auto f = s.OptargDatum("float")) as_float = AsBool(*f);
  // Without bounds the result is a fraction from 0 up to but not including 1, whether or not float
  // was given.
  if (s.argc() == 0) return Datum(RandomUnit());
  double lo = 0, hi = 0;
  if (s.argc() == 1) {
    // A single argument is the upper bound, and the lower one stays 0.
    hi = AsNumber(s.ArgDatum(0));
  } else {
    lo = AsNumber(s.ArgDatum(0));
    hi = AsNumber(s.ArgDatum(1));
  }
  // Returns before the checks on whole and ordered bounds, so a float range may have fractional or
  // reversed bounds.
  if (as_float) return Datum(lo + (hi - lo) * RandomUnit());
  if (lo != std::floor(lo) || hi != std::floor(hi)) {
    FailLogic("Upper bound (" + ToJson(Datum(hi)) +
              ") could not be safely converted to an integer.");
  }
  // Also ensures that span is at least 1, since a modulo by zero is undefined.
  if (hi <= lo) {
    FailLogic("Lower bound (" + ToJson(Datum(lo)) + ") is not less than upper bound (" +
              ToJson(Datum(hi)) + ").");
  }
  auto span = static_cast<uint64_t>(hi - lo);
  // The upper bound is excluded: for 5 and 8 the span is 3 and the results are 5, 6 or 7.
  return Datum(lo + static_cast<double>(RandomBits() % span));
}

}  // namespace plexora::docserver
