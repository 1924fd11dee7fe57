// CHANGES inside a query, and the rules on the terms around it that the
// changefeed at a query's root (feed.cpp) shares.
#include "docserver/query/changes_terms.h"
#include "docserver/query/determinism.h"
#include "docserver/query/terms.h"

namespace plexora::docserver {

using T = reql::TermType;

namespace {

constexpr std::string_view kTerminalMessage =
    "Cannot call a terminal (`reduce`, `count`, etc.) on an infinite stream (such as a "
    "changefeed).";

}  // namespace

bool IsPerDocument(T t) {
  return t == T::kFilter || t == T::kMap || t == T::kPluck || t == T::kWithout || t == T::kMerge ||
         t == T::kHasFields;
}

bool FollowsChanges(T t) {
  return IsPerDocument(t) || t == T::kGetField || t == T::kBracket || t == T::kLimit ||
         t == static_cast<T>(96) /* WITH_FIELDS */ || t == static_cast<T>(40) /* CONCAT_MAP */ ||
         t == T::kSkip;
}

void CheckDeterministicChain(const Term& changes) {
  for (const Term* step = changes.args[0].get(); IsPerDocument(step->type);
       step = step->args[0].get()) {
    for (size_t i = 1; i < step->args.size(); ++i) {
      if (!IsDeterministic(*step->args[i], Determinism::kQuery)) {
        throw QueryError{reql::ResponseType::kRuntimeError, reql::ErrorType::kQueryLogic,
                         "Cannot call `changes` after a non-deterministic function.", step};
      }
    }
  }
}

// The stream goes on for ever, so nothing can consume it; only its type
// can be asked.
Val EvalChanges(Scope& s) {
  CheckDeterministicChain(s.term);
  const Term* up = s.term.parent;
  while (up && FollowsChanges(up->type)) up = up->parent;
  if (up && up->type == T::kTypeOf) return Val::Stream({});
  FailLogic(std::string(kTerminalMessage));
}

}  // namespace plexora::docserver
