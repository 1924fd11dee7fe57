/*
 * Builds query terms as nested JSON values and writes them out as query text. Apart from plain
 * datums and objects, the builders end in Term::Make, which lays out the type, the arguments and
 * any options. A chained method copies its receiver in as the first argument, so a chain nests
 * inside out: Table("t").Get("k") is a GET term holding the TABLE term, and the receiver can be
 * reused as a prefix. StartQuery serialises the finished term.
 */
#include "reql/term.h"

#include "base/json.h"

namespace plexora::reql {

namespace bj = boost::json;

// Recurses to the leaves, wrapping each container on the way back: [1,[2]] becomes
// [MAKE_ARRAY,[1,[MAKE_ARRAY,[2]]]].
Term Term::Datum(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::array: {
      std::vector<Term> elements;
      elements.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) elements.push_back(Datum(e));
      return MakeArray(std::move(elements));
    }
    case bj::kind::object: {
      bj::object out;
      out.reserve(v.get_object().size());
      // The keys of a JSON object are unique, so emplace can't meet one that is already there.
      for (const auto& [key, value] : v.get_object()) out.emplace(key, Datum(value).json_);
      return Term(bj::value(std::move(out)));
    }
    default:
      return Term(v);
  }
}

// The arguments come by value so that their JSON can be moved out; option values sit in an
// initializer_list, whose elements are const, and have to be copied.
Term Term::Make(TermType type, std::vector<Term> args, std::initializer_list<Optarg> optargs) {
  bj::array term;
  term.reserve(optargs.size() ? 3 : 2);
  term.emplace_back(static_cast<int64_t>(type));
  bj::array list;
  list.reserve(args.size());
  for (auto& a : args) list.push_back(std::move(a.json_));
  term.emplace_back(std::move(list));
  // Without options the term ends after its argument list, with two elements rather than an empty
  // third one.
  if (optargs.size() != 0) {
    bj::object opts;
    // If an option name is given twice, the later value replaces the earlier.
    for (const auto& o : optargs) opts[o.name] = o.value.json_;
    term.emplace_back(std::move(opts));
  }
  return Term(bj::value(std::move(term)));
}

Term Term::Table(std::string_view name) const { return Make(TermType::kTable, {*this, name}); }

Term Term::TableCreate(std::string_view name) const {
  return Make(TermType::kTableCreate, {*this, name});
}

Term Term::IndexCreate(std::string_view name, const Term& func) const {
  return Make(TermType::kIndexCreate, {*this, name, func});
}

Term Term::IndexWait() const { return Make(TermType::kIndexWait, {*this}); }

Term Term::Get(const Term& key) const { return Make(TermType::kGet, {*this, key}); }

Term Term::GetAll(const Term& key, std::string_view index) const {
  return Make(TermType::kGetAll, {*this, key}, {{"index", index}});
}

Term Term::Insert(const Term& document, std::initializer_list<Optarg> optargs) const {
  return Make(TermType::kInsert, {*this, document}, optargs);
}

Term Term::Update(const Term& change, std::initializer_list<Optarg> optargs) const {
  return Make(TermType::kUpdate, {*this, change}, optargs);
}

Term Term::Delete() const { return Make(TermType::kDelete, {*this}); }

Term Term::Filter(const Term& predicate) const {
  return Make(TermType::kFilter, {*this, predicate});
}

Term Term::Bracket(std::string_view field) const {
  return Make(TermType::kBracket, {*this, field});
}

Term Term::Match(const Term& regex) const { return Make(TermType::kMatch, {*this, regex}); }

Term Term::Add(const Term& other) const { return Make(TermType::kAdd, {*this, other}); }

Term Term::Eq(const Term& other) const { return Make(TermType::kEq, {*this, other}); }

Term Db(std::string_view name) { return Term::Make(TermType::kDb, {name}); }

Term Table(std::string_view name) { return Term::Make(TermType::kTable, {name}); }

Term DbCreate(std::string_view name) { return Term::Make(TermType::kDbCreate, {name}); }

Term MakeArray(std::vector<Term> elements) {
  return Term::Make(TermType::kMakeArray, std::move(elements));
}

// The object is itself the term, so this goes round Make and takes json_ directly, which is why
// Term names it a friend. A repeated key keeps its last value: a=1, a=2 gives {"a":2}.
Term MakeObject(std::vector<std::pair<std::string, Term>> fields) {
  bj::object out;
  out.reserve(fields.size());
  for (auto& [key, value] : fields) out[key] = std::move(value.json_);
  return Term(bj::value(std::move(out)));
}

Term Var(int id) { return Term::Make(TermType::kVar, {id}); }

Term Func(std::vector<int> params, const Term& body) {
  // Each id becomes a number datum, so Func({1}, body) gives [FUNC,[[MAKE_ARRAY,[1]],body]].
  std::vector<Term> ids(params.begin(), params.end());
  return Term::Make(TermType::kFunc, {MakeArray(std::move(ids)), body});
}

Term Branch(const Term& condition, const Term& then, const Term& otherwise) {
  return Term::Make(TermType::kBranch, {condition, then, otherwise});
}

Term ErrorTerm(std::string_view message) { return Term::Make(TermType::kError, {message}); }

Term EpochTime(int64_t seconds) { return Term::Make(TermType::kEpochTime, {seconds}); }

// With the database "app" the text is [1,term,{"db":[DB,["app"]]}]; with an empty name the options
// are left out and it is [1,term].
std::string StartQuery(const Term& term, std::string_view database) {
  std::string out = "[1,";
  plexora::json::SerializeTo(out, term.json());
  if (!database.empty()) {
    out += ",{\"db\":";
    plexora::json::SerializeTo(out, Db(database).json());
    out += '}';
  }
  out += ']';
  return out;
}

// Carries no term: the token of its frame tells the server which running query is meant, so it has
// to go out under that query's token.
std::string ContinueQuery() { return "[2]"; }

std::string StopQuery() { return "[3]"; }

}  // namespace plexora::reql
