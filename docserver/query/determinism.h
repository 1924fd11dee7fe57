// Whether a term gives the same value each time it is evaluated. Writes
// that must be atomic, changefeeds and stored functions (index functions,
// write hooks) accept only terms that can be shown to; anything reading
// other documents, the catalog or a random source cannot be.
//
// Thread safety: pure functions of an immutable term.
#pragma once

#include "docserver/query/term.h"

namespace plexora::docserver {

enum class Determinism {
  // Within one query: r.now() is fixed for the whole query, so it counts.
  kQuery,
  // Across queries, as a stored function must be: r.now() does not count.
  kStored,
};

bool IsDeterministic(const Term& t, Determinism level);

}  // namespace plexora::docserver
