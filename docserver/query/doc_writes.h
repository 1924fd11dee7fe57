// Helpers the write and meta terms share: keeping secondary indexes in step
// with a document write, the catalog edits of meta operations, name rules,
// and the table-config datum RethinkDB reports.
//
// Thread safety: the functions that take a WriteTxn run on the writer thread
// only; the rest are pure.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "docserver/query/eval.h"
#include "docserver/storage/catalog.h"

namespace plexora::docserver {

// The EncodeKey forms under which `doc` is listed in `index`: none when the
// index function fails on it or yields null, an object or an array holding
// either; one per distinct element for a multi index over an array.
// `as_written_before`: the keys as earlier versions wrote them, arrays
// holding nulls or objects included, so that their entries can be removed.
std::vector<std::string> IndexKeys(EvalContext& ctx, const IndexInfo& index, const Datum& doc,
                                   bool as_written_before = false);

// Refuses a document that could not be read back (nested too deep) or that
// holds r.minval or r.maxval.
void CheckStorable(const Datum& doc);

// Writes `new_doc` (or deletes the document when it is null) under the
// primary key `pk` and moves the table's index entries from `old_doc`'s
// values to `new_doc`'s.
void StoreDoc(EvalContext& ctx, const TableInfo& table, std::string_view pk, const Datum* old_doc,
              const Datum* new_doc);

// An evaluation context for work on the writer thread.
EvalContext WriterContext(WriteTxn& txn, std::shared_ptr<const Program> program, double now);

// Compiles a stored index function (a FUNC term's JSON).
std::shared_ptr<const Program> CompileIndexFunction(std::string_view json);

// The catalog as stored, index functions compiled. Throws QueryError.
std::shared_ptr<const Catalog> LoadCatalog(Storage& storage);

// Names of databases, tables and indexes: A-Z, a-z, 0-9, _ and - only.
// `what` is "Database", "Table" or "Index".
void CheckName(std::string_view what, std::string_view name);

// GET_WRITE_HOOK's answer: null, or the hook's "function" (a binary that
// SET_WRITE_HOOK takes back, its bytes the tag and the FUNC term's JSON)
// and its "query".
constexpr std::string_view kWriteHookBinaryTag = "$reql_write_hook_function$";
Datum WriteHookDatum(const TableInfo& table);

// RethinkDB's config datum of a table.
Datum TableConfig(const TableInfo& table, const std::string& server_name);

// A copy of `catalog` with `table` put in (or replaced by its db and name).
std::shared_ptr<const Catalog> WithTable(const Catalog& catalog,
                                         std::shared_ptr<const TableInfo> table);

// Current time, seconds since the epoch.
double NowSeconds();

// The server's name, as reported by SERVER_INFO and in table configs.
const std::string& ServerName();
void SetServerName(std::string name);

}  // namespace plexora::docserver
