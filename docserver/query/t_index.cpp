// Secondary indexes: INDEX_CREATE, INDEX_DROP, INDEX_LIST, INDEX_STATUS,
// INDEX_WAIT, INDEX_RENAME. Indexes are built inside the transaction that
// creates them, so they are ready as soon as the creation is acknowledged.
#include "docserver/query/determinism.h"
#include "docserver/query/terms.h"
#include "docserver/storage/doc_writes.h"
#include "docserver/storage/storage.h"
#include "docserver/storage/writer.h"

namespace plexora::docserver {

using reql::ErrorType;

namespace {

[[noreturn]] void NoSuchIndex(const TableInfo& t, const std::string& name) {
  Fail(ErrorType::kOpFailed,
       "Index `" + name + "` does not exist on table `" + t.FullName() + "`.");
}

// The function of an index on one field: row => row(field).
std::string FieldFunctionJson(const std::string& field) {
  boost::json::array var{static_cast<int64_t>(reql::TermType::kVar), boost::json::array{1}};
  boost::json::array body{static_cast<int64_t>(reql::TermType::kBracket),
                          boost::json::array{var, boost::json::string(field)}};
  boost::json::array params{static_cast<int64_t>(reql::TermType::kMakeArray),
                            boost::json::array{1}};
  boost::json::array func{static_cast<int64_t>(reql::TermType::kFunc),
                          boost::json::array{params, body}};
  return ToJson(func);
}

std::shared_ptr<TableInfo> CopyTable(const TableInfo& t) { return std::make_shared<TableInfo>(t); }

}  // namespace

Val EvalIndexCreate(Scope& s) {
  auto table = ToTable(s.Arg(0));
  std::string name(AsString(s.ArgDatum(1)));
  CheckName("Index", name);
  if (name == table->primary_key) {
    FailLogic("Index name conflict: `" + name + "` is the name of the primary key.");
  }
  bool multi = false;
  if (auto m = s.OptargDatum("multi")) multi = AsBool(*m);
  if (auto g = s.OptargDatum("geo"); g && AsBool(*g)) {
    FailLogic("Geospatial indexes are not supported by this server.");
  }
  std::string function_json;
  if (s.argc() == 3) {
    Val f = s.Arg(2);
    if (f.kind() != Val::Kind::kFunc) FailKind("FUNCTION", f);
    if (f.func().arity() != 1) {
      FailLogic("Expected function with 1 argument but found function with " +
                std::to_string(f.func().arity()) + " arguments.");
    }
    if (!IsDeterministic(*f.func().term, Determinism::kStored)) {
      FailLogic("Could not prove function deterministic.  Index functions must be deterministic.");
    }
    function_json = ToJson(TermToJson(*f.func().term));
  } else {
    function_json = FieldFunctionJson(name);
  }
  // An index function is stored on its own, so it may not use variables of
  // the query around it.
  std::shared_ptr<const Program> function;
  try {
    function = CompileIndexFunction(function_json);
  } catch (QueryError& e) {
    FailLogic("Index functions may not use variables from outside the function.");
  }
  std::string db = table->db_name, tname = table->name;
  double now = s.ctx.now;
  return SubmitWrite(s, [=](WriteTxn& txn) -> Datum {
    auto current = txn.catalog()->FindTable(db, tname);
    if (!current) Fail(ErrorType::kOpFailed, "Table `" + db + "." + tname + "` does not exist.");
    if (current->FindIndex(name)) {
      Fail(ErrorType::kOpFailed,
           "Index `" + name + "` already exists on table `" + current->FullName() + "`.");
    }
    IndexInfo index;
    index.name = name;
    index.function_json = function_json;
    index.multi = multi;
    index.function = function;
    index.iid = txn.storage().InsertIndex(current->tid, index);
    EvalContext ctx = WriterContext(txn, function, now);
    for (const auto& doc : txn.storage().ScanTable(current->tid)) {
      const auto& obj = doc.get_object();
      auto pk = obj.find(current->primary_key);
      if (pk == obj.end()) continue;
      std::string pk_key = EncodeKey(pk->value());
      for (const auto& k : IndexKeys(ctx, index, doc))
        txn.storage().PutIndexEntry(index.iid, k, pk_key);
    }
    auto t = CopyTable(*current);
    t->indexes.push_back(std::move(index));
    std::sort(t->indexes.begin(), t->indexes.end(),
              [](const IndexInfo& a, const IndexInfo& b) { return a.name < b.name; });
    txn.SetCatalog(WithTable(*txn.catalog(), t));
    boost::json::object r;
    r["created"] = 1;
    return r;
  });
}

Val EvalIndexDrop(Scope& s) {
  auto table = ToTable(s.Arg(0));
  std::string name(AsString(s.ArgDatum(1)));
  std::string db = table->db_name, tname = table->name;
  return SubmitWrite(s, [=](WriteTxn& txn) -> Datum {
    auto current = txn.catalog()->FindTable(db, tname);
    if (!current) Fail(ErrorType::kOpFailed, "Table `" + db + "." + tname + "` does not exist.");
    const IndexInfo* index = current->FindIndex(name);
    if (!index) NoSuchIndex(*current, name);
    txn.storage().DeleteIndex(index->iid);
    auto t = CopyTable(*current);
    t->indexes.erase(std::remove_if(t->indexes.begin(), t->indexes.end(),
                                    [&](const IndexInfo& i) { return i.name == name; }),
                     t->indexes.end());
    txn.SetCatalog(WithTable(*txn.catalog(), t));
    boost::json::object r;
    r["dropped"] = 1;
    return r;
  });
}

Val EvalIndexList(Scope& s) {
  auto table = ToTable(s.Arg(0));
  boost::json::array names;
  for (const auto& i : table->indexes) names.push_back(boost::json::string(i.name));
  return Datum(std::move(names));
}

// INDEX_STATUS and INDEX_WAIT: every index is built when it is created, so
// waiting never has to wait.
Val EvalIndexStatus(Scope& s) {
  auto table = ToTable(s.Arg(0));
  std::vector<const IndexInfo*> wanted;
  if (s.argc() == 1) {
    for (const auto& i : table->indexes) wanted.push_back(&i);
  } else {
    for (size_t a = 1; a < s.argc(); ++a) {
      std::string name(AsString(s.ArgDatum(a)));
      const IndexInfo* i = table->FindIndex(name);
      if (!i) {
        Fail(ErrorType::kOpFailed,
             "Index `" + name + "` was not found on table `" + table->FullName() + "`.");
      }
      wanted.push_back(i);
    }
  }
  boost::json::array out;
  for (const IndexInfo* i : wanted) {
    boost::json::object st;
    st["index"] = i->name;
    st["ready"] = true;
    st["outdated"] = false;
    st["multi"] = i->multi;
    st["geo"] = i->geo;
    st["function"] = MakeBinary(i->function_json);
    st["query"] = "indexCreate('" + i->name + "', " + i->function_json + ")";
    out.push_back(std::move(st));
  }
  return Datum(std::move(out));
}

Val EvalIndexRename(Scope& s) {
  auto table = ToTable(s.Arg(0));
  std::string from(AsString(s.ArgDatum(1)));
  std::string to(AsString(s.ArgDatum(2)));
  CheckName("Index", to);
  bool overwrite = false;
  if (auto o = s.OptargDatum("overwrite")) overwrite = AsBool(*o);
  if (to == table->primary_key) {
    FailLogic("Index name conflict: `" + to + "` is the name of the primary key.");
  }
  std::string db = table->db_name, tname = table->name;
  return SubmitWrite(s, [=](WriteTxn& txn) -> Datum {
    auto current = txn.catalog()->FindTable(db, tname);
    if (!current) Fail(ErrorType::kOpFailed, "Table `" + db + "." + tname + "` does not exist.");
    const IndexInfo* index = current->FindIndex(from);
    if (!index) NoSuchIndex(*current, from);
    boost::json::object r;
    if (from == to) {
      r["renamed"] = 0;
      return r;
    }
    auto t = CopyTable(*current);
    if (const IndexInfo* existing = current->FindIndex(to)) {
      if (!overwrite) {
        Fail(ErrorType::kOpFailed,
             "Index `" + to + "` already exists on table `" + current->FullName() + "`.");
      }
      txn.storage().DeleteIndex(existing->iid);
      t->indexes.erase(std::remove_if(t->indexes.begin(), t->indexes.end(),
                                      [&](const IndexInfo& i) { return i.name == to; }),
                       t->indexes.end());
    }
    txn.storage().RenameIndex(index->iid, to);
    for (auto& i : t->indexes) {
      if (i.name == from) i.name = to;
    }
    std::sort(t->indexes.begin(), t->indexes.end(),
              [](const IndexInfo& a, const IndexInfo& b) { return a.name < b.name; });
    txn.SetCatalog(WithTable(*txn.catalog(), t));
    r["renamed"] = 1;
    return r;
  });
}

}  // namespace plexora::docserver
