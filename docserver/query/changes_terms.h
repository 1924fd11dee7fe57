// What may stand around `changes`: the per-document terms a changefeed can
// watch through, and the terms that may follow it. The evaluator needs them
// for a CHANGES inside a query (t_changes.cpp), the changefeed for one at
// its root (feed.h).
//
// Thread safety: pure functions of an immutable term.
#pragma once

#include "docserver/query/term.h"
#include "reql/proto.h"

namespace plexora::docserver {

// Terms that apply to each document of a stream on its own, and so to each
// side of a change.
bool IsPerDocument(reql::TermType t);

// Terms that may follow `changes`: they take its rows one at a time.
bool FollowsChanges(reql::TermType t);

// Refuses a feed whose terms between what it watches and `changes` could
// give another value each time a change is run through them.
void CheckDeterministicChain(const Term& changes);

}  // namespace plexora::docserver
