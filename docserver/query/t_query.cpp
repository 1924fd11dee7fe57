// Sequences: FILTER, MAP, CONCAT_MAP, ORDER_BY (ASC, DESC), COUNT, LIMIT,
// SKIP, NTH, SLICE, IS_EMPTY, DISTINCT, UNION, CONTAINS, SUM.
#include <re2/re2.h>

#include <algorithm>
#include <functional>

#include "docserver/query/endless.h"
#include "docserver/query/slices.h"
#include "docserver/query/terms.h"
#include "docserver/storage/storage.h"

namespace plexora::docserver {

using reql::ErrorType;

namespace {

bool IsNonExistence(const QueryError& e) {
  return e.type == reql::ResponseType::kRuntimeError && e.error == ErrorType::kNonExistence;
}

[[noreturn]] void NoAttribute(const std::string& key, const Datum& obj) {
  Fail(ErrorType::kNonExistence, "No attribute `" + key + "` in object:\n" + Pretty(obj));
}

// FILTER with an object: every field of the pattern must be in the row with
// an equal value; nested objects are patterns in turn.
bool MatchesPattern(const Datum& row, const Datum& pattern) {
  if (TypeOf(pattern) != DatumType::kObject || TypeOf(row) != DatumType::kObject) {
    return Equal(row, pattern);
  }
  const auto& r = row.get_object();
  for (const auto& kv : pattern.get_object()) {
    auto it = r.find(kv.key());
    if (it == r.end()) NoAttribute(std::string(kv.key()), row);
    if (!MatchesPattern(it->value(), kv.value())) return false;
  }
  return true;
}

// A function whose body is written as an object, whatever its fields
// hold: what it gives is a pattern, as an object given outright is.
bool IsObjectLiteral(const Term& t) {
  return t.type == reql::TermType::kMakeObj ||
         (t.type == reql::TermType::kDatum && t.datum.is_object());
}

// A FILTER's verdict on a row: an object given outright, or as the constant
// body of a function, is a pattern, and the row must be an object to match
// it; any other value is taken for its truth.
bool Keeps(const Datum& row, const Datum& verdict, bool pattern) {
  if (!pattern || TypeOf(verdict) != DatumType::kObject) return Truthy(verdict);
  if (verdict.get_object().empty()) return true;
  if (TypeOf(row) != DatumType::kObject) FailType("OBJECT", row);
  return MatchesPattern(row, verdict);
}

int64_t NonNegative(const Datum& d, std::string_view term) {
  int64_t n = AsInteger(d);
  if (n < 0) {
    FailLogic(std::string(term) + " takes a non-negative argument (got " + std::to_string(n) + ")");
  }
  return n;
}

// A row's value under one ORDER_BY key: a field name or a function;
// nullopt for a missing field, which sorts before every value, null too.
std::optional<Datum> SortValue(EvalContext& ctx, const Val& key, const Datum& row) {
  if (key.kind() == Val::Kind::kFunc) return Call(ctx, key.func(), {Val(row)});
  const auto& field = AsString(key.datum());
  if (TypeOf(row) != DatumType::kObject) FailType("OBJECT", row);
  auto it = row.get_object().find(field);
  if (it == row.get_object().end()) return std::nullopt;
  return it->value();
}

int CompareSortValues(const std::optional<Datum>& a, const std::optional<Datum>& b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return Compare(*a, *b);
}

}  // namespace

namespace {

// The top-level fields a row predicate reads, when it reads the row only
// through r.row("field") (or row("field")) with constant names; nullopt
// when it uses the row in any other way.
std::optional<std::vector<std::string>> FieldsReadBy(const Func& f) {
  if (f.term->params.size() != 1) return std::nullopt;
  int64_t row = f.term->params[0];
  std::vector<std::string> fields;
  bool only_fields = true;
  std::function<void(const Term&)> walk = [&](const Term& t) {
    if (!only_fields) return;
    if ((t.type == reql::TermType::kVar || t.type == reql::TermType::kImplicitVar) &&
        t.var_id == row) {
      const Term* p = t.parent;
      if (!p || t.arg_index != 0 ||
          (p->type != reql::TermType::kBracket && p->type != reql::TermType::kGetField) ||
          p->args.size() != 2 || p->args[1]->type != reql::TermType::kDatum ||
          !p->args[1]->datum.is_string()) {
        only_fields = false;
        return;
      }
      std::string name(p->args[1]->datum.get_string());
      if (std::find(fields.begin(), fields.end(), name) == fields.end()) fields.push_back(name);
      return;
    }
    for (const auto& a : t.args) walk(*a);
    for (const auto& [name, o] : t.optargs) walk(*o);
  };
  for (const auto& a : f.term->args) walk(*a);
  if (!only_fields) return std::nullopt;
  return fields;
}

// Skips one JSON value starting at `i` (no leading blanks); returns the
// index just past it, or npos for text that is not JSON. Nesting is counted,
// not recursed, and nothing is built.
size_t SkipValue(std::string_view t, size_t i) {
  size_t depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
      if (i >= t.size()) return std::string_view::npos;
      ++i;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
      continue;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::string_view::npos;
      --depth;
      ++i;
    } else if (depth > 0) {
      ++i;
      continue;
    } else {
      // A scalar at the top: runs to the next delimiter.
      while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' &&
             t[i] != '\n' && t[i] != '\t' && t[i] != '\r') {
        ++i;
      }
      return i;
    }
    if (depth == 0) return i;
  }
  return std::string_view::npos;
}

size_t SkipBlanks(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) ++i;
  return i;
}

// Walks the top-level fields of a stored document's text, calling
// each(key, value text) until it returns false. False when the text is not a
// plain object as far as it was read (an escaped key counts as not plain:
// the caller then reads the text whole).
template <class Each>
bool EachTopField(std::string_view t, Each each) {
  size_t i = SkipBlanks(t, 0);
  if (i >= t.size() || t[i] != '{') return false;
  i = SkipBlanks(t, i + 1);
  if (i < t.size() && t[i] == '}') return true;
  while (i < t.size()) {
    if (t[i] != '"') return false;
    size_t end = t.find('"', i + 1);
    if (end == std::string_view::npos) return false;
    std::string_view key = t.substr(i + 1, end - i - 1);
    if (key.find('\\') != std::string_view::npos) return false;
    i = SkipBlanks(t, end + 1);
    if (i >= t.size() || t[i] != ':') return false;
    i = SkipBlanks(t, i + 1);
    size_t value_end = SkipValue(t, i);
    if (value_end == std::string_view::npos) return false;
    if (!each(key, t.substr(i, value_end - i))) return true;
    i = SkipBlanks(t, value_end);
    if (i >= t.size()) return false;
    if (t[i] == '}') return true;
    if (t[i] != ',') return false;
    i = SkipBlanks(t, i + 1);
  }
  return false;
}

// The object of only `fields` of a stored document, parsed from its text
// without building the rest; nullopt when the text is not a plain object
// (the caller then parses it whole).
std::optional<Datum> ProjectFields(std::string_view t, const std::vector<std::string>& fields) {
  boost::json::object out;
  bool plain = EachTopField(t, [&](std::string_view key, std::string_view value) {
    if (std::find(fields.begin(), fields.end(), key) != fields.end()) {
      out[key] = ParseStoredJson(value);
      // Keys are unique: once every field is found, the rest is not looked at.
      if (out.size() == fields.size()) return false;
    }
    return true;
  });
  if (!plain) return std::nullopt;
  return Datum(std::move(out));
}

// A predicate row("field").match("pattern"), as a search by title sends it.
struct FieldMatch {
  std::string field;
  std::shared_ptr<const re2::RE2> re;
};

std::optional<FieldMatch> FieldMatchOf(const Callable& pred) {
  if (!pred.is_func() || pred.func->term->params.size() != 1) return std::nullopt;
  const Term& body = *pred.func->term->args[1];
  if (body.type != reql::TermType::kMatch || body.args.size() != 2) return std::nullopt;
  const Term& field = *body.args[0];
  const Term& pattern = *body.args[1];
  if (field.type != reql::TermType::kBracket || field.args.size() != 2 ||
      field.args[0]->type != reql::TermType::kVar ||
      field.args[0]->var_id != pred.func->term->params[0] ||
      field.args[1]->type != reql::TermType::kDatum || !field.args[1]->datum.is_string() ||
      pattern.type != reql::TermType::kDatum || !pattern.datum.is_string()) {
    return std::nullopt;
  }
  auto re = CachedRegex(std::string(pattern.datum.get_string()));
  // A pattern that does not compile is reported by the ordinary path.
  if (!re->ok()) return std::nullopt;
  return FieldMatch{std::string(field.args[1]->datum.get_string()), std::move(re)};
}

// Whether the stored row's field matches, read straight from the row's text
// when the field is a string without escapes (its bytes between the quotes
// are then the string's own): the field is never copied, however long.
// nullopt when the row must be read the ordinary way.
std::optional<bool> MatchStoredField(std::string_view text, const FieldMatch& m) {
  std::optional<std::string_view> raw;
  bool plain = EachTopField(text, [&](std::string_view key, std::string_view value) {
    if (key != m.field) return true;
    raw = value;
    return false;
  });
  if (!plain || !raw || raw->size() < 2 || raw->front() != '"' ||
      raw->find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view inner = raw->substr(1, raw->size() - 2);
  return re2::RE2::PartialMatch(re2::StringPiece(inner.data(), inner.size()), *m.re);
}

// Whether a FILTER's predicate is a pattern to match rather than a test.
bool IsPattern(const Callable& pred) {
  return !pred.is_func() || IsObjectLiteral(*pred.func->term->args[1]);
}

bool KeepRow(Scope& s, const Callable& pred, const Term* default_term, const Datum& row) {
  try {
    return Keeps(row, pred(s.ctx, {Val(row)}), IsPattern(pred));
  } catch (QueryError& e) {
    // A missing field drops the row, unless a default says otherwise.
    if (!IsNonExistence(e)) throw;
    if (!default_term) return false;
    const QueryError* outer = s.ctx.handled_error;
    s.ctx.handled_error = &e;
    bool keep = false;
    try {
      Val d = Eval(s.ctx, *default_term, s.env);
      keep = d.kind() == Val::Kind::kFunc ? Truthy(Call(s.ctx, d.func(), {Val(Datum(e.message))}))
                                          : Truthy(ToDatum(s.ctx, d));
    } catch (...) {
      s.ctx.handled_error = outer;
      throw;
    }
    s.ctx.handled_error = outer;
    return keep;
  }
}

}  // namespace

Val EvalFilter(Scope& s) {
  const Term* default_term = s.OptargTerm("default");
  // Straight from storage, a row at a time: only the rows kept are held,
  // and a predicate that reads a few fields sees only those, so the rest of
  // each document is never built.
  std::optional<StoredRows> stored;
  if (!s.term.splices && !s.first) stored = StreamStoredRows(s.ctx, *s.term.args[0], s.env);
  if (stored) {
    Callable pred = s.ArgCallable(1);
    std::optional<std::vector<std::string>> fields;
    // A function that gives a pattern is matched against the whole row.
    if (pred.is_func() && !IsPattern(pred)) {
      fields = FieldsReadBy(*pred.func);
    } else if (pred.constant.is_object()) {
      fields.emplace();
      for (const auto& kv : pred.constant.get_object()) fields->emplace_back(kv.key());
    }
    Rows kept;
    std::optional<FieldMatch> field_match = FieldMatchOf(pred);
    stored->each([&](std::string_view text) {
      if (field_match) {
        if (auto keep = MatchStoredField(text, *field_match)) {
          if (*keep) kept.push_back(ParseStoredJson(text));
          return true;
        }
      }
      if (fields) {
        if (auto part = ProjectFields(text, *fields)) {
          bool keep = false;
          try {
            // Errors name the whole row: those are reported from it instead.
            keep = pred.is_func() ? Truthy(pred(s.ctx, {Val(*part)}))
                                  : MatchesPattern(*part, pred.constant);
          } catch (QueryError& e) {
            if (e.storage_failure) throw;
            // A missing field drops the row whatever the row holds.
            if (IsNonExistence(e) && !default_term) return true;
            Datum row = ParseStoredJson(text);
            if (KeepRow(s, pred, default_term, row)) kept.push_back(std::move(row));
            return true;
          }
          if (keep) kept.push_back(ParseStoredJson(text));
          return true;
        }
      }
      Datum row = ParseStoredJson(text);
      if (KeepRow(s, pred, default_term, row)) kept.push_back(std::move(row));
      return true;
    });
    return Val::Selection(stored->table, std::move(kept));
  }
  Val seq = s.Arg(0);
  if (seq.kind() == Val::Kind::kGrouped && !s.first) return EachGroup(s, seq);
  Callable pred = s.ArgCallable(1);
  if (EndlessOf(seq)) {
    return WithStage(seq, [pred, default_term, term = &s.term, env = s.env] {
      return [=](EvalContext& ctx, Datum d, const Endless::Emit& emit) {
        Scope at(ctx, *term, env);
        if (KeepRow(at, pred, default_term, d)) emit(std::move(d));
      };
    });
  }
  Rows kept;
  for (auto& row : ToRows(s.ctx, seq)) {
    if (KeepRow(s, pred, default_term, row)) kept.push_back(std::move(row));
  }
  return LikeSequence(seq, std::move(kept), true);
}

Val EvalMap(Scope& s) {
  if (s.argc() > 2) {
    // Several sequences: the function gets one element of each, as far as
    // the shortest goes.
    std::vector<Rows> seqs;
    bool all_arrays = true;
    std::vector<std::pair<size_t, const Endless*>> endless;
    std::vector<Val> args;
    for (size_t i = 0; i + 1 < s.argc(); ++i) {
      args.push_back(s.Arg(i));
      const Val& v = args.back();
      all_arrays = all_arrays && v.is_datum();
      if (const Endless* e = EndlessOf(v)) {
        endless.emplace_back(i, e);
        seqs.emplace_back();
      } else {
        seqs.push_back(ToRows(s.ctx, v));
      }
    }
    // An endless sequence goes as far as the shortest of the others.
    if (endless.size() == args.size()) FailEndless();
    if (!endless.empty()) {
      size_t shortest = SIZE_MAX;
      for (size_t i = 0; i < seqs.size(); ++i) {
        if (!EndlessOf(args[i])) shortest = std::min(shortest, seqs[i].size());
      }
      for (const auto& [i, e] : endless) seqs[i] = TakeEndless(s.ctx, *e, shortest);
    }
    Func f = s.ArgFunc(s.argc() - 1);
    size_t n = seqs[0].size();
    for (const auto& q : seqs) n = std::min(n, q.size());
    Rows out;
    for (size_t r = 0; r < n; ++r) {
      std::vector<Val> args;
      for (auto& q : seqs) args.emplace_back(std::move(q[r]));
      out.push_back(Call(s.ctx, f, std::move(args)));
    }
    if (all_arrays) return Datum(boost::json::array(out.begin(), out.end()));
    return Val::Stream(std::move(out));
  }
  Val seq = s.Arg(0);
  Func f = s.ArgFunc(1);
  if (EndlessOf(seq)) {
    return WithStage(seq, [f] {
      return [f](EvalContext& ctx, Datum d, const Endless::Emit& emit) {
        emit(Call(ctx, f, {Val(std::move(d))}));
      };
    });
  }
  Rows out;
  for (auto& row : ToRows(s.ctx, seq)) out.push_back(Call(s.ctx, f, {Val(std::move(row))}));
  return LikeSequence(seq, std::move(out), false);
}

Val EvalConcatMap(Scope& s) {
  Val seq = s.Arg(0);
  Func f = s.ArgFunc(1);
  if (EndlessOf(seq)) {
    return WithStage(seq, [f] {
      return [f](EvalContext& ctx, Datum d, const Endless::Emit& emit) {
        Val part = CallVal(ctx, f, {Val(std::move(d))});
        for (auto& e : ToRows(ctx, part)) emit(std::move(e));
      };
    });
  }
  Rows out;
  for (auto& row : ToRows(s.ctx, seq)) {
    // The function may give any sequence, a stream included.
    Val part = CallVal(s.ctx, f, {Val(std::move(row))});
    for (auto& e : ToRows(s.ctx, part)) out.push_back(std::move(e));
  }
  return LikeSequence(seq, std::move(out), false);
}

Val EvalOrdering(Scope& s) {
  return Val::Ordering(s.term.type == reql::TermType::kDesc, std::make_shared<Val>(s.Arg(0)));
}

Val EvalOrderBy(Scope& s) {
  Val seq = s.Arg(0);
  struct Key {
    Val by;
    bool desc = false;
  };
  std::vector<Key> keys;
  for (size_t i = 1; i < s.argc(); ++i) {
    Val k = s.Arg(i);
    if (k.kind() == Val::Kind::kOrdering) {
      keys.push_back(Key{k.inner(), k.descending()});
    } else if (k.kind() == Val::Kind::kFunc || (k.is_datum() && k.datum().is_string())) {
      keys.push_back(Key{k, false});
    } else {
      FailLogic("Expected a field name, a function, r.asc or r.desc as an ORDER_BY key.");
    }
    if (keys.back().by.is_datum() && !keys.back().by.datum().is_string()) {
      FailType("STRING", keys.back().by.datum());
    }
  }
  Rows rows;
  bool indexed = false;
  // With an index, the keys only order the rows of one index value.
  std::vector<size_t> runs;
  if (auto index = s.OptargVal("index")) {
    Val sliced = OrderByIndex(s, seq, *index);
    if (keys.empty()) return sliced;
    rows = sliced.rows();
    const auto& index_keys = sliced.slice()->keys;
    for (size_t r = 0; r < index_keys.size(); ++r) {
      runs.push_back(r == 0 ? 0 : runs.back() + (index_keys[r] != index_keys[r - 1]));
    }
    indexed = true;
  } else {
    if (keys.empty()) FailLogic("ORDER_BY needs at least one key or an index.");
    rows = ToRows(s.ctx, seq);
  }
  if (!keys.empty()) {
    std::vector<std::pair<std::vector<std::optional<Datum>>, size_t>> sort_keys(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      sort_keys[r].second = r;
      for (const auto& k : keys) sort_keys[r].first.push_back(SortValue(s.ctx, k.by, rows[r]));
    }
    std::stable_sort(sort_keys.begin(), sort_keys.end(), [&](const auto& a, const auto& b) {
      if (!runs.empty() && runs[a.second] != runs[b.second]) {
        return runs[a.second] < runs[b.second];
      }
      for (size_t i = 0; i < keys.size(); ++i) {
        int c = CompareSortValues(a.first[i], b.first[i]);
        if (c != 0) return keys[i].desc ? c > 0 : c < 0;
      }
      return false;
    });
    Rows sorted;
    sorted.reserve(rows.size());
    for (auto& [k, r] : sort_keys) sorted.push_back(std::move(rows[r]));
    rows = std::move(sorted);
  }
  if (seq.is_datum()) return Datum(boost::json::array(rows.begin(), rows.end()));
  if (seq.kind() == Val::Kind::kTable || seq.kind() == Val::Kind::kSelection) {
    return Val::Selection(seq.table(), std::move(rows), !indexed);
  }
  return Datum(boost::json::array(rows.begin(), rows.end()));
}

Val EvalCount(Scope& s) {
  Val seq = s.Arg(0);
  if (s.argc() == 1) {
    if (seq.kind() == Val::Kind::kTable) {
      return Datum(static_cast<double>(s.ctx.storage->CountTable(seq.table()->tid)));
    }
    if (seq.is_datum() && seq.datum().is_string()) {
      return Datum(static_cast<double>(CodePoints(seq.datum().get_string())));
    }
    if (seq.is_datum() && TypeOf(seq.datum()) == DatumType::kBinary) {
      return Datum(static_cast<double>(BinaryBytes(seq.datum()).size()));
    }
    if (seq.is_datum() && TypeOf(seq.datum()) == DatumType::kObject) {
      return Datum(static_cast<double>(seq.datum().get_object().size()));
    }
    return Datum(static_cast<double>(ToRows(s.ctx, seq).size()));
  }
  Callable pred = s.ArgCallable(1);
  const bool pattern = IsPattern(pred);
  double n = 0;
  for (auto& row : ToRows(s.ctx, seq)) {
    if (!pred.is_func()) {
      if (Equal(row, pred.constant)) ++n;
      continue;
    }
    // As in a filter, a row the predicate finds a field missing in does not
    // count.
    try {
      if (Keeps(row, pred(s.ctx, {Val(row)}), pattern)) ++n;
    } catch (QueryError& e) {
      if (!IsNonExistence(e)) throw;
    }
  }
  // Counting with a predicate filters first: a group with no match is gone.
  if (n == 0 && s.in_group) throw EmptyGroup{};
  return Datum(n);
}

Val EvalLimit(Scope& s) {
  Val seq = s.Arg(0);
  auto n = static_cast<size_t>(NonNegative(s.ArgDatum(1), "LIMIT"));
  if (const Endless* e = EndlessOf(seq)) return Val::Stream(TakeEndless(s.ctx, *e, n));
  Rows rows = ToRows(s.ctx, seq);
  if (rows.size() > n) rows.resize(n);
  return LikeSequence(seq, std::move(rows), true);
}

// SKIP and SLICE take arrays, strings and binaries among values; any other
// value is refused in their words (and is no missing value, even null).
void RequireSliceable(const Val& seq) {
  if (!seq.is_datum()) return;
  DatumType t = TypeOf(seq.datum());
  if (t == DatumType::kArray || t == DatumType::kString || t == DatumType::kBinary) return;
  FailLogic("Expected ARRAY, BINARY, or STRING, but found " + std::string(TypeName(seq.datum())) +
            ".");
}

namespace {

// An endless stream without its first `n` elements.
Val SkipEndless(const Val& seq, size_t n) {
  const Endless& e = *EndlessOf(seq);
  if (e.stages.empty()) {
    auto moved = std::make_shared<Endless>(e);
    moved->start += static_cast<int64_t>(n);
    return EndlessStream(std::move(moved));
  }
  return WithStage(seq, [n] {
    return [n, seen = size_t{0}](EvalContext&, Datum d, const Endless::Emit& emit) mutable {
      if (seen++ >= n) emit(std::move(d));
    };
  });
}

}  // namespace

Val EvalSkip(Scope& s) {
  Val seq = s.Arg(0);
  RequireSliceable(seq);
  auto n = static_cast<size_t>(NonNegative(s.ArgDatum(1), "SKIP"));
  if (EndlessOf(seq)) return SkipEndless(seq, n);
  Rows rows = ToRows(s.ctx, seq);
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(n, rows.size())));
  return LikeSequence(seq, std::move(rows), true);
}

Val EvalNth(Scope& s) {
  Val seq = s.Arg(0);
  int64_t i = AsInteger(s.ArgDatum(1));
  Rows rows = ToRows(s.ctx, seq);
  int64_t at = i < 0 ? static_cast<int64_t>(rows.size()) + i : i;
  if (at < 0 || at >= static_cast<int64_t>(rows.size())) {
    Fail(ErrorType::kNonExistence, "Index out of bounds: " + std::to_string(i));
  }
  Datum row = std::move(rows[static_cast<size_t>(at)]);
  if (seq.kind() == Val::Kind::kTable || seq.kind() == Val::Kind::kSelection) {
    const auto& table = seq.table();
    Datum key = nullptr;
    if (row.is_object()) {
      auto it = row.get_object().find(table->primary_key);
      if (it != row.get_object().end()) key = it->value();
    }
    return Val::SingleSelection(table, std::move(key), std::move(row));
  }
  return row;
}

Val EvalSlice(Scope& s) {
  Val seq = s.Arg(0);
  RequireSliceable(seq);
  bool left_open = false, right_closed = false;
  if (auto l = s.OptargDatum("left_bound")) {
    const auto& b = AsString(*l);
    if (b != "open" && b != "closed")
      FailLogic("Expected `open` or `closed` (got `" + std::string(b) + "`).");
    left_open = b == "open";
  }
  if (auto r = s.OptargDatum("right_bound")) {
    const auto& b = AsString(*r);
    if (b != "open" && b != "closed")
      FailLogic("Expected `open` or `closed` (got `" + std::string(b) + "`).");
    right_closed = b == "closed";
  }
  // Strings slice by code points, binaries by bytes, like sequences.
  std::optional<std::string> text;
  bool binary = false;
  if (seq.is_datum() && seq.datum().is_string()) {
    text = std::string(seq.datum().get_string());
  } else if (seq.is_datum() && TypeOf(seq.datum()) == DatumType::kBinary) {
    text = BinaryBytes(seq.datum());
    binary = true;
  }
  if (const Endless* e = EndlessOf(seq)) {
    int64_t start = AsInteger(s.ArgDatum(1));
    int64_t end = s.argc() == 3 ? AsInteger(s.ArgDatum(2)) : -1;
    if (start < 0) FailLogic("Cannot use a negative left index on a stream.");
    if (end < -1) FailLogic("Cannot use a right index < -1 on a stream.");
    start += left_open ? 1 : 0;
    // -1 is the end, which an endless stream never reaches.
    if (end == -1) return SkipEndless(seq, static_cast<size_t>(start));
    end += right_closed ? 1 : 0;
    if (end <= start) return Val::Stream({});  // nothing to take, so nothing made
    Rows rows = TakeEndless(s.ctx, *e, static_cast<size_t>(std::max(end, start)));
    rows.erase(rows.begin(), rows.begin() + start);
    return Val::Stream(std::move(rows));
  }
  Rows rows;
  if (!text) rows = ToRows(s.ctx, seq);
  auto size = static_cast<int64_t>(!text ? rows.size() : binary ? text->size() : CodePoints(*text));
  auto bound = [&](int64_t v) {
    return v < 0 ? std::max<int64_t>(0, size + v) : std::min(v, size);
  };
  int64_t start = AsInteger(s.ArgDatum(1));
  int64_t end = s.argc() == 3 ? AsInteger(s.ArgDatum(2)) : size;
  if (!seq.is_datum()) {
    // A stream has no end to count back from.
    if (start < 0) FailLogic("Cannot use a negative left index on a stream.");
    if (s.argc() == 3 && end < -1) FailLogic("Cannot use a right index < -1 on a stream.");
  }
  start = bound(start) + (left_open ? 1 : 0);
  end = s.argc() == 3 ? bound(end) + (right_closed ? 1 : 0) : size;
  end = std::min(end, size);
  if (text) {
    if (end <= start) return binary ? MakeBinary("") : Datum("");
    if (binary)
      return MakeBinary(text->substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    size_t from = CodePointOffset(*text, static_cast<size_t>(start));
    size_t to = CodePointOffset(*text, static_cast<size_t>(end));
    return Datum(text->substr(from, to - from));
  }
  Rows out;
  for (int64_t i = start; i < end; ++i) out.push_back(std::move(rows[static_cast<size_t>(i)]));
  return LikeSequence(seq, std::move(out), true);
}

Val EvalIsEmpty(Scope& s) {
  Val seq = s.Arg(0);
  if (const Endless* e = EndlessOf(seq)) return Datum(TakeEndless(s.ctx, *e, 1).empty());
  return Datum(ToRows(s.ctx, seq).empty());
}

Val EvalDistinct(Scope& s) {
  Val seq = s.Arg(0);
  Rows rows;
  if (auto index = s.OptargDatum("index")) {
    return DistinctByIndex(s, seq, AsString(*index));
  } else {
    rows = ToRows(s.ctx, seq);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Datum& a, const Datum& b) { return Compare(a, b) < 0; });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const Datum& a, const Datum& b) { return Equal(a, b); }),
             rows.end());
  if (seq.is_datum()) return Datum(boost::json::array(rows.begin(), rows.end()));
  return Val::Stream(std::move(rows));
}

Val EvalUnion(Scope& s) {
  std::vector<Rows> inputs;
  bool all_arrays = true;
  for (size_t i = 0; i < s.argc(); ++i) {
    Val v = s.Arg(i);
    all_arrays = all_arrays && v.is_datum();
    inputs.push_back(ToRows(s.ctx, v));
  }
  Rows out;
  std::optional<Val> by;
  bool desc = false;
  if (auto interleave = s.OptargVal("interleave")) {
    Val key = *interleave;
    if (key.kind() == Val::Kind::kOrdering) {
      desc = key.descending();
      key = key.inner();
    }
    if (key.is_datum() && key.datum().is_bool()) {
      // true or false: the inputs one after another either way.
    } else if (key.kind() == Val::Kind::kFunc || (key.is_datum() && key.datum().is_string())) {
      by = key;
    } else {
      FailLogic("Expected BOOL, STRING, FUNCTION, or ORDERING for `interleave` but found " +
                (key.is_datum() ? std::string(TypeName(key.datum())) : key.KindName()) + ".");
    }
  }
  if (!by) {
    for (auto& in : inputs) {
      for (auto& r : in) out.push_back(std::move(r));
    }
  } else {
    // Merges inputs already in that order, taking the least head each time.
    auto value = [&](const Datum& row) -> Datum {
      if (by->kind() == Val::Kind::kFunc) return Call(s.ctx, by->func(), {Val(row)});
      if (TypeOf(row) != DatumType::kObject) {
        FailLogic("Cannot perform get_field on a non-object non-sequence `" + ToJson(row) + "`.");
      }
      auto it = row.get_object().find(AsString(by->datum()));
      if (it == row.get_object().end()) {
        Fail(ErrorType::kNonExistence, "No attribute `" + std::string(by->datum().get_string()) +
                                           "` in object:\n" + Pretty(row));
      }
      return it->value();
    };
    std::vector<size_t> next(inputs.size(), 0);
    std::vector<std::optional<Datum>> heads(inputs.size()), taken(inputs.size());
    while (true) {
      for (size_t i = inputs.size(); i-- > 0;) {
        if (heads[i] || next[i] >= inputs[i].size()) continue;
        heads[i] = value(inputs[i][next[i]]);
        // Merging needs every input in the order already.
        if (taken[i]) {
          int c = Compare(*heads[i], *taken[i]);
          if (desc ? c > 0 : c < 0) {
            FailLogic("The streams given as arguments are not ordered by given ordering.");
          }
        }
      }
      std::optional<size_t> pick;
      for (size_t i = 0; i < inputs.size(); ++i) {
        if (!heads[i]) continue;
        if (!pick) {
          pick = i;
          continue;
        }
        int c = Compare(*heads[i], *heads[*pick]);
        if (desc ? c > 0 : c < 0) pick = i;
      }
      if (!pick) break;
      out.push_back(std::move(inputs[*pick][next[*pick]++]));
      taken[*pick] = std::move(heads[*pick]);
      heads[*pick].reset();
    }
  }
  if (all_arrays) {
    CheckArrayLimit(s.ctx, out.size());
    return Datum(boost::json::array(out.begin(), out.end()));
  }
  return Val::Stream(std::move(out));
}

Val EvalContains(Scope& s) {
  Rows rows = ToRows(s.ctx, s.Arg(0));
  for (size_t i = 1; i < s.argc(); ++i) {
    Callable want = s.ArgCallable(i);
    bool found = false;
    for (const auto& row : rows) {
      if (want.is_func() ? Truthy(want(s.ctx, {Val(row)})) : Equal(row, want.constant)) {
        found = true;
        break;
      }
    }
    if (!found) return Datum(false);
  }
  return Datum(true);
}

Val EvalSum(Scope& s) {
  Rows rows = ToRows(s.ctx, s.Arg(0));
  double total = 0;
  if (s.argc() == 1) {
    for (const auto& r : rows) {
      if (!r.is_null()) total += AsNumber(r);  // nulls count as nothing
    }
    return Datum(total);
  }
  Val by = s.Arg(1);
  size_t summed = 0;
  for (const auto& r : rows) {
    // Rows without the field (or that the function finds one missing in),
    // and nulls, do not count.
    Datum v;
    if (by.kind() == Val::Kind::kFunc) {
      try {
        v = Call(s.ctx, by.func(), {Val(r)});
      } catch (QueryError& e) {
        if (!IsNonExistence(e)) throw;
        continue;
      }
    } else {
      std::string field(AsString(ToDatum(s.ctx, by)));
      if (TypeOf(r) != DatumType::kObject) FailType("OBJECT", r);
      auto it = r.get_object().find(field);
      if (it == r.get_object().end()) continue;
      v = it->value();
    }
    if (v.is_null()) continue;
    total += AsNumber(v);
    ++summed;
  }
  if (summed == 0 && s.in_group) throw EmptyGroup{};
  return Datum(total);
}

}  // namespace plexora::docserver
