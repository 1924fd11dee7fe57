// Write hooks: a table's function(context, old_val, new_val) that every
// write of one of its documents goes through, to change what is written.
// The context holds the document's "primary_key" and the query's
// "timestamp". A hook may change a document but not its primary key, and
// may not turn a deletion into a write or a write into a deletion.
//
// Thread safety: runs on the writer thread, inside the write's transaction.
#pragma once

#include "docserver/query/eval.h"

namespace plexora::docserver {

// What is written instead of `new_doc` (null: a deletion) once the table's
// hook has seen it; `new_doc` itself when the table has no hook. Throws
// QueryError with the hook's failure, for the write to count against the
// document.
Datum ApplyWriteHook(EvalContext& ctx, const TableInfo& table, const Datum& key,
                     const Datum* old_doc, Datum new_doc);

}  // namespace plexora::docserver
