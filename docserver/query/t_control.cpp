// Datums, variables, functions, control flow, logic and arithmetic.
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "docserver/query/endless.h"
#include "docserver/query/slices.h"
#include "docserver/query/terms.h"
#include "docserver/storage/storage.h"

namespace plexora::docserver {

using reql::ErrorType;
using reql::TermType;

Val EvalDatum(Scope& s) {
  const Datum& d = s.term.datum;
  // Arrays and objects can carry pseudo-type objects at any depth and are checked through; a
  // scalar cannot, so it is returned directly.
  if (d.is_array() || d.is_object()) return CheckPseudoTypesDeep(d);
  return d;
}

Val EvalMakeArray(Scope& s) {
  boost::json::array a;
  a.reserve(s.argc());
  for (size_t i = 0; i < s.argc(); ++i) a.push_back(s.ArgDatum(i));
  CheckArrayLimit(s.ctx, a.size());
  return Datum(std::move(a));
}

Val EvalMakeObj(Scope& s) {
  boost::json::object o;
  o.reserve(s.term.optargs.size());
  for (const auto& [key, value] : s.term.optargs) {
    // Each value is evaluated in the environment of the enclosing scope, so variables bound
    // outside the object are visible in it.
    o[key] = ToDatum(s.ctx, Eval(s.ctx, *value, s.env));
  }
  // Checked once the object is complete, because its fields together decide whether it is a valid
  // pseudo-type.
  return CheckPseudoType(Datum(std::move(o)));
}

Val EvalVar(Scope& s) {
  const Val* v = Lookup(s.env, s.term.var_id);
  if (!v) Fail(ErrorType::kInternal, "Variable " + std::to_string(s.term.var_id) + " is unbound.");
  return *v;
}

Val EvalJavascript(Scope& s) {
  Fail(ErrorType::kQueryLogic, "JavaScript terms are not supported by this server.");
}

Val EvalError(Scope& s) {
  if (s.argc() == 0) {
    if (s.ctx.handled_error) throw *s.ctx.handled_error;
    if (s.ctx.defaulting_null) return Datum(nullptr);
    FailLogic("Empty ERROR term outside a default block.");
  }
  Fail(ErrorType::kUser, std::string(AsString(s.ArgDatum(0))));
}

// Builds a closure without running the body. It keeps a pointer to the term, so the term tree must
// outlive the function value.
Val EvalFunc(Scope& s) { return Val::Function(Func{&s.term, s.env}); }

Val EvalFuncall(Scope& s) {
  // `do` with a value in place of its function gives that value.
  Val fv = s.Arg(0);
  if (fv.is_datum()) return fv;
  Func f = ToFunc(fv);
  std::vector<Val> args;
  args.reserve(s.argc() - 1);
  for (size_t i = 1; i < s.argc(); ++i) {
    // A single row reaches the function as its value, not as a selection.
    Val v = s.Arg(i);
    args.push_back(v.kind() == Val::Kind::kSingleSelection ? Val(v.datum()) : std::move(v));
  }
  return CallVal(s.ctx, f, std::move(args));
}

Val EvalBranch(Scope& s) {
  // Tests and values come in pairs with one final alternative, so the count must be odd.
  if (s.argc() % 2 == 0) FailLogic("Cannot call `branch` term with an even number of arguments.");
  for (size_t i = 0; i + 1 < s.argc(); i += 2) {
    // Evaluates the chosen value and no other, so errors or writes in the other branches do not
    // happen. With five arguments the tests are 0 and 2, the values 1 and 3, and the alternative
    // is 4.
    if (Truthy(s.ArgDatum(i))) return s.Arg(i + 1);
  }
  return s.Arg(s.argc() - 1);
}

Val EvalOr(Scope& s) {
  // The answer when there are no arguments.
  Datum last = false;
  for (size_t i = 0; i < s.argc(); ++i) {
    last = s.ArgDatum(i);
    // Returns the deciding value itself, not true, and leaves later arguments unevaluated: null or
    // 3 gives 3.
    if (Truthy(last)) return last;
  }
  return last;
}

Val EvalAnd(Scope& s) {
  Datum last = true;
  for (size_t i = 0; i < s.argc(); ++i) {
    last = s.ArgDatum(i);
    // The first value that is not truthy is the result, again as it stands; if there is none, the
    // last value is.
    if (!Truthy(last)) return last;
  }
  return last;
}

Val EvalNot(Scope& s) { return Datum(!Truthy(s.ArgDatum(0))); }

// Compares each argument with the one before it: for 1 < 3 < 2 the first pair holds and the second
// does not, so the result is false.
Val EvalCompare(Scope& s) {
  Datum prev = s.ArgDatum(0);
  bool result = true;
  for (size_t i = 1; i < s.argc(); ++i) {
    Datum next = s.ArgDatum(i);
    int c = Compare(prev, next);
    bool ok = false;
    switch (s.term.type) {
      case TermType::kEq:
        ok = c == 0;
        break;
      case TermType::kNe:
        ok = c != 0;
        break;
      case TermType::kLt:
        ok = c < 0;
        break;
      case TermType::kLe:
        ok = c <= 0;
        break;
      case TermType::kGt:
        ok = c > 0;
        break;
      default:
        ok = c >= 0;
        break;
    }
    // The loop goes on after a failed pair, so later arguments are still evaluated and their
    // errors still surface.
    result = result && ok;
    prev = std::move(next);
  }
  return Datum(result);
}

namespace {

// Arithmetic results pass through here because a double can overflow to infinity, as 1e308 * 10
// does, and such a value must not become a datum.
Datum Finite(double d) {
  if (!std::isfinite(d)) FailLogic("Non-finite number: " + std::string(d > 0 ? "inf" : "-inf"));
  return d;
}

Datum Repeat(const boost::json::array& a, const Datum& times, size_t limit) {
  int64_t n = AsInteger(times);
  if (n < 0) FailLogic("Cannot multiply an ARRAY by a negative number.");
  // Must precede the size check, which divides by the size of the array.
  if (a.empty()) return boost::json::array{};
  // The size is known before a single copy is made: a huge count must not
  // take the server's memory first.
  if (static_cast<uint64_t>(n) > limit / a.size()) {
    Fail(ErrorType::kResourceLimit,
         "Array over size limit `" + std::to_string(limit) +
             "`.  To raise the number of allowed elements, modify the `array_limit` option to "
             "`.run` (not available in the Data Explorer), or use an index.");
  }
  boost::json::array out;
  for (int64_t i = 0; i < n; ++i) out.insert(out.end(), a.begin(), a.end());
  return out;
}

// The type of the left operand picks the operation, and the right one must fit it: strings and
// arrays concatenate, and a time moves by a number of seconds.
Datum Add(const Datum& a, const Datum& b) {
  switch (TypeOf(a)) {
    case DatumType::kNumber:
      return Finite(Num(a) + AsNumber(b));
    case DatumType::kString: {
      std::string out(a.get_string());
      out += AsString(b);
      return Datum(out);
    }
    case DatumType::kArray: {
      boost::json::array out = a.get_array();
      const auto& more = AsArray(b);
      out.insert(out.end(), more.begin(), more.end());
      return out;
    }
    case DatumType::kTime:
      // The moved time keeps the zone of the original.
      return MakeTime(TimeEpoch(a) + AsNumber(b), TimeZone(a));
    default:
      FailType("NUMBER", a);
  }
}

Datum Sub(const Datum& a, const Datum& b) {
  if (TypeOf(a) == DatumType::kTime) {
    if (TypeOf(b) == DatumType::kTime) {
      // In the milliseconds times are kept in, so that the difference of
      // two times is as exact as they are.
      auto ms = [](const Datum& t) { return std::llround(TimeEpoch(t) * 1000); };
      return Finite(static_cast<double>(ms(a) - ms(b)) / 1000);
    }
    return MakeTime(TimeEpoch(a) - AsNumber(b), TimeZone(a));
  }
  return Finite(AsNumber(a) - AsNumber(b));
}

Datum Mul(const Datum& a, const Datum& b, size_t limit) {
  if (a.is_array()) return Repeat(a.get_array(), b, limit);
  // The array may stand on either side, but the other operand must be a number; anything else
  // falls through to the numeric case.
  if (b.is_array() && a.is_number()) return Repeat(b.get_array(), a, limit);
  return Finite(AsNumber(a) * AsNumber(b));
}

Datum Div(const Datum& a, const Datum& b) {
  double x = AsNumber(a), y = AsNumber(b);
  // Tested before dividing, as a double division would quietly give infinity or NaN.
  if (y == 0) FailLogic("Cannot divide by zero.");
  return Finite(x / y);
}

Datum Mod(const Datum& a, const Datum& b) {
  int64_t x = AsInteger(a), y = AsInteger(b);
  // An integer remainder by zero is undefined in C++, so it has to be refused first.
  if (y == 0) FailLogic("Cannot take a number modulo 0.");
  // The remainder takes the sign of the dividend: -7 modulo 3 is -1.
  return static_cast<double>(x % y);
}

// A sum with a time in it, wherever it stands, is that time moved by the
// other terms, which must all be numbers.
std::optional<Datum> AddToTime(const std::vector<Datum>& terms) {
  // Finds the first time among the terms. A second one would reach AsNumber below as an ordinary
  // term.
  auto time = std::find_if(terms.begin(), terms.end(),
                           [](const Datum& d) { return TypeOf(d) == DatumType::kTime; });
  if (time == terms.end()) return std::nullopt;
  double seconds = 0;
  for (auto it = terms.begin(); it != terms.end(); ++it) {
    if (it != time) seconds += AsNumber(*it);
  }
  // 5 + time + 10 gives the time moved by 15 seconds, in its own zone.
  return MakeTime(TimeEpoch(*time) + seconds, TimeZone(*time));
}

}  // namespace

Val EvalArith(Scope& s) {
  // All addends are evaluated before any is added, because a time further along changes how the
  // earlier numbers are treated. Adding pairwise from the left would fail on a number followed by
  // a time.
  if (s.term.type == TermType::kAdd && s.argc() > 1) {
    std::vector<Datum> terms;
    for (size_t i = 0; i < s.argc(); ++i) terms.push_back(s.ArgDatum(i));
    if (auto moved = AddToTime(terms)) return *moved;
    Datum sum = terms[0];
    for (size_t i = 1; i < terms.size(); ++i) sum = Add(sum, terms[i]);
    return sum;
  }
  Datum acc = s.ArgDatum(0);
  // A lone operand never enters the loop, where the type checks are made, so it is checked here. A
  // sum of one term returns it whatever its type.
  if (s.argc() == 1 && !acc.is_number() && s.term.type != TermType::kAdd) FailType("NUMBER", acc);
  for (size_t i = 1; i < s.argc(); ++i) {
    Datum next = s.ArgDatum(i);
    switch (s.term.type) {
      case TermType::kAdd:
        acc = Add(acc, next);
        break;
      case TermType::kSub:
        acc = Sub(acc, next);
        break;
      case TermType::kMul:
        // Multiplication gets the array limit because it can repeat an array.
        acc = Mul(acc, next, s.ctx.array_limit);
        break;
      case TermType::kDiv:
        acc = Div(acc, next);
        break;
      default:
        acc = Mod(acc, next);
        break;
    }
  }
  return acc;
}

Val EvalDefault(Scope& s) {
  std::optional<QueryError> caught;
  try {
    Val v = s.Arg(0);
    if (!(v.kind() == Val::Kind::kDatum && v.datum().is_null()) &&
        !(v.kind() == Val::Kind::kSingleSelection && v.datum().is_null())) {
      return v;
    }
  } catch (QueryError& e) {
    // Only a missing value is defaulted; every other failure stands.
    if (e.type != reql::ResponseType::kRuntimeError || e.error != ErrorType::kNonExistence) throw;
    caught = std::move(e);
  }
  const QueryError* outer = s.ctx.handled_error;
  const bool outer_null = s.ctx.defaulting_null;
  s.ctx.handled_error = caught ? &*caught : nullptr;
  s.ctx.defaulting_null = !caught;
  struct Restore {
    EvalContext& ctx;
    const QueryError* outer;
    bool outer_null;
    ~Restore() {
      ctx.handled_error = outer;
      ctx.defaulting_null = outer_null;
    }
  } restore{s.ctx, outer, outer_null};
  Val d = s.Arg(1);
  if (d.kind() == Val::Kind::kFunc) {
    Datum why = caught ? Datum(caught->message) : Datum(nullptr);
    return CallVal(s.ctx, d.func(), {Val(why)});
  }
  return d;
}

namespace {

// Adds one write result into the sum of a FOR_EACH: counters add up, lists
// concatenate, the first error stays the first.
void MergeWriteResult(boost::json::object& sum, const boost::json::object& one) {
  for (const auto& kv : one) {
    auto it = sum.find(kv.key());
    // A field seen for the first time is taken over as it is. After that, {inserted: 1} and
    // {inserted: 2, errors: 1} make {inserted: 3, errors: 1}.
    if (it == sum.end()) {
      sum[kv.key()] = kv.value();
    } else if (it->value().is_number() && kv.value().is_number()) {
      it->value() = Num(it->value()) + Num(kv.value());
    } else if (it->value().is_array() && kv.value().is_array()) {
      // If the two values are neither both numbers nor both arrays, no branch applies and the
      // earlier value remains.
      auto& a = it->value().get_array();
      a.insert(a.end(), kv.value().get_array().begin(), kv.value().get_array().end());
    }
  }
}

}  // namespace

Val EvalForEach(Scope& s) {
  Rows rows = ToRows(s.ctx, s.Arg(0));
  Callable f = s.ArgCallable(1);
  boost::json::object sum;
  for (auto& row : rows) {
    Datum r = f(s.ctx, {Val(std::move(row))});
    if (TypeOf(r) != DatumType::kObject && !r.is_array()) {
      Fail(r.is_null() ? ErrorType::kNonExistence : ErrorType::kQueryLogic,
           "FOR_EACH expects one or more basic write queries.  Expected type ARRAY but found " +
               std::string(TypeName(r)) + ".");
    }
    auto add = [&](const Datum& one) {
      if (TypeOf(one) != DatumType::kObject) {
        FailLogic(
            "FOR_EACH expects one or more basic write queries.  Expected type OBJECT but "
            "found " +
            std::string(TypeName(one)) + ".");
      }
      MergeWriteResult(sum, one.get_object());
    };
    if (r.is_array()) {
      for (const auto& one : r.get_array()) add(one);
    } else {
      add(r);
    }
  }
  return Datum(std::move(sum));
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

[[noreturn]] void CannotCoerce(std::string_view from, std::string_view to) {
  FailLogic("Cannot coerce " + std::string(from) + " to " + std::string(to) + ".");
}

// What a refused coercion names a value by: a binary by its own name, a
// time as the object it is on the wire.
[[noreturn]] void CannotCoerce(DatumType from, std::string_view to) {
  CannotCoerce(from == DatumType::kBinary ? "BINARY"
               : from == DatumType::kTime ? "OBJECT"
                                          : TypeName(from),
               to);
}

// The same for an array or an object, except that a time keeps its own
// name: it is not taken apart into its fields here.
[[noreturn]] void CannotCoerceToFields(DatumType from, std::string_view to) {
  if (from == DatumType::kTime) CannotCoerce(TypeName(from), to);
  CannotCoerce(from, to);
}

}  // namespace

Val EvalCoerceTo(Scope& s) {
  Val v = s.Arg(0);
  std::string to = Lower(AsString(s.ArgDatum(1)));
  std::string upper = to;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!v.is_datum() && v.kind() != Val::Kind::kSingleSelection) {
    if (to != "array" && to != "object") CannotCoerce(v.KindName(), upper);
    Rows rows = ToRows(s.ctx, v);
    CheckArrayLimit(s.ctx, rows.size());
    Datum array(boost::json::array(rows.begin(), rows.end()));
    if (to == "array") return array;
    v = Val(std::move(array));
  }
  Datum d = ToDatum(s.ctx, v);
  DatumType t = TypeOf(d);
  if (to == "string") {
    if (t == DatumType::kString) return d;
    if (t == DatumType::kBinary) return Datum(BinaryBytes(d));
    CheckNoUnbounded(d);
    return Datum(ToJson(d));
  }
  if (to == "array") {
    if (t == DatumType::kArray) return d;
    if (t == DatumType::kObject) {
      boost::json::array out;
      for (const auto* kv : SortedFields(d.get_object())) {
        out.push_back(boost::json::array{kv->key(), kv->value()});
      }
      return Datum(std::move(out));
    }
    CannotCoerceToFields(t, "ARRAY");
  }
  if (to == "object") {
    if (t == DatumType::kObject) return d;
    if (t != DatumType::kArray) CannotCoerceToFields(t, "OBJECT");
    boost::json::object out;
    for (const auto& pair : d.get_array()) {
      if (!pair.is_array()) FailType("ARRAY", pair);
      if (pair.get_array().size() != 2) {
        FailLogic("Expected array of size 2, but got size " +
                  std::to_string(pair.get_array().size()) + ".");
      }
      out[AsString(pair.get_array()[0])] = pair.get_array()[1];
    }
    return Datum(std::move(out));
  }
  if (to == "number") {
    if (t == DatumType::kNumber) return d;
    if (t != DatumType::kString) CannotCoerce(t, "NUMBER");
    auto parsed = ParseJson(d.get_string());
    if (!parsed || !parsed->is_number()) {
      FailLogic("Could not coerce `" + std::string(d.get_string()) + "` to NUMBER.");
    }
    return Datum(Num(*parsed));
  }
  if (to == "bool") return Datum(Truthy(d));
  if (to == "null") {
    if (t == DatumType::kNull) return d;
    CannotCoerce(t, "NULL");
  }
  if (to == "binary") {
    if (t == DatumType::kBinary) return d;
    if (t == DatumType::kString) return MakeBinary(d.get_string());
    CannotCoerce(t, "BINARY");
  }
  FailLogic("Unknown Type: " + upper);
}

Val EvalTypeOf(Scope& s) { return Datum(s.Arg(0).TypeOfName()); }

Val EvalUuid(Scope& s) {
  if (s.argc() == 0) return Datum(NewUuid());
  // A name-based (version 5) UUID in RethinkDB's own namespace, so that a
  // name gives the same UUID here as there.
  static constexpr unsigned char kNamespace[16] = {0x91, 0x46, 0x1c, 0x99, 0xf8, 0x9d, 0x49, 0xd2,
                                                   0xaf, 0x96, 0xd8, 0xe2, 0xe1, 0x4e, 0x9b, 0x58};
  Datum name_d = s.ArgDatum(0);
  const auto& name = AsString(name_d);
  // The length is passed explicitly because these are raw bytes, not terminated text.
  std::string input(reinterpret_cast<const char*>(kNamespace), sizeof kNamespace);
  input.append(name.data(), name.size());
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Sets the upper half of the byte to version 5 and keeps the lower half: 0xab becomes 0x5b.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  // Sets the top two bits to binary 10, the standard UUID variant: 0xff becomes 0xbf.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Uses the first 16 of the 20 digest bytes. The dashes before bytes 4, 6, 8 and 10 give the
  // usual 8-4-4-4-12 grouping.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return Datum(out);
}

namespace {

// The first key that an object of valid JSON text has twice, if any.
std::optional<std::string> DuplicateKey(std::string_view text) {
  struct Level {
    bool object;
    bool expect_key;
    std::set<std::string> keys;
  };
  std::vector<Level> levels;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{' || c == '[') {
      levels.push_back({c == '{', c == '{', {}});
    } else if (c == '}' || c == ']') {
      if (!levels.empty()) levels.pop_back();
    } else if (c == ',' && !levels.empty() && levels.back().object) {
      levels.back().expect_key = true;
    } else if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (!levels.empty() && levels.back().expect_key) {
        levels.back().expect_key = false;
        auto key = ParseJson(text.substr(i, end + 1 - i));
        if (key && key->is_string()) {
          std::string k(key->get_string());
          if (!levels.back().keys.insert(k).second) return k;
        }
      }
      i = end;
    }
  }
  return std::nullopt;
}

}  // namespace

Val EvalJson(Scope& s) {
  std::string text(AsString(s.ArgDatum(0)));
  auto parsed = ParseJson(text);
  if (!parsed) FailLogic("Failed to parse \"" + std::string(text) + "\" as JSON.");
  if (auto dup = DuplicateKey(text)) FailLogic("Duplicate key \"" + *dup + "\" in JSON.");
  return CheckPseudoTypesDeep(std::move(*parsed));
}

namespace {

// RethinkDB writes objects with their keys in order.
Datum SortedKeys(const Datum& d) {
  if (d.is_array()) {
    boost::json::array out;
    // The order of an array has meaning and is kept; objects inside it are still sorted.
    for (const auto& e : d.get_array()) out.push_back(SortedKeys(e));
    return out;
  }
  if (!d.is_object()) return d;
  // Sorts pointers to the fields, so no value is copied until the result is built. They point into
  // d, which must stay unchanged meanwhile.
  std::vector<const boost::json::key_value_pair*> fields;
  for (const auto& kv : d.get_object()) fields.push_back(&kv);
  std::sort(fields.begin(), fields.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  boost::json::object out;
  // Boost.JSON objects keep insertion order, so inserting in sorted order fixes the order in the
  // written text. Nested objects are sorted by the recursion.
  for (const auto* kv : fields) out[kv->key()] = SortedKeys(kv->value());
  return out;
}

}  // namespace

Val EvalToJsonString(Scope& s) {
  Datum d = s.ArgDatum(0);
  CheckNoUnbounded(d);
  return Datum(ToJson(SortedKeys(d)));
}

Val EvalArgs(Scope& s) { return s.ArgDatum(0); }

Val EvalRange(Scope& s) {
  constexpr int64_t kMaxRange = 10'000'000;
  if (s.argc() == 0) return EndlessStream(std::make_shared<Endless>());
  int64_t start = 0, end = 0;
  if (s.argc() == 1) {
    end = AsInteger(s.ArgDatum(0));
  } else {
    start = AsInteger(s.ArgDatum(0));
    end = AsInteger(s.ArgDatum(1));
  }
  if (end - start > kMaxRange) {
    Fail(ErrorType::kResourceLimit,
         "RANGE of more than " + std::to_string(kMaxRange) + " numbers is not supported.");
  }
  Rows rows;
  for (int64_t i = start; i < end; ++i) rows.push_back(static_cast<double>(i));
  return Val::Stream(std::move(rows));
}

}  // namespace plexora::docserver
