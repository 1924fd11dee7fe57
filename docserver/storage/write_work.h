// Work for the writer thread: it runs inside the writer's transaction
// (WriteTxn, writer.h) and returns the write's result. Declared apart from
// the writer so that the evaluator, which makes such work, need not see
// the writer's thread and queue.
//
// Thread safety: a type only.
#pragma once

#include <functional>

#include "docserver/value/datum.h"

namespace plexora::docserver {

class WriteTxn;
using WriteWork = std::function<Datum(WriteTxn&)>;

}  // namespace plexora::docserver
