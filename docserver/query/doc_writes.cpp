#include "docserver/query/doc_writes.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "docserver/query/slices.h"
#include "docserver/storage/storage.h"
#include "docserver/storage/writer.h"

namespace plexora::docserver {

std::vector<std::string> IndexKeys(EvalContext& ctx, const IndexInfo& index, const Datum& doc,
                                   bool as_written_before) {
  std::vector<std::string> keys;
  Datum value;
  try {
    Func f{index.function->root.get(), nullptr};
    value = Call(ctx, f, {Val(doc)});
  } catch (const QueryError& e) {
    if (e.storage_failure) throw;
    return keys;  // a document the function fails on is simply not in the index
  }
  auto add = [&](const Datum& v) {
    // Keys as earlier versions wrote them still include arrays holding a
    // null or an object, so that the write finds and removes those entries.
    DatumType t = TypeOf(v);
    bool keep =
        as_written_before ? t != DatumType::kNull && t != DatumType::kObject : IndexCanHold(v);
    if (keep) keys.push_back(EncodeKey(v));
  };
  if (index.multi && value.is_array()) {
    for (const auto& e : value.get_array()) add(e);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  } else {
    add(value);
  }
  return keys;
}

void CheckStorable(const Datum& doc) {
  // One pass: how deep it nests, and whether it holds r.minval or r.maxval,
  // which are bounds, not values.
  std::vector<std::pair<const Datum*, size_t>> todo{{&doc, 1}};
  while (!todo.empty()) {
    auto [d, depth] = todo.back();
    todo.pop_back();
    if (!d->is_structured()) continue;
    if (depth > kMaxNesting) {
      FailLogic("Nesting depth limit exceeded: a document may nest objects and arrays at most " +
                std::to_string(kMaxNesting) + " levels deep.");
    }
    if (d->is_array()) {
      // Whatever the query's array limit, a stored array stays within the
      // default one.
      if (d->get_array().size() > 100000) {
        FailLogic("Array too large for disk writes (limit 100,000 elements).");
      }
      for (const auto& e : d->get_array()) {
        if (e.is_structured()) todo.emplace_back(&e, depth + 1);
      }
      continue;
    }
    const auto& o = d->get_object();
    if (auto t = o.find("$reql_type$"); t != o.end() && t->value().is_string()) {
      std::string_view type = t->value().get_string();
      if (type == "MINVAL" || type == "MAXVAL") {
        FailLogic("`r.minval` and `r.maxval` cannot be written to disk.");
      }
    }
    for (const auto& kv : o) {
      if (kv.value().is_structured()) todo.emplace_back(&kv.value(), depth + 1);
    }
  }
}

void StoreDoc(EvalContext& ctx, const TableInfo& table, std::string_view pk, const Datum* old_doc,
              const Datum* new_doc) {
  Storage& storage = *ctx.storage;
  // What is stored must read back: a document deeper than the reader goes
  // would be stuck, neither readable nor deletable through a query.
  if (new_doc) CheckStorable(*new_doc);
  for (const auto& index : table.indexes) {
    std::vector<std::string> before, after;
    // Entries older versions wrote for arrays that are no keys go too.
    if (old_doc) before = IndexKeys(ctx, index, *old_doc, /*as_written_before=*/true);
    if (new_doc) after = IndexKeys(ctx, index, *new_doc);
    for (const auto& k : before) {
      if (std::find(after.begin(), after.end(), k) == after.end()) {
        storage.DeleteIndexEntry(index.iid, k, pk);
      }
    }
    for (const auto& k : after) {
      if (std::find(before.begin(), before.end(), k) == before.end()) {
        storage.PutIndexEntry(index.iid, k, pk);
      }
    }
  }
  if (new_doc) {
    storage.PutDoc(table.tid, pk, ToJson(*new_doc));
  } else {
    storage.DeleteDoc(table.tid, pk);
  }
  if (ctx.txn) ctx.txn->RecordChange(table.tid, old_doc, new_doc);
}

EvalContext WriterContext(WriteTxn& txn, std::shared_ptr<const Program> program, double now) {
  EvalContext ctx;
  ctx.storage = &txn.storage();
  ctx.catalog = txn.catalog();
  ctx.txn = &txn;
  ctx.program = std::move(program);
  ctx.now = now;
  return ctx;
}

std::shared_ptr<const Program> CompileIndexFunction(std::string_view json) {
  auto parsed = ParseJson(json);
  if (!parsed) Fail(reql::ErrorType::kInternal, "A stored index function is not valid JSON.");
  return CompileProgram(*parsed, nullptr);
}

std::shared_ptr<const Catalog> LoadCatalog(Storage& storage) {
  Catalog rows = storage.LoadCatalogRows();
  auto catalog = std::make_shared<Catalog>();
  catalog->dbs = rows.dbs;
  for (auto& [key, table] : rows.tables) {
    auto t = std::make_shared<TableInfo>(*table);
    for (auto& index : t->indexes) index.function = CompileIndexFunction(index.function_json);
    if (!t->write_hook_json.empty()) t->write_hook = CompileIndexFunction(t->write_hook_json);
    catalog->tables[key] = t;
  }
  return catalog;
}

void CheckName(std::string_view what, std::string_view name) {
  bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (!ok) {
    FailLogic(std::string(what) + " name `" + std::string(name) +
              "` invalid (Use A-Z, a-z, 0-9, _ and - only).");
  }
}

Datum WriteHookDatum(const TableInfo& table) {
  if (table.write_hook_json.empty()) return nullptr;
  boost::json::object hook;
  hook["function"] = MakeBinary(std::string(kWriteHookBinaryTag) + table.write_hook_json);
  hook["query"] = "setWriteHook(" + table.write_hook_json + ")";
  return hook;
}

Datum TableConfig(const TableInfo& table, const std::string& server_name) {
  boost::json::array indexes;
  for (const auto& i : table.indexes) indexes.push_back(boost::json::string(i.name));
  boost::json::object shard;
  shard["nonvoting_replicas"] = boost::json::array{};
  shard["primary_replica"] = server_name;
  shard["replicas"] = boost::json::array{boost::json::string(server_name)};
  boost::json::object c;
  c["db"] = table.db_name;
  c["durability"] = table.durability;
  c["id"] = table.id;
  c["indexes"] = std::move(indexes);
  c["name"] = table.name;
  c["primary_key"] = table.primary_key;
  c["shards"] = boost::json::array{std::move(shard)};
  c["write_acks"] = "majority";
  c["write_hook"] = WriteHookDatum(table);
  return c;
}

std::shared_ptr<const Catalog> WithTable(const Catalog& catalog,
                                         std::shared_ptr<const TableInfo> table) {
  auto c = std::make_shared<Catalog>(catalog);
  c->tables[{table->db_name, table->name}] = std::move(table);
  return c;
}

double NowSeconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

namespace {
std::mutex server_name_mu;
std::string& ServerNameStorage() {
  static std::string name = "docserver";
  return name;
}
}  // namespace

const std::string& ServerName() {
  std::lock_guard lock(server_name_mu);
  return ServerNameStorage();
}

void SetServerName(std::string name) {
  std::lock_guard lock(server_name_mu);
  ServerNameStorage() = std::move(name);
}

}  // namespace plexora::docserver
