// Secondary indexes: INDEX_CREATE, INDEX_DROP, INDEX_LIST, INDEX_STATUS,
// INDEX_WAIT, INDEX_RENAME. Indexes are built inside the transaction that
// creates them, so they are ready as soon as the creation is acknowledged.
#include <boost/json/parse.hpp>

#include "docserver/query/determinism.h"
#include "docserver/query/doc_writes.h"
#include "docserver/query/terms.h"
#include "docserver/storage/storage.h"
#include "docserver/storage/writer.h"

namespace plexora::docserver {

using reql::ErrorType;

namespace {

// Being noreturn, it lets callers use the index pointer right after their null test without an
// else branch.
[[noreturn]] void NoSuchIndex(const TableInfo& t, const std::string& name) {
  Fail(ErrorType::kOpFailed,
       "Index `" + name + "` does not exist on table `" + t.FullName() + "`.");
}

// The function of an index on one field: row => row(field).
std::string FieldFunctionJson(const std::string& field) {
  // The variable number 1 has to be the same here and in the parameter list below, since that is
  // what binds the body to the row. For the field "age" the result has the shape [FUNC,
  // [[MAKE_ARRAY, [1]], [BRACKET, [[VAR, [1]], "age"]]]], with the term numbers in place of the
  // names.
  boost::json::array var{static_cast<int64_t>(reql::TermType::kVar), boost::json::array{1}};
  boost::json::array body{static_cast<int64_t>(reql::TermType::kBracket),
                          boost::json::array{var, boost::json::string(field)}};
  boost::json::array params{static_cast<int64_t>(reql::TermType::kMakeArray),
                            boost::json::array{1}};
  boost::json::array func{static_cast<int64_t>(reql::TermType::kFunc),
                          boost::json::array{params, body}};
  return ToJson(func);
}

// Changes to a table's indexes are made on such a copy, which WithTable then puts into a new
// catalog; the TableInfo already in use is not modified.
std::shared_ptr<TableInfo> CopyTable(const TableInfo& t) { return std::make_shared<TableInfo>(t); }

// What INDEX_STATUS hands out as an index's "function": its function term
// and whether it is a multi index, as JSON, so that INDEX_CREATE can make
// the same index again from it.
constexpr std::string_view kFunctionTag = "$reql_index_function$";

Datum ParseJson(std::string_view text) { return boost::json::parse(text); }

Datum FunctionBytes(const IndexInfo& i) {
  boost::json::object o;
  o["function"] = ParseJson(i.function_json);
  o["multi"] = i.multi;
  return MakeBinary(std::string(kFunctionTag) + ToJson(o));
}

struct FunctionFromBytes {
  std::string function_json;
  bool multi = false;
};

// The index function in bytes INDEX_STATUS gave, or in a plain function
// term as earlier versions gave them.
FunctionFromBytes ReadFunctionBytes(const Datum& binary) {
  std::string bytes = BinaryBytes(binary);
  auto refuse = [] {
    FailLogic(
        "Cannot create an sindex except from a reql_index_function returned from `index_status` "
        "in the field `function`.");
  };
  FunctionFromBytes out;
  std::optional<Datum> parsed;
  bool tagged = bytes.compare(0, kFunctionTag.size(), kFunctionTag) == 0;
  try {
    parsed = ParseJson(tagged ? std::string_view(bytes).substr(kFunctionTag.size()) : bytes);
  } catch (const std::exception&) {
    refuse();
  }
  if (tagged && parsed->is_object()) {
    const auto& o = parsed->get_object();
    auto f = o.find("function");
    auto m = o.find("multi");
    if (f == o.end() || m == o.end() || !m->value().is_bool()) refuse();
    out.function_json = ToJson(f->value());
    out.multi = m->value().get_bool();
  } else if (!tagged && parsed->is_array()) {
    out.function_json = ToJson(*parsed);
  } else {
    refuse();
  }
  // Only a function of one row will do.
  const auto& term = ParseJson(out.function_json);
  if (!term.is_array() || term.get_array().size() < 2 || !term.get_array()[0].is_number() ||
      Num(term.get_array()[0]) != static_cast<double>(reql::TermType::kFunc)) {
    refuse();
  }
  return out;
}

}  // namespace

Val EvalIndexCreate(Scope& s) {
  auto table = ToTable(s.Arg(0));
  std::string name(AsString(s.ArgDatum(1)));
  CheckName("Index", name);
  if (name == table->primary_key) {
    FailLogic("Index name conflict: `" + name + "` is the name of the primary key.");
  }
  std::optional<Datum> multi_optarg = s.OptargDatum("multi");
  bool multi = multi_optarg && AsBool(*multi_optarg);
  if (auto g = s.OptargDatum("geo"); g && AsBool(*g)) {
    FailLogic("Geospatial indexes are not supported by this server.");
  }
  std::string function_json;
  Val f = s.argc() == 3 ? s.Arg(2) : Val();
  if (s.argc() == 3 && f.is_datum() && TypeOf(f.datum()) == DatumType::kBinary) {
    // Made again from what INDEX_STATUS gave; `multi` given here wins.
    FunctionFromBytes from = ReadFunctionBytes(f.datum());
    function_json = std::move(from.function_json);
    if (!multi_optarg) multi = from.multi;
  } else if (s.argc() == 3) {
    if (f.is_datum()) {
      Fail(f.datum().is_null() ? ErrorType::kNonExistence : ErrorType::kQueryLogic,
           "Expected type FUNCTION but found DATUM:\n" + Pretty(f.datum()));
    }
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
    // index points into current and not into the copy made next, so erasing from the copy does not
    // disturb it. Storage and catalog are both changed in this transaction.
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
    st["function"] = FunctionBytes(*i);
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
  if (auto o = s.OptargDatum("overwrite")) overwrite = Truthy(*o);
  for (const std::string* name : {&from, &to}) {
    if (*name == table->primary_key) {
      FailLogic("Index name conflict: `" + *name + "` is the name of the primary key.");
    }
  }
  std::string db = table->db_name, tname = table->name;
  return SubmitWrite(s, [=](WriteTxn& txn) -> Datum {
    auto current = txn.catalog()->FindTable(db, tname);
    if (!current) Fail(ErrorType::kOpFailed, "Table `" + db + "." + tname + "` does not exist.");
    const IndexInfo* index = current->FindIndex(from);
    const IndexInfo* existing = current->FindIndex(to);
    if (!index || (existing && !overwrite && from != to)) {
      Fail(ErrorType::kOpFailed, "Index `" + from + "` does not exist or index `" + to +
                                     "` already exists on table `" + current->FullName() + "`.");
    }
    boost::json::object r;
    if (from == to) {
      r["renamed"] = 0;
      return r;
    }
    auto t = CopyTable(*current);
    if (existing) {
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
