// Databases: DB, DB_CREATE, DB_DROP, DB_LIST.
#include "docserver/query/doc_writes.h"
#include "docserver/query/terms.h"
#include "docserver/storage/storage.h"
#include "docserver/storage/writer.h"

namespace plexora::docserver {

using reql::ErrorType;

namespace {

// The system database exists on every server; it can be neither dropped nor
// given tables of ours.
constexpr std::string_view kSystemDb = "rethinkdb";

// Builds one side of a config_changes entry: creation reports it as new_val, dropping as old_val,
// with null on the other side.
Datum DbConfig(const DbInfo& db) {
  boost::json::object o;
  o["id"] = db.id;
  o["name"] = db.name;
  return o;
}

}  // namespace

Val EvalDb(Scope& s) {
  std::string name(AsString(s.ArgDatum(0)));
  CheckName("Database", name);
  return Val::Db(FindDbOrFail(s.ctx, name));
}

Val EvalDbCreate(Scope& s) {
  std::string name(AsString(s.ArgDatum(0)));
  CheckName("Database", name);
  // The name is captured by value, and existence is tested against the transaction's catalog
  // rather than the query's.
  return SubmitWrite(s, [name](WriteTxn& txn) -> Datum {
    if (txn.catalog()->FindDb(name)) {
      Fail(ErrorType::kOpFailed, "Database `" + name + "` already exists.");
    }
    DbInfo db{NewUuid(), name};
    txn.storage().InsertDb(db);
    // The current catalog is left untouched: a copy is changed and then installed by SetCatalog.
    // DROP follows the same steps.
    auto c = std::make_shared<Catalog>(*txn.catalog());
    c->dbs[name] = db;
    txn.SetCatalog(c);
    boost::json::object change;
    change["new_val"] = DbConfig(db);
    change["old_val"] = nullptr;
    boost::json::object r;
    r["dbs_created"] = 1;
    r["config_changes"] = boost::json::array{std::move(change)};
    return r;
  });
}

Val EvalDbDrop(Scope& s) {
  std::string name(AsString(s.ArgDatum(0)));
  CheckName("Database", name);
  if (name == kSystemDb) {
    FailLogic("Database `rethinkdb` is special; you can't delete it.");
  }
  return SubmitWrite(s, [name](WriteTxn& txn) -> Datum {
    const DbInfo* found = txn.catalog()->FindDb(name);
    if (!found) Fail(ErrorType::kOpFailed, "Database `" + name + "` does not exist.");
    // found points into the catalog that SetCatalog replaces below, and old_val is built after
    // that, so the entry is copied first.
    DbInfo db = *found;
    auto c = std::make_shared<Catalog>(*txn.catalog());
    int64_t dropped = 0;
    // Tables are matched by database id. Each match leaves both storage and the catalog copy, and
    // erase supplies the next iterator. With five tables, two of them in this database, three stay
    // and tables_dropped is 2.
    for (auto it = c->tables.begin(); it != c->tables.end();) {
      if (it->second->db_id == db.id) {
        txn.storage().DeleteTable(it->second->tid);
        it = c->tables.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
    txn.storage().DeleteDb(db.id);
    c->dbs.erase(name);
    txn.SetCatalog(c);
    boost::json::object change;
    change["new_val"] = nullptr;
    change["old_val"] = DbConfig(db);
    boost::json::object r;
    r["dbs_dropped"] = 1;
    r["tables_dropped"] = dropped;
    r["config_changes"] = boost::json::array{std::move(change)};
    return r;
  });
}

Val EvalDbList(Scope& s) {
  boost::json::array names;
  // Reads the query's own catalog, so no write is submitted; names follow the iteration order of
  // dbs.
  for (const auto& [name, db] : s.ctx.catalog->dbs) names.push_back(boost::json::string(name));
  return Datum(std::move(names));
}

}  // namespace plexora::docserver
