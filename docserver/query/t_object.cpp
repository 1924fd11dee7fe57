// Fields and objects: GET_FIELD, BRACKET, PLUCK, WITHOUT, MERGE,
// HAS_FIELDS, KEYS, VALUES, OBJECT, APPEND, LITERAL. The ones that work on
// one object also work on a sequence of them, element by element.
#include <algorithm>

#include "docserver/query/terms.h"

namespace plexora::docserver {

using reql::ErrorType;

namespace {

// A value that is no object where `term` wants one. A time is refused by
// its type, as it is an object on the wire; anything else by its value.
[[noreturn]] void NotAnObject(const Datum& d, std::string_view term) {
  if (TypeOf(d) == DatumType::kTime) {
    FailLogic("Cannot call `" + std::string(term) + "` on objects of type `PTYPE<TIME>`.");
  }
  Fail(
      d.is_null() ? ErrorType::kNonExistence : ErrorType::kQueryLogic,
      "Cannot perform " + std::string(term) + " on a non-object non-sequence `" + ToJson(d) + "`.");
}

Datum GetField(const Datum& obj, const std::string& key, std::string_view term = "get_field") {
  if (TypeOf(obj) != DatumType::kObject) NotAnObject(obj, term);
  auto it = obj.get_object().find(key);
  if (it == obj.get_object().end()) {
    Fail(ErrorType::kNonExistence, "No attribute `" + key + "` in object:\n" + Pretty(obj));
  }
  return it->value();
}

// A field of every row of a sequence: rows without it, and nulls, are left
// out; a row that cannot have fields is an error, as RethinkDB has it.
Val FieldOfEach(Scope& s, const Val& v, const std::string& key, std::string_view term) {
  // The continue statements leave the switch and go on to the next row. A field that is present
  // but null is kept: reading "a" from [{a: 1}, {b: 2}, null, {a: null}] gives [1, null].
  Rows out;
  for (auto& row : ToRows(s.ctx, v)) {
    switch (TypeOf(row)) {
      case DatumType::kObject: {
        auto it = row.get_object().find(key);
        if (it != row.get_object().end()) out.push_back(it->value());
        continue;
      }
      case DatumType::kNull:
        continue;
      case DatumType::kArray:
        FailLogic("Cannot perform " + std::string(term) + " on a sequence of sequences.");
      case DatumType::kTime:
        FailLogic("Cannot call `" + std::string(term) + "` on objects of type `PTYPE<TIME>`.");
      default:
        FailLogic("Cannot perform " + std::string(term) + " on a non-object non-sequence `" +
                  ToJson(row) + "`.");
    }
  }
  return LikeSequence(v, std::move(out), false);
}

bool IsSequence(const Val& v) { return v.is_sequence() || v.kind() == Val::Kind::kSelection; }

// Applies `f` to the object, or to each element of a sequence (a selection
// stays a selection when the function keeps rows whole).
template <class F>
Val EachObject(Scope& s, const Val& v, F f) {
  // The function is applied to each row in turn, so a failure on one row fails the whole term.
  // Anything that is not a sequence is converted to a datum and handled once.
  if (IsSequence(v)) {
    Rows out;
    for (auto& row : ToRows(s.ctx, v)) out.push_back(f(row));
    return LikeSequence(v, std::move(out), false);
  }
  return f(ToDatum(s.ctx, v));
}

// A row that PLUCK or WITHOUT can take fields from; null is a missing value.
void RequireFields(const Datum& row, std::string_view term) {
  if (TypeOf(row) == DatumType::kObject) return;
  if (TypeOf(row) == DatumType::kArray) {
    FailLogic("Cannot perform " + std::string(term) + " on a sequence of sequences.");
  }
  NotAnObject(row, term);
}

// PLUCK's and WITHOUT's selectors: a field name, an array of selectors, or
// an object naming fields (true) and nested selectors.
void Pluck(const Datum& from, const Datum& selector, boost::json::object& into) {
  // Callers check whole rows with RequireFields where a wrong type should be an error. At deeper
  // levels a value that is not an object simply contributes nothing.
  if (TypeOf(from) != DatumType::kObject) return;
  const auto& obj = from.get_object();
  if (selector.is_string()) {
    auto it = obj.find(selector.get_string());
    if (it != obj.end()) into[it->key()] = it->value();
  } else if (selector.is_array()) {
    // The selectors of an array all write into the same result, so their fields add up.
    for (const auto& s : selector.get_array()) Pluck(from, s, into);
  } else if (TypeOf(selector) == DatumType::kObject) {
    for (const auto& kv : selector.get_object()) {
      auto it = obj.find(kv.key());
      if (it == obj.end()) continue;
      // A true takes the whole field and a false takes nothing. Other selector values go down into
      // the field: {a: {b: true}} applied to {a: {b: 1, c: 2}, d: 3} gives {a: {b: 1}}.
      if (kv.value().is_bool()) {
        if (kv.value().get_bool()) into[it->key()] = it->value();
        continue;
      }
      if (TypeOf(it->value()) == DatumType::kObject) {
        boost::json::object sub;
        Pluck(it->value(), kv.value(), sub);
        into[it->key()] = std::move(sub);
      } else if (it->value().is_array()) {
        // A nested selector is applied to each element, and one result is pushed for each, so
        // length and positions are kept: {a: {b: true}} on {a: [{b: 1, c: 2}, {c: 3}]} gives {a:
        // [{b: 1}, {}]}.
        boost::json::array sub;
        for (const auto& e : it->value().get_array()) {
          boost::json::object one;
          Pluck(e, kv.value(), one);
          sub.push_back(std::move(one));
        }
        into[it->key()] = std::move(sub);
      }
    }
  } else {
    FailLogic("Invalid path argument `" + ToJson(selector) + "`.");
  }
}

// Removes fields in place, so the caller has to pass a value of its own; EvalWithout hands in a
// copy of the row.
void Without(Datum& from, const Datum& selector) {
  if (TypeOf(from) != DatumType::kObject) return;
  auto& obj = from.get_object();
  if (selector.is_string()) {
    obj.erase(selector.get_string());
  } else if (selector.is_array()) {
    for (const auto& s : selector.get_array()) Without(from, s);
  } else if (TypeOf(selector) == DatumType::kObject) {
    for (const auto& kv : selector.get_object()) {
      auto it = obj.find(kv.key());
      if (it == obj.end()) continue;
      if (kv.value().is_bool()) {
        if (kv.value().get_bool()) obj.erase(kv.key());
      } else {
        // The nested value is edited through a reference and stays even when it ends up empty:
        // removing {a: {b: true}} from {a: {b: 1}} leaves {a: {}}.
        Without(it->value(), kv.value());
      }
    }
  } else {
    FailLogic("Invalid path argument `" + ToJson(selector) + "`.");
  }
}

// A field holding null counts as absent at every depth. An array asks for all its selectors on the
// same object, so an empty one is satisfied by any object.
bool HasField(const Datum& obj, const Datum& selector) {
  if (TypeOf(obj) != DatumType::kObject) return false;
  const auto& o = obj.get_object();
  if (selector.is_string()) {
    auto it = o.find(selector.get_string());
    return it != o.end() && !it->value().is_null();
  }
  if (selector.is_array()) {
    return std::all_of(selector.get_array().begin(), selector.get_array().end(),
                       [&](const Datum& s) { return HasField(obj, s); });
  }
  if (TypeOf(selector) == DatumType::kObject) {
    for (const auto& kv : selector.get_object()) {
      auto it = o.find(kv.key());
      if (it == o.end() || it->value().is_null()) return false;
      // A bool asks for no more than presence, which the line above has settled; other values are
      // tested against the nested value. {a: {b: true}} fails on {a: {b: null}}: a is there, but b
      // is null.
      if (!kv.value().is_bool() && !HasField(it->value(), kv.value())) return false;
    }
    return true;
  }
  FailLogic("Invalid path argument `" + ToJson(selector) + "`.");
}

// Argument 0 is the value being worked on, so selectors start at 1. They are collected once and
// reused for each row.
std::vector<Datum> Selectors(Scope& s) {
  std::vector<Datum> out;
  for (size_t i = 1; i < s.argc(); ++i) out.push_back(s.ArgDatum(i));
  return out;
}

}  // namespace

Val EvalGetField(Scope& s) {
  Val v = s.Arg(0);
  std::string key(AsString(s.ArgDatum(1)));
  if (IsSequence(v)) return FieldOfEach(s, v, key, "get_field");
  return GetField(ToDatum(s.ctx, v), key);
}

Val EvalBracket(Scope& s) {
  Val v = s.Arg(0);
  Datum key = s.ArgDatum(1);
  if (key.is_number()) {
    int64_t i = AsInteger(key);
    Rows rows = ToRows(s.ctx, v);
    // A negative index counts from the end, and the size is made signed before adding so that the
    // sum can go below zero. With three rows, -1 becomes 2, while -4 becomes -1 and is refused;
    // the message shows the index as it was given.
    int64_t at = i < 0 ? static_cast<int64_t>(rows.size()) + i : i;
    if (at < 0 || at >= static_cast<int64_t>(rows.size())) {
      Fail(ErrorType::kNonExistence, "Index out of bounds: " + std::to_string(i));
    }
    // Moving the row out is fine because rows is a local vector that is dropped here.
    return std::move(rows[static_cast<size_t>(at)]);
  }
  if (!key.is_string()) {
    FailLogic("Expected NUMBER or STRING as second argument to `bracket` but found " +
              std::string(TypeName(key)) + ".");
  }
  std::string field(key.get_string());
  if (IsSequence(v)) return FieldOfEach(s, v, field, "bracket");
  return GetField(ToDatum(s.ctx, v), field, "bracket");
}

Val EvalPluck(Scope& s) {
  auto selectors = Selectors(s);
  return EachObject(s, s.Arg(0), [&](const Datum& row) -> Datum {
    RequireFields(row, "pluck");
    boost::json::object out;
    // One result object gathers the fields of all selectors, and a row with none of them becomes
    // an empty object.
    for (const auto& sel : selectors) Pluck(row, sel, out);
    return out;
  });
}

Val EvalWithout(Scope& s) {
  auto selectors = Selectors(s);
  return EachObject(s, s.Arg(0), [&](const Datum& row) -> Datum {
    RequireFields(row, "without");
    Datum out = row;
    for (const auto& sel : selectors) Without(out, sel);
    return out;
  });
}

Val EvalMerge(Scope& s) {
  // What it merges into is looked at before the patches are worked out.
  Val into = s.Arg(0);
  auto check = [](const Datum& row) {
    if (TypeOf(row) == DatumType::kTime) {
      FailLogic("Cannot call `merge` on objects of type `PTYPE<TIME>`.");
    }
    if (TypeOf(row) != DatumType::kObject) {
      Fail(row.is_null() ? ErrorType::kNonExistence : ErrorType::kQueryLogic,
           "Cannot perform merge on a non-object non-sequence `" + ToJson(row) + "`.");
    }
  };
  // A single value of the wrong type is reported here, before ArgCallable is reached for the
  // patches. Rows of a sequence are checked one by one further down.
  if (!IsSequence(into)) {
    check(ToDatum(s.ctx, into));
  } else if (ToRows(s.ctx, into).empty()) {
    return LikeSequence(into, {}, false);  // nothing to merge into: the patches are not needed
  }
  std::vector<Callable> patches;
  for (size_t i = 1; i < s.argc(); ++i) patches.push_back(s.ArgCallable(i));
  return EachObject(s, into, [&](const Datum& row) -> Datum {
    // Only what it merges into must be an object; a patch that is not one
    // replaces it.
    check(row);
    Datum out = row;
    for (const auto& p : patches) {
      // Each patch is called with the row as merged so far, so order matters: on {n: 1}, a first
      // patch {n: 5} followed by a function adding 1 to n sees 5 and gives {n: 6}.
      Datum patch = p(s.ctx, {Val(out)});
      if (TypeOf(patch) == DatumType::kTime) {
        FailLogic("Cannot merge objects of type `PTYPE<TIME>`.");
      }
      out = Merge(std::move(out), patch);
    }
    return out;
  });
}

Val EvalHasFields(Scope& s) {
  auto selectors = Selectors(s);
  Val v = s.Arg(0);
  auto has_all = [&](const Datum& row) {
    return std::all_of(selectors.begin(), selectors.end(),
                       [&](const Datum& sel) { return HasField(row, sel); });
  };
  if (IsSequence(v)) {
    // Nulls are left out; a row that cannot have fields is an error.
    Rows out;
    for (auto& row : ToRows(s.ctx, v)) {
      switch (TypeOf(row)) {
        case DatumType::kObject:
          if (has_all(row)) out.push_back(std::move(row));
          continue;
        case DatumType::kNull:
          continue;
        case DatumType::kArray:
          FailLogic("Cannot perform has_fields on a sequence of sequences.");
        default:
          NotAnObject(row, "has_fields");
      }
    }
    return LikeSequence(v, std::move(out), true);
  }
  Datum obj = ToDatum(s.ctx, v);
  if (TypeOf(obj) != DatumType::kObject) NotAnObject(obj, "has_fields");
  return Datum(has_all(obj));
}

Val EvalWithFields(Scope& s) {
  auto selectors = Selectors(s);
  Val v = s.Arg(0);
  // It is has_fields and pluck in one, and is refused as has_fields.
  if (v.is_datum() && !v.datum().is_array()) NotAnObject(v.datum(), "has_fields");
  Rows out;
  for (auto& row : ToRows(s.ctx, v)) {
    if (row.is_null()) continue;
    if (row.is_array()) FailLogic("Cannot perform has_fields on a sequence of sequences.");
    if (TypeOf(row) != DatumType::kObject) NotAnObject(row, "has_fields");
    bool has_all = std::all_of(selectors.begin(), selectors.end(),
                               [&](const Datum& sel) { return HasField(row, sel); });
    if (!has_all) continue;
    boost::json::object picked;
    for (const auto& sel : selectors) Pluck(row, sel, picked);
    out.emplace_back(std::move(picked));
  }
  return LikeSequence(v, std::move(out), false);
}

// KEYS and VALUES take objects only, times and binaries not among them.
const boost::json::object& FieldsOf(const Datum& obj, std::string_view term) {
  if (TypeOf(obj) != DatumType::kObject) {
    FailLogic("Cannot call `" + std::string(term) + "` on objects of type `" +
              std::string(TypeName(obj)) + "`.");
  }
  return obj.get_object();
}

Val EvalKeys(Scope& s) {
  Datum obj = s.ArgDatum(0);
  std::vector<std::string> keys;
  for (const auto& kv : FieldsOf(obj, "keys")) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  boost::json::array out;
  for (auto& k : keys) out.push_back(boost::json::string(k));
  return Datum(std::move(out));
}

Val EvalValues(Scope& s) {
  Datum obj = s.ArgDatum(0);
  std::vector<std::pair<std::string, Datum>> fields;
  for (const auto& kv : FieldsOf(obj, "values")) {
    fields.emplace_back(std::string(kv.key()), kv.value());
  }
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::array out;
  for (auto& f : fields) out.push_back(std::move(f.second));
  return Datum(std::move(out));
}

Val EvalObject(Scope& s) {
  // Arguments are read as key and value pairs, so three are refused, while none at all gives an
  // empty object.
  if (s.argc() % 2 != 0) {
    FailLogic("OBJECT expects an even number of arguments (but found " + std::to_string(s.argc()) +
              ").");
  }
  boost::json::object out;
  for (size_t i = 0; i < s.argc(); i += 2) {
    std::string key(AsString(s.ArgDatum(i)));
    // The value is read before the duplicate test because the error message shows both values.
    Datum value = s.ArgDatum(i + 1);
    if (auto it = out.find(key); it != out.end()) {
      FailLogic("Duplicate key " + ToJson(Datum(key)) + " in object.  (got " + Pretty(it->value()) +
                " and " + Pretty(value) + " as values)");
    }
    out[key] = std::move(value);
  }
  // The caller's keys may include $reql_type$, which marks a pseudo-type, so the finished object
  // is checked before it is returned.
  return CheckPseudoType(Datum(std::move(out)));
}

Val EvalAppend(Scope& s) {
  Datum a = s.ArgDatum(0);
  boost::json::array out = AsArray(a);
  out.push_back(s.ArgDatum(1));
  // The limit is applied to the size with the new element counted in.
  CheckArrayLimit(s.ctx, out.size());
  return Datum(std::move(out));
}

Val EvalLiteral(Scope& s) {
  boost::json::object o;
  o["$reql_type$"] = "LITERAL";
  // In ReQL a literal replaces a field instead of merging into it, and one without an argument
  // removes the field. Leaving out "value" keeps that case apart from a literal null.
  if (s.argc() == 1) o["value"] = s.ArgDatum(0);
  return Datum(std::move(o));
}

}  // namespace plexora::docserver
