// Terms: a query's JSON parsed into a tree and checked before anything runs
// (what RethinkDB calls compiling). The checks that fail here are
// COMPILE_ERRORs: an unknown term type, the wrong number of arguments, an
// unknown optional argument, a malformed FUNC, a VAR or r.row outside its
// function, ASC/DESC outside ORDER_BY, a write nested in a stream operation.
//
// A Program owns the tree; terms are never changed after compiling, so one
// Program may be evaluated by several threads at once (the writer thread
// evaluates update functions of a query a worker started).
//
// Thread safety: immutable once built.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docserver/value/query_error.h"
#include "reql/proto.h"

namespace plexora::docserver {

struct TermDef;

struct Term {
  reql::TermType type = reql::TermType::kDatum;
  boost::json::value datum;  // the value of a DATUM
  std::vector<std::unique_ptr<Term>> args;
  std::vector<std::pair<std::string, std::unique_ptr<Term>>> optargs;
  const TermDef* def = nullptr;

  // Where the term sits in its parent, for backtraces: an argument index or
  // an optional argument's name.
  const Term* parent = nullptr;
  int arg_index = -1;
  std::string optarg_name;

  std::vector<int64_t> params;  // FUNC: the variable ids it binds
  int64_t var_id = 0;           // VAR, and IMPLICIT_VAR once resolved
  bool splices = false;         // an argument is ARGS

  const Term* Optarg(std::string_view name) const;
};

// One frame of a backtrace: an argument index, or an optarg name.
struct Frame {
  int index = -1;
  std::string optarg;
};
std::vector<Frame> Backtrace(const Term* term);
std::string BacktraceJson(const Term* term);

struct Program {
  std::unique_ptr<Term> root;
  std::vector<std::pair<std::string, std::unique_ptr<Term>>> global_optargs;
  const Term* GlobalOptarg(std::string_view name) const;
};

// The error for `argc` arguments to a term of `def`, or nullopt when they fit.
std::optional<std::string> ArityError(const TermDef& def, size_t argc);

// Parses and checks a term. Throws QueryError (COMPILE_ERROR).
std::unique_ptr<Term> CompileTerm(const boost::json::value& json);
// A whole START query's term and its global optargs (already an object).
std::shared_ptr<const Program> CompileProgram(const boost::json::value& term,
                                              const boost::json::object* global_optargs);

// The wire-JSON form of a term again (index functions are stored this way).
boost::json::value TermToJson(const Term& term);

}  // namespace plexora::docserver
