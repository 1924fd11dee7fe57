// Storage: one SQLite connection to the server's database file, with the
// statements the evaluator and the writer need. The file lives in the data
// directory and is opened in WAL mode, so readers on their own connections
// never wait for the writer's commit, and with synchronous=FULL, so a commit
// is on disk before it returns.
//
// Layout:
//   meta(key, value)                       server id, admin credentials
//   dbs(id, name)                          databases
//   tables(tid, id, db_id, name, primary_key, durability)
//   indexes(iid, tid, name, function, multi, geo)
//   write_hooks(tid, function)             at most one per table
//   docs(tid, pk, doc)                     pk in EncodeKey form, doc as JSON text
//   index_entries(iid, key, pk)            one row per (index value, document)
// Index entries are written in the same transaction as their document.
//
// Errors of SQLite are thrown as QueryError (OP_FAILED) for the evaluator to
// report; Open reports its failure as a value.
//
// Thread safety: one thread at a time per Storage. Many Storages may share
// one file.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "docserver/storage/catalog.h"
#include "docserver/value/datum.h"

namespace plexora::docserver {

// Parses a stored document's text; throws QueryError when it is damaged.
Datum ParseStoredJson(std::string_view text);

class Storage {
 public:
  // kCheckpointer: copies committed pages from the WAL into the database
  // file, off the writer's path (the writer does not checkpoint itself).
  enum class Mode { kReader, kWriter, kCheckpointer };
  static Result<std::unique_ptr<Storage>> Open(const std::string& path, Mode mode);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Documents. `pk` and index keys are EncodeKey forms.
  std::optional<Datum> GetDoc(int64_t tid, std::string_view pk);
  std::vector<Datum> ScanTable(int64_t tid);
  // The stored JSON text of a table's documents in key order, or of those
  // under one index key, one at a time, until `each` returns false; the text
  // is valid only during the call. Reads without holding the whole result.
  void EachDocText(int64_t tid, const std::function<bool(std::string_view)>& each);
  void EachIndexedDocText(int64_t tid, int64_t iid, std::string_view key,
                          const std::function<bool(std::string_view)>& each);
  int64_t CountTable(int64_t tid);
  std::vector<Datum> IndexLookup(int64_t tid, int64_t iid, std::string_view key);
  std::vector<Datum> IndexScan(int64_t tid, int64_t iid, bool descending);
  // (key, row) pairs whose key lies in [low, high], in key order; an
  // absent bound is open-ended. For a secondary index the key is the index
  // value's, for the primary index the primary key's.
  using KeyedRows = std::vector<std::pair<std::string, Datum>>;
  KeyedRows IndexRange(int64_t tid, int64_t iid, const std::optional<std::string>& low,
                       const std::optional<std::string>& high);
  KeyedRows PrimaryRange(int64_t tid, const std::optional<std::string>& low,
                         const std::optional<std::string>& high);

  // The first `limit` (key, row) pairs of an index (iid 0: the primary
  // key) in its order, or in reverse.
  KeyedRows OrderedFirst(int64_t tid, int64_t iid, bool descending, size_t limit);

  void PutDoc(int64_t tid, std::string_view pk, std::string_view json);
  void DeleteDoc(int64_t tid, std::string_view pk);
  void PutIndexEntry(int64_t iid, std::string_view key, std::string_view pk);
  void DeleteIndexEntry(int64_t iid, std::string_view key, std::string_view pk);

  // Catalog rows.
  Catalog LoadCatalogRows();  // indexes come without their compiled function
  void InsertDb(const DbInfo& db);
  void DeleteDb(const std::string& id);
  int64_t InsertTable(const TableInfo& table);               // returns the new tid
  void DeleteTable(int64_t tid);                             // with its documents and indexes
  int64_t InsertIndex(int64_t tid, const IndexInfo& index);  // returns the new iid
  void DeleteIndex(int64_t iid);
  void RenameIndex(int64_t iid, const std::string& name);
  // An empty function removes the table's hook.
  void SetWriteHook(int64_t tid, const std::string& function_json);

  std::optional<std::string> GetMeta(const std::string& key);
  void SetMeta(const std::string& key, const std::string& value);

  // Transactions (writer).
  void Begin();
  void Commit();
  void Rollback();
  void Savepoint();
  void ReleaseSavepoint();
  void RollbackToSavepoint();

  // A read transaction whose snapshot is taken at once (not at its first
  // read), for reads that must line up with a point in the commit order.
  void BeginSnapshot();
  void EndSnapshot();

  // Moves what it can of the WAL into the database file without waiting for
  // readers or the writer; kTruncate also empties the WAL (at shutdown).
  void Checkpoint(bool truncate = false);

  bool fresh() const { return fresh_; }  // the file was created by this Open

  // What decides whether a commit is on disk when it returns, as SQLite
  // reports it for this connection: the journal mode ("wal") and the
  // synchronous level (0 off, 1 normal, 2 full, 3 extra).
  std::string JournalMode();
  int Synchronous();

  // Ends whatever a failed read left running (a statement mid-step, an open
  // transaction), so the connection's next read sees the latest commit.
  void EndReads();

 private:
  class Stmt;
  Storage() = default;
  Stmt& Prepared(int slot, const char* sql);
  Stmt& Streaming(int slot, const char* sql, std::unique_ptr<Stmt>& own);
  void Exec(const char* sql);
  std::string PragmaValue(const char* sql);
  [[noreturn]] void Fail(std::string_view what);
  std::vector<Datum> Docs(Stmt& st);
  void EachText(Stmt& st, const std::function<bool(std::string_view)>& each);  // column 0
  KeyedRows KeyedDocs(Stmt& st);                                               // columns: key, doc

  sqlite3* db_ = nullptr;
  std::vector<std::unique_ptr<Stmt>> stmts_;
  bool fresh_ = false;
};

}  // namespace plexora::docserver
