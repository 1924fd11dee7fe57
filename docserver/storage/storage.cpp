#include "docserver/storage/storage.h"

#include <filesystem>

#include "base/json.h"

namespace plexora::docserver {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS dbs(id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS tables(
  tid INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  db_id TEXT NOT NULL,
  name TEXT NOT NULL,
  primary_key TEXT NOT NULL,
  durability TEXT NOT NULL,
  UNIQUE(db_id, name));
CREATE TABLE IF NOT EXISTS indexes(
  iid INTEGER PRIMARY KEY AUTOINCREMENT,
  tid INTEGER NOT NULL,
  name TEXT NOT NULL,
  function TEXT NOT NULL,
  multi INTEGER NOT NULL,
  geo INTEGER NOT NULL,
  UNIQUE(tid, name));
CREATE TABLE IF NOT EXISTS write_hooks(
  tid INTEGER PRIMARY KEY, function TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS docs(
  tid INTEGER NOT NULL, pk BLOB NOT NULL, doc TEXT NOT NULL,
  PRIMARY KEY(tid, pk)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS index_entries(
  iid INTEGER NOT NULL, key BLOB NOT NULL, pk BLOB NOT NULL,
  PRIMARY KEY(iid, key, pk)) WITHOUT ROWID;
)sql";

// Statement slots: each statement is prepared once per connection.
enum Slot {
  // A slot stands for one fixed SQL text. Prepared ignores its sql argument once the slot is
  // filled, so two different texts must not share a slot.
  kGetDoc,
  kScan,
  kCount,
  kIndexLookup,
  kIndexScanAsc,
  kIndexScanDesc,
  kIndexRange,
  kPrimaryRange,
  kPutDoc,
  kDeleteDoc,
  kPutEntry,
  kDeleteEntry,
  kBegin,
  kCommit,
  kRollback,
  kSavepoint,
  kRelease,
  kRollbackTo,
  // The two kEach slots hold the same SQL as kScan and kIndexLookup but stay separate: Prepared
  // resets its slot, which would restart a stream whose callback calls ScanTable or IndexLookup.
  kEachScan,
  kEachIndexLookup,
  kFirstIndexAsc,
  kFirstIndexDesc,
  kFirstPrimaryAsc,
  kFirstPrimaryDesc,
  // Open sizes stmts_ with this value, so it has to stay last.
  kSlotCount,
};

}  // namespace

// Stored documents are read with room to spare: older versions stored
// results of updates past the write limit, and those must stay readable so
// that they can be deleted.
Datum ParseStoredJson(std::string_view text) {
  constexpr size_t kStoredNestingLimit = 4 * kMaxNesting;
  boost::system::error_code ec;
  Datum v = json::Parse(text, ec, kStoredNestingLimit);
  if (ec) docserver::Fail(reql::ErrorType::kInternal, "A stored document is not valid JSON.");
  return v;
}

// Owns one prepared statement and finalizes it on destruction. Bind positions count from 1, as in
// ?1, while result columns count from 0.
class Storage::Stmt {
 public:
  // Resets the statement however its reading ends: a statement left
  // stepping keeps its read snapshot, and every later read on the
  // connection would see the database as it was then.
  class Running {
   public:
    explicit Running(Stmt& st) : st_(st) {}
    ~Running() { sqlite3_reset(st_.get()); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    Stmt& st_;
  };

  Stmt(sqlite3_stmt* st) : st_(st) {}  // NOLINT
  ~Stmt() { sqlite3_finalize(st_); }
  sqlite3_stmt* get() { return st_; }
  // sqlite3_reset keeps the old bindings, so they are cleared separately. IndexRange and
  // PrimaryRange depend on this: a bound left unset must read as NULL and not as the value of an
  // earlier call.
  Stmt& Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return *this;
  }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& BindBlob(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view need not outlive this
    // call.
    sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindText(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // The view points into memory owned by SQLite and ends with the next step, reset or finalize, so
  // callers that keep the text must copy it. The text is fetched before its length because that
  // call may convert the value, and the length must be that of the converted form. NULL reads as
  // an empty view.
  std::string_view Text(int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)))
             : std::string_view();
  }

 private:
  sqlite3_stmt* st_;
};

Result<std::unique_ptr<Storage>> Storage::Open(const std::string& path, Mode mode) {
  std::unique_ptr<Storage> s(new Storage());
  std::error_code ec;
  // This has to be asked before opening, since the writer's open creates a missing file and the
  // answer would then be yes every time.
  bool existed = std::filesystem::exists(path, ec);
  // NOMUTEX drops SQLite's own locking of the connection, which is why one Storage may serve just
  // one thread at a time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  // Without the CREATE flag, opening a missing file in the other modes is an error and leaves no
  // empty database behind.
  if (mode == Mode::kWriter) flags |= SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &s->db_, flags, nullptr) != SQLITE_OK) {
    // SQLite usually supplies a handle even when the open fails, and it carries the message; the
    // handle is null when it could not be allocated. Returning destroys s, whose destructor closes
    // the handle.
    std::string msg = s->db_ ? sqlite3_errmsg(s->db_) : "out of memory";
    return Error("Cannot open " + path + ": " + msg, ErrorCode::kIo);
  }
  s->fresh_ = !existed;
  // A call that meets another connection's lock retries for up to 10000 ms before it reports
  // SQLITE_BUSY.
  sqlite3_busy_timeout(s->db_, 10000);
  s->stmts_.resize(kSlotCount);
  char* err = nullptr;
  // WAL mode is recorded in the file, so setting it on the writer is enough for the connections
  // that follow, but synchronous belongs to the connection and is set at each open. query_only
  // refuses SQL that changes data yet still permits a checkpoint, so kCheckpointer can share it
  // with kReader.
  const char* setup = mode == Mode::kWriter ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                                            : "PRAGMA query_only=1;";
  if (sqlite3_exec(s->db_, setup, nullptr, nullptr, &err) != SQLITE_OK ||
      (mode == Mode::kWriter &&
       sqlite3_exec(s->db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK)) {
    std::string msg = err ? err : sqlite3_errmsg(s->db_);
    sqlite3_free(err);
    return Error("Cannot prepare " + path + ": " + msg, ErrorCode::kIo);
  }
  return s;
}

Storage::~Storage() {
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so the
  // cache must go first.
  stmts_.clear();
  if (db_) sqlite3_close(db_);
}

// sqlite3_errmsg describes the most recent call on the connection, so this must run before any
// further SQLite call, resets included. In EachText the message is built before the exception
// unwinds and Running resets the statement.
void Storage::Fail(std::string_view what) {
  QueryError e{reql::ResponseType::kRuntimeError, reql::ErrorType::kOpFailed,
               "Storage failure while " + std::string(what) + ": " + sqlite3_errmsg(db_)};
  e.storage_failure = true;
  throw e;
}

// Prepares the slot's statement on first use and returns it reset and unbound. The reference is
// shared: the next call for the same slot wipes its bindings and position. If preparing fails, the
// slot stays empty and a later call tries again.
Storage::Stmt& Storage::Prepared(int slot, const char* sql) {
  auto& st = stmts_[static_cast<size_t>(slot)];
  if (!st) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
      Fail("preparing a statement");
    }
    st = std::make_unique<Stmt>(raw);
  }
  return st->Reset();
}

void Storage::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied first because SQLite allocated err and it is freed before the throw.
    std::string msg = err ? err : "";
    sqlite3_free(err);
    QueryError e{reql::ResponseType::kRuntimeError, reql::ErrorType::kOpFailed,
                 "Storage failure: " + msg};
    e.storage_failure = true;
    throw e;
  }
}

// Holds the whole result in memory; the callback returns true each time so that EachText runs to
// the last row.
std::vector<Datum> Storage::Docs(Stmt& st) {
  std::vector<Datum> out;
  EachText(st, [&](std::string_view text) {
    out.push_back(ParseStoredJson(text));
    return true;
  });
  return out;
}

void Storage::EachText(Stmt& st, const std::function<bool(std::string_view)>& each) {
  Stmt::Running running(st);
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    // A false from the callback is a normal early end, so it returns before the SQLITE_DONE check,
    // which would take the pending SQLITE_ROW for a failure.
    if (!each(st.Text(0))) return;
  }
  if (rc != SQLITE_DONE) Fail("reading documents");
}

Storage::Stmt& Storage::Streaming(int slot, const char* sql, std::unique_ptr<Stmt>& own) {
  // The caller evaluates terms between rows, and they may stream from the
  // same kind of statement: a statement still stepping gets a fresh twin.
  auto& cached = stmts_[static_cast<size_t>(slot)];
  // For example, an EachDocText callback that itself calls EachDocText finds the cached statement
  // busy. Resetting that one would send the outer scan back to its first row, so the inner call
  // gets a new statement.
  if (!cached || !sqlite3_stmt_busy(cached->get())) return Prepared(slot, sql);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) Fail("preparing a statement");
  // The twin belongs to the caller through own and is finalized when the caller returns, so it
  // never enters the cache.
  own = std::make_unique<Stmt>(raw);
  return *own;
}

void Storage::EachDocText(int64_t tid, const std::function<bool(std::string_view)>& each) {
  std::unique_ptr<Stmt> own;
  auto& st = Streaming(kEachScan, "SELECT doc FROM docs WHERE tid=?1 ORDER BY pk", own);
  st.Bind(1, tid);
  EachText(st, each);
}

void Storage::EachIndexedDocText(int64_t tid, int64_t iid, std::string_view key,
                                 const std::function<bool(std::string_view)>& each) {
  std::unique_ptr<Stmt> own;
  auto& st = Streaming(kEachIndexLookup,
                       "SELECT d.doc FROM index_entries e JOIN docs d ON d.tid=?1 AND d.pk=e.pk "
                       "WHERE e.iid=?2 AND e.key=?3 ORDER BY e.pk",
                       own);
  st.Bind(1, tid).Bind(2, iid).BindBlob(3, key);
  EachText(st, each);
}

// Walks the statements of the connection itself, which also covers those outside stmts_. A
// statement in mid-step holds its snapshot even without an explicit transaction, so both the
// resets and the rollback are needed.
void Storage::EndReads() {
  for (auto* st = sqlite3_next_stmt(db_, nullptr); st; st = sqlite3_next_stmt(db_, st)) {
    if (sqlite3_stmt_busy(st)) sqlite3_reset(st);
  }
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::optional<Datum> Storage::GetDoc(int64_t tid, std::string_view pk) {
  auto& st = Prepared(kGetDoc, "SELECT doc FROM docs WHERE tid=?1 AND pk=?2");
  st.Bind(1, tid).BindBlob(2, pk);
  auto docs = Docs(st);
  if (docs.empty()) return std::nullopt;
  // (tid, pk) is the primary key, so there is at most one row.
  return std::move(docs[0]);
}

std::vector<Datum> Storage::ScanTable(int64_t tid) {
  auto& st = Prepared(kScan, "SELECT doc FROM docs WHERE tid=?1 ORDER BY pk");
  st.Bind(1, tid);
  return Docs(st);
}

int64_t Storage::CountTable(int64_t tid) {
  auto& st = Prepared(kCount, "SELECT count(*) FROM docs WHERE tid=?1");
  st.Bind(1, tid);
  Stmt::Running running(st);
  // count(*) gives one row even for an unknown tid, with the value 0, so anything but a row is a
  // failure.
  if (sqlite3_step(st.get()) != SQLITE_ROW) Fail("counting documents");
  return sqlite3_column_int64(st.get(), 0);
}

std::vector<Datum> Storage::IndexLookup(int64_t tid, int64_t iid, std::string_view key) {
  auto& st = Prepared(kIndexLookup,
                      "SELECT d.doc FROM index_entries e JOIN docs d ON d.tid=?1 AND d.pk=e.pk "
                      "WHERE e.iid=?2 AND e.key=?3 ORDER BY e.pk");
  st.Bind(1, tid).Bind(2, iid).BindBlob(3, key);
  return Docs(st);
}

// The sort direction cannot be a bound parameter, hence two statements. Descending reverses the pk
// order as well, making it the exact mirror: (1,a), (1,b), (2,a) becomes (2,a), (1,b), (1,a). A
// document with several entries in the index appears once for each.
std::vector<Datum> Storage::IndexScan(int64_t tid, int64_t iid, bool descending) {
  auto& st = descending ? Prepared(kIndexScanDesc,
                                   "SELECT d.doc FROM index_entries e JOIN docs d ON d.tid=?1 AND "
                                   "d.pk=e.pk WHERE e.iid=?2 ORDER BY e.key DESC, e.pk DESC")
                        : Prepared(kIndexScanAsc,
                                   "SELECT d.doc FROM index_entries e JOIN docs d ON d.tid=?1 AND "
                                   "d.pk=e.pk WHERE e.iid=?2 ORDER BY e.key, e.pk");
  st.Bind(1, tid).Bind(2, iid);
  return Docs(st);
}

Storage::KeyedRows Storage::KeyedDocs(Stmt& st) {
  KeyedRows out;
  Stmt::Running running(st);
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    // SQLite returns a null pointer for a zero-length blob, which becomes an empty string here.
    // The key is copied because the pointer does not survive the next step.
    const auto* key = static_cast<const char*>(sqlite3_column_blob(st.get(), 0));
    std::string k(key ? key : "", static_cast<size_t>(sqlite3_column_bytes(st.get(), 0)));
    out.emplace_back(std::move(k), ParseStoredJson(st.Text(1)));
  }
  if (rc != SQLITE_DONE) Fail("reading documents");
  return out;
}

Storage::KeyedRows Storage::IndexRange(int64_t tid, int64_t iid,
                                       const std::optional<std::string>& low,
                                       const std::optional<std::string>& high) {
  // A bound that is not given stays unbound and so NULL, which makes its IS NULL test true and
  // switches that side off. With only high set, the filter is just key<=?4. Both bounds are
  // inclusive.
  auto& st = Prepared(kIndexRange,
                      "SELECT e.key, d.doc FROM index_entries e JOIN docs d ON d.tid=?1 AND "
                      "d.pk=e.pk WHERE e.iid=?2 AND (?3 IS NULL OR e.key>=?3) AND "
                      "(?4 IS NULL OR e.key<=?4) ORDER BY e.key, e.pk");
  st.Bind(1, tid).Bind(2, iid);
  if (low) st.BindBlob(3, *low);
  if (high) st.BindBlob(4, *high);
  return KeyedDocs(st);
}

Storage::KeyedRows Storage::PrimaryRange(int64_t tid, const std::optional<std::string>& low,
                                         const std::optional<std::string>& high) {
  auto& st = Prepared(kPrimaryRange,
                      "SELECT pk, doc FROM docs WHERE tid=?1 AND (?2 IS NULL OR pk>=?2) AND "
                      "(?3 IS NULL OR pk<=?3) ORDER BY pk");
  st.Bind(1, tid);
  if (low) st.BindBlob(2, *low);
  if (high) st.BindBlob(3, *high);
  return KeyedDocs(st);
}

Storage::KeyedRows Storage::OrderedFirst(int64_t tid, int64_t iid, bool descending, size_t limit) {
  Stmt* st;
  // AUTOINCREMENT ids start at 1, so 0 cannot be a real index and is free to mean the primary key.
  if (iid) {
    st = descending ? &Prepared(kFirstIndexDesc,
                                "SELECT e.key, d.doc FROM index_entries e JOIN docs d ON d.tid=?1 "
                                "AND d.pk=e.pk WHERE e.iid=?2 ORDER BY e.key DESC, e.pk DESC "
                                "LIMIT ?3")
                    : &Prepared(kFirstIndexAsc,
                                "SELECT e.key, d.doc FROM index_entries e JOIN docs d ON d.tid=?1 "
                                "AND d.pk=e.pk WHERE e.iid=?2 ORDER BY e.key, e.pk LIMIT ?3");
  } else {
    // The test on ?2 is true for any bound iid, 0 included. It gives the primary key statements
    // the same three parameters as the index ones, so the single bind line below serves all four.
    st = descending ? &Prepared(kFirstPrimaryDesc,
                                "SELECT pk, doc FROM docs WHERE tid=?1 AND ?2 IS NOT NULL "
                                "ORDER BY pk DESC LIMIT ?3")
                    : &Prepared(kFirstPrimaryAsc,
                                "SELECT pk, doc FROM docs WHERE tid=?1 AND ?2 IS NOT NULL "
                                "ORDER BY pk LIMIT ?3");
  }
  st->Bind(1, tid).Bind(2, iid).Bind(3, static_cast<int64_t>(limit));
  return KeyedDocs(*st);
}

// Replaces any document under the same key but leaves index_entries alone; the caller must remove
// the old entries and add the new ones in the same transaction.
void Storage::PutDoc(int64_t tid, std::string_view pk, std::string_view json) {
  auto& st = Prepared(kPutDoc, "INSERT OR REPLACE INTO docs(tid, pk, doc) VALUES(?1, ?2, ?3)");
  st.Bind(1, tid).BindBlob(2, pk).BindText(3, json);
  if (sqlite3_step(st.get()) != SQLITE_DONE) Fail("writing a document");
}

// A missing document is not an error. Its index entries stay until DeleteIndexEntry removes them.
void Storage::DeleteDoc(int64_t tid, std::string_view pk) {
  auto& st = Prepared(kDeleteDoc, "DELETE FROM docs WHERE tid=?1 AND pk=?2");
  st.Bind(1, tid).BindBlob(2, pk);
  if (sqlite3_step(st.get()) != SQLITE_DONE) Fail("deleting a document");
}

void Storage::PutIndexEntry(int64_t iid, std::string_view key, std::string_view pk) {
  // OR IGNORE makes a repeated (iid, key, pk) harmless, as when one document yields the same index
  // value twice: a single row remains.
  auto& st =
      Prepared(kPutEntry, "INSERT OR IGNORE INTO index_entries(iid, key, pk) VALUES(?1, ?2, ?3)");
  st.Bind(1, iid).BindBlob(2, key).BindBlob(3, pk);
  if (sqlite3_step(st.get()) != SQLITE_DONE) Fail("writing an index entry");
}

void Storage::DeleteIndexEntry(int64_t iid, std::string_view key, std::string_view pk) {
  auto& st = Prepared(kDeleteEntry, "DELETE FROM index_entries WHERE iid=?1 AND key=?2 AND pk=?3");
  st.Bind(1, iid).BindBlob(2, key).BindBlob(3, pk);
  if (sqlite3_step(st.get()) != SQLITE_DONE) Fail("deleting an index entry");
}

Catalog Storage::LoadCatalogRows() {
  Catalog c;
  auto query = [&](const char* sql, auto&& each) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) Fail("reading the catalog");
    Stmt st(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) each(st);
    if (rc != SQLITE_DONE) Fail("reading the catalog");
  };
  std::map<std::string, std::string> db_names;  // id -> name
  query("SELECT id, name FROM dbs", [&](Stmt& st) {
    DbInfo db{std::string(st.Text(0)), std::string(st.Text(1))};
    db_names[db.id] = db.name;
    c.dbs[db.name] = db;
  });
  std::map<int64_t, std::shared_ptr<TableInfo>> by_tid;
  query("SELECT tid, id, db_id, name, primary_key, durability FROM tables", [&](Stmt& st) {
    auto t = std::make_shared<TableInfo>();
    t->tid = sqlite3_column_int64(st.get(), 0);
    t->id = st.Text(1);
    t->db_id = st.Text(2);
    t->name = st.Text(3);
    t->primary_key = st.Text(4);
    t->durability = st.Text(5);
    auto db = db_names.find(t->db_id);
    if (db == db_names.end()) return;  // a table whose database is gone is not reachable
    t->db_name = db->second;
    by_tid[t->tid] = t;
  });
  query("SELECT iid, tid, name, function, multi, geo FROM indexes ORDER BY name", [&](Stmt& st) {
    auto t = by_tid.find(sqlite3_column_int64(st.get(), 1));
    if (t == by_tid.end()) return;
    IndexInfo i;
    i.iid = sqlite3_column_int64(st.get(), 0);
    i.name = st.Text(2);
    i.function_json = st.Text(3);
    i.multi = sqlite3_column_int64(st.get(), 4) != 0;
    i.geo = sqlite3_column_int64(st.get(), 5) != 0;
    t->second->indexes.push_back(std::move(i));
  });
  query("SELECT tid, function FROM write_hooks", [&](Stmt& st) {
    auto t = by_tid.find(sqlite3_column_int64(st.get(), 0));
    if (t != by_tid.end()) t->second->write_hook_json = st.Text(1);
  });
  for (auto& [tid, t] : by_tid) c.tables[{t->db_name, t->name}] = t;
  return c;
}

void Storage::InsertDb(const DbInfo& db) {
  sqlite3_stmt* raw = nullptr;
  // If preparing fails, raw stays null and the step below returns an error as well, so its check
  // covers both. A name already in use also fails there, through the UNIQUE constraint.
  sqlite3_prepare_v2(db_, "INSERT INTO dbs(id, name) VALUES(?1, ?2)", -1, &raw, nullptr);
  Stmt st(raw);
  st.BindText(1, db.id).BindText(2, db.name);
  if (sqlite3_step(raw) != SQLITE_DONE) Fail("creating a database");
}

// Removes just the database row. Its tables and documents remain stored, though LoadCatalogRows no
// longer lists them, unless DeleteTable is called for each.
void Storage::DeleteDb(const std::string& id) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db_, "DELETE FROM dbs WHERE id=?1", -1, &raw, nullptr);
  Stmt st(raw);
  st.BindText(1, id);
  if (sqlite3_step(raw) != SQLITE_DONE) Fail("dropping a database");
}

int64_t Storage::InsertTable(const TableInfo& t) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db_,
                     "INSERT INTO tables(id, db_id, name, primary_key, durability) "
                     "VALUES(?1, ?2, ?3, ?4, ?5)",
                     -1, &raw, nullptr);
  Stmt st(raw);
  st.BindText(1, t.id).BindText(2, t.db_id).BindText(3, t.name).BindText(4, t.primary_key);
  st.BindText(5, t.durability);
  if (sqlite3_step(raw) != SQLITE_DONE) Fail("creating a table");
  // tid is an INTEGER PRIMARY KEY and therefore the rowid itself. The tid field of the argument is
  // not used.
  return sqlite3_last_insert_rowid(db_);
}

void Storage::DeleteTable(int64_t tid) {
  const char* sqls[] = {
      "DELETE FROM index_entries WHERE iid IN (SELECT iid FROM indexes WHERE tid=?1)",
      "DELETE FROM indexes WHERE tid=?1",
      "DELETE FROM write_hooks WHERE tid=?1",
      "DELETE FROM docs WHERE tid=?1",
      "DELETE FROM tables WHERE tid=?1",
  };
  for (const char* sql : sqls) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr);
    Stmt st(raw);
    st.Bind(1, tid);
    if (sqlite3_step(raw) != SQLITE_DONE) Fail("dropping a table");
  }
}

// Adds the definition only; entries for documents already in the table have to be written through
// PutIndexEntry.
int64_t Storage::InsertIndex(int64_t tid, const IndexInfo& i) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(
      db_, "INSERT INTO indexes(tid, name, function, multi, geo) VALUES(?1, ?2, ?3, ?4, ?5)", -1,
      &raw, nullptr);
  Stmt st(raw);
  st.Bind(1, tid).BindText(2, i.name).BindText(3, i.function_json).Bind(4, i.multi ? 1 : 0);
  st.Bind(5, i.geo ? 1 : 0);
  if (sqlite3_step(raw) != SQLITE_DONE) Fail("creating an index");
  return sqlite3_last_insert_rowid(db_);
}

void Storage::DeleteIndex(int64_t iid) {
  const char* sqls[] = {"DELETE FROM index_entries WHERE iid=?1",
                        "DELETE FROM indexes WHERE iid=?1"};
  for (const char* sql : sqls) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr);
    Stmt st(raw);
    st.Bind(1, iid);
    if (sqlite3_step(raw) != SQLITE_DONE) Fail("dropping an index");
  }
}

// Entries refer to the iid, so none need rewriting. A name already used in the same table fails,
// while an unknown iid changes nothing and raises no error.
void Storage::RenameIndex(int64_t iid, const std::string& name) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db_, "UPDATE indexes SET name=?2 WHERE iid=?1", -1, &raw, nullptr);
  Stmt st(raw);
  st.Bind(1, iid).BindText(2, name);
  if (sqlite3_step(raw) != SQLITE_DONE) Fail("renaming an index");
}

void Storage::SetWriteHook(int64_t tid, const std::string& function_json) {
  sqlite3_stmt* raw = nullptr;
  const char* sql = function_json.empty()
                        ? "DELETE FROM write_hooks WHERE tid=?1"
                        : "INSERT OR REPLACE INTO write_hooks(tid, function) VALUES(?1, ?2)";
  sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr);
  Stmt st(raw);
  st.Bind(1, tid);
  if (!function_json.empty()) st.BindText(2, function_json);
  if (sqlite3_step(raw) != SQLITE_DONE) Fail("setting a write hook");
}

std::optional<std::string> Storage::GetMeta(const std::string& key) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE key=?1", -1, &raw, nullptr);
  Stmt st(raw);
  st.BindText(1, key);
  int rc = sqlite3_step(raw);
  // The text is copied before st is finalized. A stored empty value gives an empty string, a
  // missing key nullopt.
  if (rc == SQLITE_ROW) return std::string(st.Text(0));
  if (rc != SQLITE_DONE) Fail("reading settings");
  return std::nullopt;
}

void Storage::SetMeta(const std::string& key, const std::string& value) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)", -1, &raw,
                     nullptr);
  Stmt st(raw);
  st.BindText(1, key).BindText(2, value);
  if (sqlite3_step(raw) != SQLITE_DONE) Fail("writing settings");
}

std::string Storage::PragmaValue(const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) Fail("reading a setting");
  Stmt st(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) Fail("reading a setting");
  return std::string(st.Text(0));
}

std::string Storage::JournalMode() { return PragmaValue("PRAGMA journal_mode"); }

int Storage::Synchronous() { return std::stoi(PragmaValue("PRAGMA synchronous")); }

// The result code is ignored, so a checkpoint that copies part of the WAL or nothing is not
// reported. The passive kind does not wait for locks; the truncating kind may wait for as long as
// the busy timeout from Open allows.
void Storage::Checkpoint(bool truncate) {
  int log_frames = 0, copied = 0;
  sqlite3_wal_checkpoint_v2(db_, nullptr,
                            truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                            &log_frames, &copied);
}

void Storage::Begin() {
  // IMMEDIATE takes the write lock now, so contention shows up here and not at the first write in
  // the middle of the work.
  auto& st = Prepared(kBegin, "BEGIN IMMEDIATE");
  if (sqlite3_step(st.get()) != SQLITE_DONE) Fail("starting a transaction");
}

void Storage::BeginSnapshot() {
  Exec("BEGIN");
  // SQLite takes a reader's snapshot at its first read.
  Exec("SELECT count(*) FROM meta");
}

void Storage::EndSnapshot() {
  // The transaction may already be gone, for instance after EndReads, and a COMMIT without one
  // would be an error.
  if (!sqlite3_get_autocommit(db_)) Exec("COMMIT");
}

void Storage::Commit() {
  auto& st = Prepared(kCommit, "COMMIT");
  if (sqlite3_step(st.get()) != SQLITE_DONE) Fail("committing");
}

void Storage::Rollback() {
  // A failed COMMIT may already have rolled back; then there is nothing to undo.
  if (sqlite3_get_autocommit(db_)) return;
  auto& st = Prepared(kRollback, "ROLLBACK");
  sqlite3_step(st.get());
}

// The fixed name works because SQLite resolves RELEASE and ROLLBACK TO to the most recent
// savepoint called w.
void Storage::Savepoint() {
  auto& st = Prepared(kSavepoint, "SAVEPOINT w");
  if (sqlite3_step(st.get()) != SQLITE_DONE) Fail("starting a write");
}

void Storage::ReleaseSavepoint() {
  auto& st = Prepared(kRelease, "RELEASE w");
  if (sqlite3_step(st.get()) != SQLITE_DONE) Fail("finishing a write");
}

void Storage::RollbackToSavepoint() {
  auto& st = Prepared(kRollbackTo, "ROLLBACK TO w");
  if (sqlite3_step(st.get()) != SQLITE_DONE) Fail("undoing a write");
  // ROLLBACK TO undoes the changes but leaves the savepoint open; without the release, the next
  // Savepoint would nest inside it.
  ReleaseSavepoint();
}

}  // namespace plexora::docserver
