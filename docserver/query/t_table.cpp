// Tables and reading by key: TABLE, TABLE_CREATE, TABLE_DROP, TABLE_LIST,
// WAIT, SYNC, GET, GET_ALL, MINVAL and MAXVAL.
#include <set>

#include "docserver/query/doc_writes.h"
#include "docserver/query/slices.h"
#include "docserver/query/terms.h"
#include "docserver/storage/storage.h"
#include "docserver/storage/writer.h"

namespace plexora::docserver {

using reql::ErrorType;

namespace {

// Turns table terms into values and storage calls. Tables and databases are looked up by name in
// the catalog of the evaluation context. Reads then encode their keys and ask storage for rows,
// with OptargIndex settling whether they go by the primary key or a secondary index, and CheckKey
// and the lookups following its answer. Creating and dropping a table is instead handed to
// SubmitWrite as a closure, which checks the catalog again inside its transaction before changing
// storage and catalog together. Status, wait and sync answers are composed without asking storage.
constexpr std::string_view kSystemDb = "rethinkdb";

// The database and name of a term of the shape ([db,] name).
std::pair<DbInfo, std::string> DbAndName(Scope& s) {
  // The argument count alone decides the shape: with two arguments the first must be a database
  // value, otherwise argument 0 is the name and the database comes from the context.
  if (s.argc() == 2) {
    Val db = s.Arg(0);
    if (db.kind() != Val::Kind::kDb) FailKind("DATABASE", db);
    return {db.db(), std::string(AsString(s.ArgDatum(1)))};
  }
  return {DefaultDb(s.ctx), std::string(AsString(s.ArgDatum(0)))};
}

DbInfo DbArgOrDefault(Scope& s) {
  if (s.argc() == 0) return DefaultDb(s.ctx);
  Val db = s.Arg(0);
  if (db.kind() != Val::Kind::kDb) FailKind("DATABASE", db);
  return db.db();
}

// An absent option passes, so callers must supply their own default. Afterwards a present value is
// known to be a string, either hard or soft.
void CheckDurability(const std::optional<Datum>& d) {
  if (!d) return;
  const auto& text = AsString(*d);
  if (text != "hard" && text != "soft") {
    FailLogic("Durability option `" + std::string(text) +
              "` unrecognized (options are \"hard\" and \"soft\").");
  }
}

}  // namespace

Val EvalTable(Scope& s) {
  auto [db, name] = DbAndName(s);
  CheckName("Table", name);
  if (auto mode = s.OptargDatum("read_mode")) {
    const auto& m = AsString(*mode);
    if (m != "single" && m != "majority" && m != "outdated" && m != "_debug_direct") {
      FailLogic("Read mode `" + std::string(m) +
                "` unrecognized (options are \"majority\", \"single\", and \"outdated\").");
    }
  }
  // The lookup happens while the term is evaluated, so a missing table fails here and not at the
  // first read from it.
  return Val::Table(FindTableOrFail(s.ctx, db, name));
}

Val EvalTableCreate(Scope& s) {
  // Plain variables, not a structured binding: the write's lambda captures
  // them, which clang before 16 (and so clang-tidy) cannot compile.
  auto [db_info, table_name] = DbAndName(s);
  const DbInfo db = std::move(db_info);
  const std::string name = std::move(table_name);
  CheckName("Table", name);
  if (db.name == kSystemDb) {
    FailLogic("Database `rethinkdb` is special; you can't create new tables in it.");
  }
  std::string primary_key = "id";
  if (auto pk = s.OptargDatum("primary_key")) primary_key = AsString(*pk);
  auto durability = s.OptargDatum("durability");
  CheckDurability(durability);
  for (const char* opt : {"shards", "replicas"}) {
    if (auto n = s.OptargDatum(opt); n && n->is_number() && AsInteger(*n) < 1) {
      FailLogic("Every table must have at least one " +
                std::string(std::string_view(opt) == "shards" ? "shard" : "replica") + ".");
    }
  }
  std::string durability_text = durability ? std::string(durability->get_string()) : "hard";
  std::string server = ServerName();
  return SubmitWrite(s, [db, name, primary_key, durability_text, server](WriteTxn& txn) -> Datum {
    if (!txn.catalog()->FindDb(db.name)) {
      Fail(ErrorType::kOpFailed, "Database `" + db.name + "` does not exist.");
    }
    if (txn.catalog()->FindTable(db.name, name)) {
      Fail(ErrorType::kOpFailed, "Table `" + db.name + "." + name + "` already exists.");
    }
    auto t = std::make_shared<TableInfo>();
    t->id = NewUuid();
    t->db_id = db.id;
    t->db_name = db.name;
    t->name = name;
    t->primary_key = primary_key;
    t->durability = durability_text;
    t->tid = txn.storage().InsertTable(*t);
    txn.SetCatalog(WithTable(*txn.catalog(), t));
    boost::json::object change;
    change["new_val"] = TableConfig(*t, server);
    change["old_val"] = nullptr;
    boost::json::object r;
    r["tables_created"] = 1;
    r["config_changes"] = boost::json::array{std::move(change)};
    return r;
  });
}

Val EvalTableDrop(Scope& s) {
  auto [db_info, table_name] = DbAndName(s);  // as in EvalTableCreate
  const DbInfo db = std::move(db_info);
  const std::string name = std::move(table_name);
  CheckName("Table", name);
  std::string server = ServerName();
  return SubmitWrite(s, [db, name, server](WriteTxn& txn) -> Datum {
    auto t = txn.catalog()->FindTable(db.name, name);
    if (!t) Fail(ErrorType::kOpFailed, "Table `" + db.name + "." + name + "` does not exist.");
    txn.storage().DeleteTable(t->tid);
    auto c = std::make_shared<Catalog>(*txn.catalog());
    c->tables.erase({db.name, name});
    txn.SetCatalog(c);
    boost::json::object change;
    change["new_val"] = nullptr;
    change["old_val"] = TableConfig(*t, server);
    boost::json::object r;
    r["tables_dropped"] = 1;
    r["config_changes"] = boost::json::array{std::move(change)};
    return r;
  });
}

Val EvalTableList(Scope& s) {
  DbInfo db = DbArgOrDefault(s);
  boost::json::array names;
  for (const auto& [key, table] : s.ctx.catalog->tables) {
    // Catalog keys are pairs of database name and table name, so the whole catalog is walked and
    // filtered by the first half.
    if (key.first == db.name) names.push_back(boost::json::string(key.second));
  }
  return Datum(std::move(names));
}

Val EvalConfig(Scope& s) {
  Val v = s.Arg(0);
  if (v.kind() == Val::Kind::kDb) {
    boost::json::object o;
    o["id"] = v.db().id;
    o["name"] = v.db().name;
    return Datum(std::move(o));
  }
  return TableConfig(*ToTable(v), ServerName());
}

Val EvalStatus(Scope& s) {
  // ToTable fails for an argument that is no table, so the fixed answer below is given just for a
  // table the query could resolve.
  auto table = ToTable(s.Arg(0));
  const std::string& server = ServerName();
  // One server, always up: every replica is ready for everything.
  boost::json::object replica;
  replica["server"] = server;
  replica["state"] = "ready";
  boost::json::object shard;
  shard["primary_replicas"] = boost::json::array{boost::json::string(server)};
  shard["replicas"] = boost::json::array{std::move(replica)};
  boost::json::object status;
  status["all_replicas_ready"] = true;
  status["ready_for_outdated_reads"] = true;
  status["ready_for_reads"] = true;
  status["ready_for_writes"] = true;
  boost::json::object o;
  o["db"] = table->db_name;
  o["id"] = table->id;
  o["name"] = table->name;
  o["raft_leader"] = server;
  o["shards"] = boost::json::array{std::move(shard)};
  o["status"] = std::move(status);
  return Datum(std::move(o));
}

Val EvalWait(Scope& s) {
  if (auto wait_for = s.OptargDatum("wait_for")) {
    const auto& w = AsString(*wait_for);
    if (w != "ready_for_outdated_reads" && w != "ready_for_reads" && w != "ready_for_writes" &&
        w != "all_replicas_ready") {
      FailLogic("Unknown `wait_for` value `" + std::string(w) +
                "`, possible values are \"ready_for_outdated_reads\", \"ready_for_reads\", "
                "\"ready_for_writes\", and \"all_replicas_ready\".");
    }
  }
  if (auto timeout = s.OptargDatum("timeout")) AsNumber(*timeout);
  // A single server's tables are ready as soon as they exist.
  int64_t ready = 0;
  // Without an argument the count covers every table in the catalog, across databases. A table
  // argument counts as 1, and a database argument adds 1 for each catalog key whose first half
  // matches its name, which gives 0 for an empty database.
  if (s.argc() == 1) {
    Val v = s.Arg(0);
    if (v.kind() == Val::Kind::kTable) {
      ready = 1;
    } else if (v.kind() == Val::Kind::kDb) {
      for (const auto& [key, table] : s.ctx.catalog->tables) ready += key.first == v.db().name;
    } else {
      FailKind("TABLE", v);
    }
  } else {
    ready = static_cast<int64_t>(s.ctx.catalog->tables.size());
  }
  boost::json::object r;
  r["ready"] = ready;
  return Datum(std::move(r));
}

Val EvalSync(Scope& s) {
  // Evaluated for its failure alone: an argument that is not a table raises an error instead of
  // being reported as synced.
  ToTable(s.Arg(0));
  // Every acknowledged write is already on disk.
  boost::json::object r;
  r["synced"] = 1;
  return Datum(std::move(r));
}

Val EvalGet(Scope& s) {
  auto table = ToTable(s.Arg(0));
  Datum key = s.ArgDatum(1);
  // No document has an extreme for its key.
  if (HoldsUnbounded(key)) return Val::SingleSelection(table, std::move(key), Datum(nullptr));
  if (auto bad = InvalidPrimaryKey(key)) {
    Fail(key.is_null() ? ErrorType::kNonExistence : ErrorType::kQueryLogic, *bad);
  }
  auto doc = s.ctx.storage->GetDoc(table->tid, EncodeKey(key));
  return Val::SingleSelection(table, std::move(key), doc ? std::move(*doc) : Datum(nullptr));
}

const IndexInfo* OptargIndex(Scope& s, const TableInfo& table) {
  std::string index = table.primary_key;
  if (auto i = s.OptargDatum("index")) index = AsString(*i);
  return IndexNamed(table, index);
}

void CheckKey(const Datum& key, const IndexInfo* info, bool bound) {
  if (!info) {
    if (bound && TypeOf(key) != DatumType::kObject) return;
    if (auto bad = InvalidPrimaryKey(key)) FailLogic(*bad);
  } else if (TypeOf(key) == DatumType::kObject) {
    FailLogic("Secondary keys must be a number, string, bool, pseudotype, or array (got " +
              Pretty(key) + " of type OBJECT).");
  }
}

Val EvalGetAll(Scope& s) {
  auto table = ToTable(s.Arg(0));
  const IndexInfo* info = OptargIndex(s, *table);
  Rows rows;
  for (size_t i = 1; i < s.argc(); ++i) {
    Datum key = s.ArgDatum(i);
    if (key.is_null()) Fail(ErrorType::kNonExistence, "Keys cannot be NULL.");
    if (HoldsUnbounded(key)) continue;  // no document, and no index, holds one
    CheckKey(key, info);
    if (!info) {
      if (auto doc = s.ctx.storage->GetDoc(table->tid, EncodeKey(key)))
        rows.push_back(std::move(*doc));
    } else {
      auto found = s.ctx.storage->IndexLookup(table->tid, info->iid, EncodeKey(key));
      for (auto& d : found) rows.push_back(std::move(d));
    }
  }
  return Val::Selection(table, std::move(rows));
}

std::optional<StoredRows> StreamStoredRows(EvalContext& ctx, const Term& t, const Env& env) {
  // An empty result means the term cannot be streamed this way and has to be evaluated as usual;
  // it is not an error.
  if (t.type != reql::TermType::kTable && t.type != reql::TermType::kGetAll) return std::nullopt;
  Storage* storage = ctx.storage;
  try {
    if (t.type == reql::TermType::kTable) {
      Val v = Eval(ctx, t, env);
      if (v.kind() != Val::Kind::kTable) return std::nullopt;
      int64_t tid = v.table()->tid;
      return StoredRows{v.table(),
                        [storage, tid](const auto& each) { storage->EachDocText(tid, each); }};
    }
    Scope s(ctx, t, env);
    auto table = ToTable(s.Arg(0));
    const IndexInfo* info = OptargIndex(s, *table);
    if (!info) return std::nullopt;  // at most one row per key: nothing to stream
    // Keys are evaluated and encoded now, so a bad one fails before any row has been handed out.
    // The closure owns the encoded keys but holds storage by plain pointer, so storage must
    // outlive it.
    std::vector<std::string> keys;
    for (size_t i = 1; i < s.argc(); ++i) {
      Datum key = s.ArgDatum(i);
      if (key.is_null()) Fail(ErrorType::kNonExistence, "Keys cannot be NULL.");
      keys.push_back(EncodeKey(key));
    }
    int64_t tid = table->tid, iid = info->iid;
    return StoredRows{table, [storage, tid, iid, keys = std::move(keys)](const auto& each) {
                        // When the consumer returns false, the inner callback can only end the
                        // scan of the current key. This flag carries the stop to the outer loop,
                        // so the remaining keys are not scanned either.
                        bool more = true;
                        for (const auto& k : keys) {
                          if (!more) return;
                          storage->EachIndexedDocText(tid, iid, k, [&](std::string_view text) {
                            more = each(text);
                            return more;
                          });
                        }
                      }};
  } catch (QueryError& e) {
    // A term already recorded on the error is kept, as it lies closer to the cause; otherwise the
    // error is pinned to this one.
    if (!e.term) e.term = &t;
    throw;
  }
}

namespace {

// r.minval and r.maxval: bounds below and above every key.
constexpr std::string_view kMinval = "MINVAL";
constexpr std::string_view kMaxval = "MAXVAL";

}  // namespace

// Serves both markers, telling them apart by the term's type. Unbounded recognises the object made
// here.
Val EvalMinval(Scope& s) {
  boost::json::object o;
  o["$reql_type$"] = s.term.type == reql::TermType::kMinval ? kMinval : kMaxval;
  return Datum(std::move(o));
}

}  // namespace plexora::docserver
