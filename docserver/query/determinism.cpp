#include "docserver/query/determinism.h"

namespace plexora::docserver {

namespace {

using T = reql::TermType;

bool DeterministicItself(const Term& t, Determinism level) {
  switch (static_cast<int>(t.type)) {
    case static_cast<int>(T::kJavascript):
    case static_cast<int>(T::kDb):
    case static_cast<int>(T::kTable):
    case static_cast<int>(T::kDbList):
    case static_cast<int>(T::kTableList):
    case 81:   // SAMPLE
    case 151:  // RANDOM
    case 153:  // HTTP
      return false;
    case static_cast<int>(T::kUuid):
      return !t.args.empty();  // a named UUID is a hash of its name
    case static_cast<int>(T::kNow):
      return level == Determinism::kQuery;
    default:
      return true;
  }
}

}  // namespace

bool IsDeterministic(const Term& t, Determinism level) {
  if (!DeterministicItself(t, level)) return false;
  for (const auto& a : t.args) {
    if (!IsDeterministic(*a, level)) return false;
  }
  for (const auto& [name, o] : t.optargs) {
    if (!IsDeterministic(*o, level)) return false;
  }
  return true;
}

}  // namespace plexora::docserver
