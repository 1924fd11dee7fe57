// The catalog: databases, tables and their secondary indexes, as the
// evaluator sees them. The writer thread owns the working copy and publishes
// an immutable snapshot after each commit; queries take the snapshot current
// when they start, so a catalog change is visible to every query that starts
// after it was acknowledged.
//
// Thread safety: a published Catalog (and every TableInfo in it) is never
// changed again and may be read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plexora::docserver {

struct Program;  // compiled by the evaluator; the catalog only holds it

struct IndexInfo {
  int64_t iid = 0;
  std::string name;
  std::string function_json;  // the FUNC term, as the client sent it
  bool multi = false;
  bool geo = false;
  std::shared_ptr<const Program> function;  // its root is the FUNC
};

struct TableInfo {
  int64_t tid = 0;  // the storage key of its rows; never reused
  std::string id;   // its UUID, as reported to clients
  std::string db_id;
  std::string db_name;
  std::string name;
  std::string primary_key = "id";
  std::string durability = "hard";
  std::vector<IndexInfo> indexes;  // sorted by name
  // The write hook's FUNC term as the client sent it (empty: none), and
  // compiled; every write of a document goes through it.
  std::string write_hook_json;
  std::shared_ptr<const Program> write_hook;

  const IndexInfo* FindIndex(const std::string& index) const {
    for (const auto& i : indexes) {
      if (i.name == index) return &i;
    }
    return nullptr;
  }
  std::string FullName() const { return db_name + "." + name; }
};

struct DbInfo {
  std::string id;
  std::string name;
};

struct Catalog {
  std::map<std::string, DbInfo> dbs;  // by name
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const TableInfo>> tables;

  const DbInfo* FindDb(const std::string& name) const {
    auto it = dbs.find(name);
    return it == dbs.end() ? nullptr : &it->second;
  }
  std::shared_ptr<const TableInfo> FindTable(const std::string& db, const std::string& name) const {
    auto it = tables.find({db, name});
    return it == tables.end() ? nullptr : it->second;
  }
};

}  // namespace plexora::docserver
