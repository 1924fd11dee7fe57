// ReQL terms: a small builder that produces the JSON form of a query term as
// the server reads it. A term is [type, [args...], {optargs}]; a JSON object
// in term position is MAKE_OBJ (each value itself a term); a literal array is
// sent as MAKE_ARRAY, because a bare array would be read as a term; null,
// booleans, numbers and strings are datums.
//
// Only the terms the store sends are here. Functions take explicit variable
// ids, so a query's JSON is the same on every run.
//
// Thread safety: Term is a plain value; distinct terms may be built on
// different threads at once.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reql/proto.h"

namespace plexora::reql {

struct Optarg;

class Term {
 public:
  Term() = default;                                            // the null datum
  Term(std::nullptr_t) {}                                      // NOLINT: datums convert implicitly
  Term(bool b) : json_(b) {}                                   // NOLINT
  Term(int v) : json_(static_cast<int64_t>(v)) {}              // NOLINT
  Term(int64_t v) : json_(v) {}                                // NOLINT
  Term(double v) : json_(v) {}                                 // NOLINT
  Term(const char* s) : json_(boost::json::string(s)) {}       // NOLINT
  Term(std::string_view s) : json_(boost::json::string(s)) {}  // NOLINT
  Term(const std::string& s) : json_(boost::json::string(s)) {}  // NOLINT

  // Any JSON value as a datum: arrays become MAKE_ARRAY and objects MAKE_OBJ,
  // recursively, so the server stores exactly `v`.
  static Term Datum(const boost::json::value& v);

  // A term of `type` with `args` and, when given, `optargs`.
  static Term Make(TermType type, std::vector<Term> args,
                   std::initializer_list<Optarg> optargs = {});

  const boost::json::value& json() const { return json_; }

  // Chained forms: the receiver is the first argument.
  Term Table(std::string_view name) const;                          // on a DB term
  Term TableCreate(std::string_view name) const;                    // on a DB term
  Term IndexCreate(std::string_view name, const Term& func) const;  // on a TABLE term
  Term IndexWait() const;                                           // on a TABLE term
  Term Get(const Term& key) const;
  Term GetAll(const Term& key, std::string_view index) const;
  Term Insert(const Term& document, std::initializer_list<Optarg> optargs = {}) const;
  Term Update(const Term& change, std::initializer_list<Optarg> optargs = {}) const;
  Term Delete() const;
  Term Filter(const Term& predicate) const;
  Term Bracket(std::string_view field) const;
  Term Match(const Term& regex) const;
  Term Add(const Term& other) const;
  Term Eq(const Term& other) const;

 private:
  friend Term MakeObject(std::vector<std::pair<std::string, Term>> fields);
  explicit Term(boost::json::value json) : json_(std::move(json)) {}
  boost::json::value json_;
};

struct Optarg {
  std::string_view name;
  Term value;
};

Term Db(std::string_view name);
// A table of the query's default database (the global optarg "db").
Term Table(std::string_view name);
Term DbCreate(std::string_view name);
Term MakeArray(std::vector<Term> elements);
Term MakeObject(std::vector<std::pair<std::string, Term>> fields);
Term Var(int id);
// A function of the variables `params` (each read with Var) returning `body`.
Term Func(std::vector<int> params, const Term& body);
Term Branch(const Term& condition, const Term& then, const Term& otherwise);
// Fails the enclosing evaluation with a user error carrying `message`.
Term ErrorTerm(std::string_view message);
Term EpochTime(int64_t seconds);

// The text of a START query for `term` with the global optarg "db", which
// names the default database as a DB term.
std::string StartQuery(const Term& term, std::string_view database);
std::string ContinueQuery();
std::string StopQuery();

}  // namespace plexora::reql
