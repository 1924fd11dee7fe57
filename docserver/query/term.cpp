#include "docserver/query/term.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cmath>

#include "docserver/query/term_table.h"
#include "docserver/value/datum.h"

namespace plexora::docserver {

namespace {

using reql::TermType;

std::string Plural(int n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// A negative maximum means no upper limit. Limits 2 and 2 read "2 arguments", 1 and 3 read
// "between 1 and 3 arguments", and 1 without a limit reads "1 or more arguments".
std::string ArityText(const TermDef& def) {
  if (def.min_args == def.max_args) return Plural(def.min_args, "argument");
  if (def.max_args < 0) return std::to_string(def.min_args) + " or more arguments";
  return "between " + std::to_string(def.min_args) + " and " + std::to_string(def.max_args) +
         " arguments";
}

// Accepts a whole number however the JSON value stores it, so 5 and 5.0 both give 5. On false, out
// is left untouched.
bool IsIntegral(const boost::json::value& v, int64_t* out) {
  if (v.is_int64()) {
    *out = v.get_int64();
    return true;
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  // NaN fails the floor comparison because it never equals itself; infinity passes it but fails
  // the size limit. That limit lies below 2^63, about 9.223e18, so the cast cannot overflow.
  if (v.is_double() && std::floor(v.get_double()) == v.get_double() &&
      std::fabs(v.get_double()) < 9.2e18) {
    *out = static_cast<int64_t>(v.get_double());
    return true;
  }
  return false;
}

std::unique_ptr<Term> Parse(const boost::json::value& json);

// The child's arg_index stays at -1, which is how Backtrace knows to report optarg_name instead of
// a position.
void ParseOptargs(Term& t, const boost::json::object& o) {
  for (const auto& kv : o) {
    auto child = Parse(kv.value());
    child->optarg_name = std::string(kv.key());
    t.optargs.emplace_back(std::string(kv.key()), std::move(child));
  }
}

// Builds the tree only; the checks run afterwards over the whole tree, when
// every parent link is in place for the backtraces.
std::unique_ptr<Term> Parse(const boost::json::value& json) {
  auto t = std::make_unique<Term>();
  if (json.is_object()) {
    t->type = TermType::kMakeObj;
    ParseOptargs(*t, json.get_object());
    return t;
  }
  if (!json.is_array()) {
    t->type = TermType::kDatum;
    t->datum = json;
    return t;
  }
  const auto& a = json.get_array();
  int64_t type = 0;
  if (a.empty() || !IsIntegral(a[0], &type)) {
    FailCompile("Expected a term to start with a NUMBER (its type), but found " +
                (a.empty() ? std::string("nothing") : JsonKindName(a[0])) + ".");
  }
  if (a.size() > 3) {
    FailCompile("Expected a term to have at most 3 elements, but found " +
                std::to_string(a.size()) + ".");
  }
  t->type = static_cast<TermType>(type);
  if (t->type == TermType::kDatum) {
    // [1, value]: an explicit datum, taken as it stands.
    if (a.size() != 2) FailCompile("Expected a DATUM term to hold one value.");
    t->datum = a[1];
    return t;
  }
  // i moves past the arguments and then the optional arguments, either of which may be missing.
  // [149, ["a b"]] leaves i at 2, the array's size; [149, {}, []] leaves it at 2 of 3, so a[2] is
  // reported as misplaced.
  size_t i = 1;
  if (i < a.size() && a[i].is_array()) {
    for (const auto& e : a[i].get_array()) t->args.push_back(Parse(e));
    ++i;
  }
  if (i < a.size() && a[i].is_object()) {
    ParseOptargs(*t, a[i].get_object());
    ++i;
  }
  if (i != a.size()) {
    FailCompile(
        "Expected a term's arguments as an ARRAY and its optional arguments as an "
        "OBJECT, but found " +
        JsonKindName(a[i]) + ".");
  }
  return t;
}

// Serves one tree: a check that throws leaves its entries in funcs, and CompileTerm drops the
// Checker with them. The pointers in funcs refer to the params of heap-allocated terms, which stay
// put during the walk.
struct Checker {
  // Parameter lists of the FUNCs around the term being checked, outermost first.
  std::vector<const std::vector<int64_t>*> funcs;

  // Returns whether the subtree writes.
  bool Check(Term& t, const Term* parent) {
    t.parent = parent;
    if (t.type == TermType::kDatum) {
      t.def = FindTermDef(static_cast<int>(TermType::kDatum));
      return false;
    }
    // Links first, so that an error found below has its whole backtrace.
    for (size_t i = 0; i < t.args.size(); ++i) {
      t.args[i]->parent = &t;
      t.args[i]->arg_index = static_cast<int>(i);
    }
    for (auto& [name, child] : t.optargs) child->parent = &t;
    const TermDef* def = FindTermDef(static_cast<int>(t.type));
    if (!def)
      FailCompile("Unrecognized TermType: " + std::to_string(static_cast<int>(t.type)) + ".", &t);
    t.def = def;

    // Arity and optional arguments come first: they need nothing but the term.
    int argc = static_cast<int>(t.args.size());
    // r.args splices an array into the arguments when the query runs: their
    // number is known only then.
    t.splices = std::any_of(t.args.begin(), t.args.end(),
                            [](const auto& a) { return a->type == TermType::kArgs; });
    if (!t.splices && (argc < def->min_args || (def->max_args >= 0 && argc > def->max_args))) {
      FailCompile("Expected " + ArityText(*def) + " but found " + std::to_string(argc) + ".", &t);
    }
    // The optional arguments of MAKE_OBJ are the fields of the object being built, so their names
    // are free.
    if (t.type != TermType::kMakeObj) {
      for (auto& [name, child] : t.optargs) {
        if (!def->Accepts(name)) {
          FailCompile("Unrecognized optional argument `" + name + "`.", child.get());
        }
      }
    }

    // ASC and DESC order a sort; anywhere else they would silently mean nothing.
    if (t.type == TermType::kAsc || t.type == TermType::kDesc) {
      // The parent's type decides, so an optional argument such as UNION's interleave qualifies
      // too. A root term has no parent and is refused.
      bool under_order_by =
          parent && (parent->type == TermType::kOrderBy || parent->type == TermType::kUnion);
      if (!under_order_by) {
        FailCompile(std::string(t.type == TermType::kAsc ? "ASC" : "DESC") +
                        " may only be used as an argument to ORDER_BY or UNION.",
                    &t);
      }
    }

    // A function counts as writing when its body does. With an INSERT in the function given to
    // MAP, the FUNC is argument 1 and returns true, and MAP, a stream operation, refuses it.
    if (t.type == TermType::kFunc) return CheckFunc(t);
    if (t.type == TermType::kVar) {
      CheckVar(t);
      return false;
    }
    if (t.type == TermType::kImplicitVar) {
      ResolveImplicitVar(t);
      return false;
    }

    bool writes = (def->flags & kWriteOp) != 0;
    for (size_t i = 0; i < t.args.size(); ++i) {
      t.args[i]->arg_index = static_cast<int>(i);
      bool child_writes = Check(*t.args[i], &t);
      // A stream operation runs its later arguments once per element; a
      // write there would run an unknown number of times.
      if (child_writes && i > 0 && (def->flags & kStreamOp)) {
        FailCompile("Cannot nest writes or meta ops in stream operations.  Use FOR_EACH instead.",
                    t.args[i].get());
      }
      writes = writes || child_writes;
    }
    // Check must stand left of the ||. The other way round, a term already known to write would
    // skip its optional arguments, leaving them unchecked and without a def.
    for (auto& [name, child] : t.optargs) writes = Check(*child, &t) || writes;
    return writes;
  }

  bool CheckFunc(Term& t) {
    // The parameter list comes either as a MAKE_ARRAY of datums or as one datum holding an array.
    // A FUNC whose single argument is ARGS gets past the arity test but stops at the literal test,
    // before args[1] is touched.
    const Term& vars = *t.args[0];
    bool literal = vars.type == TermType::kMakeArray ||
                   (vars.type == TermType::kDatum && vars.datum.is_array());
    if (!literal)
      FailCompile("CLIENT ERROR: FUNC variables must be a literal array of numbers.", &t);
    std::vector<int64_t> params;
    auto take = [&](const boost::json::value& v) {
      int64_t id = 0;
      if (!IsIntegral(v, &id)) {
        FailCompile("CLIENT ERROR: FUNC variables must be a literal array of numbers.", &t);
      }
      params.push_back(id);
    };
    if (vars.type == TermType::kDatum) {
      for (const auto& v : vars.datum.get_array()) take(v);
    } else {
      for (const auto& a : vars.args) {
        if (a->type != TermType::kDatum) {
          FailCompile("CLIENT ERROR: FUNC variables must be a literal array of numbers.", &t);
        }
        take(a->datum);
      }
    }
    t.params = std::move(params);
    // Check is not run on the parameter list, so its links and definitions are filled in by hand.
    t.args[0]->parent = &t;
    t.args[0]->arg_index = 0;
    t.args[0]->def = FindTermDef(static_cast<int>(t.args[0]->type));
    for (auto& a : t.args[0]->args) {
      a->parent = t.args[0].get();
      a->def = FindTermDef(static_cast<int>(TermType::kDatum));
    }
    t.args[1]->arg_index = 1;
    // The parameters are in scope for the body alone. Popping them afterwards keeps a sibling
    // function from seeing them, while functions nested in the body still do.
    funcs.push_back(&t.params);
    bool writes = Check(*t.args[1], &t);
    funcs.pop_back();
    return writes;
  }

  void CheckVar(Term& t) {
    const Term& id = *t.args[0];
    int64_t var = 0;
    if (id.type != TermType::kDatum || !IsIntegral(id.datum, &var)) {
      FailCompile("CLIENT ERROR: VAR argument must be a literal number.", &t);
    }
    t.args[0]->parent = &t;
    t.args[0]->arg_index = 0;
    t.args[0]->def = FindTermDef(static_cast<int>(TermType::kDatum));
    for (const auto* params : funcs) {
      if (std::find(params->begin(), params->end(), var) != params->end()) {
        t.var_id = var;
        return;
      }
    }
    FailCompile("Variable name not found.", &t);
  }

  // r.row is the argument of the one-parameter function around it; with two
  // such functions around it, which one it means would be a guess.
  void ResolveImplicitVar(Term& t) {
    // Functions with no parameter or several are passed over. Inside functions with parameters [1]
    // and [2, 3], r.row becomes variable 1; inside [1] and [2] the count reaches 2 and the term is
    // refused.
    const std::vector<int64_t>* found = nullptr;
    int count = 0;
    for (const auto* params : funcs) {
      if (params->size() == 1) {
        found = params;
        ++count;
      }
    }
    if (count == 0) FailCompile("r.row is not defined in this context.", &t);
    if (count > 1) FailCompile("Cannot use r.row in nested queries.  Use functions instead.", &t);
    t.var_id = (*found)[0];
  }
};

}  // namespace

// Returns a pointer into the tree, valid as long as the tree is, or null when the option was not
// given.
const Term* Term::Optarg(std::string_view name) const {
  for (const auto& [k, v] : optargs) {
    if (k == name) return v.get();
  }
  return nullptr;
}

const Term* Program::GlobalOptarg(std::string_view name) const {
  for (const auto& [k, v] : global_optargs) {
    if (k == name) return v.get();
  }
  return nullptr;
}

// Climbs from the term to the root and then reverses, so frames read from the outside in. The root
// adds no frame: an error in option "index" of the root's second argument gives [1,"index"], and
// one at the root gives an empty list.
std::vector<Frame> Backtrace(const Term* term) {
  std::vector<Frame> frames;
  for (const Term* t = term; t && t->parent; t = t->parent) {
    if (t->arg_index >= 0) {
      frames.push_back(Frame{t->arg_index, {}});
    } else {
      frames.push_back(Frame{-1, t->optarg_name});
    }
  }
  std::reverse(frames.begin(), frames.end());
  return frames;
}

std::string BacktraceJson(const Term* term) {
  boost::json::array frames;
  for (const auto& f : Backtrace(term)) {
    if (f.index >= 0) {
      frames.push_back(f.index);
    } else {
      frames.push_back(boost::json::string(f.optarg));
    }
  }
  return boost::json::serialize(frames);
}

std::optional<std::string> ArityError(const TermDef& def, size_t argc) {
  auto n = static_cast<int>(argc);
  if (n >= def.min_args && (def.max_args < 0 || n <= def.max_args)) return std::nullopt;
  return "Expected " + ArityText(def) + " but found " + std::to_string(n) + ".";
}

std::unique_ptr<Term> CompileTerm(const boost::json::value& json) {
  auto root = Parse(json);
  try {
    Checker checker;
    checker.Check(*root, nullptr);
  } catch (QueryError& e) {
    // The tree goes away with this frame; keep where the error was.
    e.frames_json = BacktraceJson(e.term);
    // The pointer would dangle once root is destroyed. The bare throw passes on this same
    // exception object, with both changes in it.
    e.term = nullptr;
    throw;
  }
  return root;
}

// Each global option is compiled as a tree of its own, with its own Checker, so it cannot refer to
// variables of the main term and its backtraces start at its own root.
std::shared_ptr<const Program> CompileProgram(const boost::json::value& term,
                                              const boost::json::object* global_optargs) {
  auto program = std::make_shared<Program>();
  if (global_optargs) {
    for (const auto& kv : *global_optargs) {
      if (!IsGlobalOptarg(kv.key())) {
        FailCompile("Unrecognized global optional argument `" + std::string(kv.key()) + "`.");
      }
      program->global_optargs.emplace_back(std::string(kv.key()), CompileTerm(kv.value()));
    }
  }
  program->root = CompileTerm(term);
  return program;
}

boost::json::value TermToJson(const Term& t) {
  if (t.type == TermType::kDatum) return t.datum;
  if (t.type == TermType::kMakeObj && t.args.empty()) {
    boost::json::object o;
    for (const auto& [k, v] : t.optargs) o[k] = TermToJson(*v);
    return o;
  }
  boost::json::array out;
  // The argument array is written even when empty, while the options are written only if there are
  // some: MONDAY becomes [107,[]]. Links, params and var_id are left out, since they follow from
  // what is written.
  out.push_back(static_cast<int64_t>(t.type));
  boost::json::array args;
  for (const auto& a : t.args) args.push_back(TermToJson(*a));
  out.push_back(std::move(args));
  if (!t.optargs.empty()) {
    boost::json::object o;
    for (const auto& [k, v] : t.optargs) o[k] = TermToJson(*v);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace plexora::docserver
