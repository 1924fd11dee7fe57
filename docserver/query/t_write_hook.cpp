// SET_WRITE_HOOK and GET_WRITE_HOOK, and the hook's part in every write.
#include "docserver/query/determinism.h"
#include "docserver/query/doc_writes.h"
#include "docserver/query/terms.h"
#include "docserver/query/write_hook.h"
#include "docserver/storage/storage.h"
#include "docserver/storage/writer.h"

namespace plexora::docserver {

using reql::ErrorType;

Datum ApplyWriteHook(EvalContext& ctx, const TableInfo& table, const Datum& key,
                     const Datum* old_doc, Datum new_doc) {
  if (!table.write_hook) return new_doc;
  const bool deletion = new_doc.is_null();
  boost::json::object context;
  context["primary_key"] = key;
  context["timestamp"] = MakeTime(ctx.now);
  Datum out;
  try {
    Func f{table.write_hook->root.get(), nullptr};
    out = Call(ctx, f,
               {Val(Datum(std::move(context))), Val(old_doc ? *old_doc : Datum(nullptr)),
                Val(std::move(new_doc))});
  } catch (QueryError& e) {
    if (e.storage_failure) throw;
    e.message = "Error in write hook: " + e.message;
    throw;
  }
  if (deletion && !out.is_null()) {
    FailLogic("A write hook function must not turn a deletion into a replace/insert.");
  }
  if (!deletion && out.is_null()) {
    FailLogic("A write hook function must not turn a replace/insert into a deletion.");
  }
  return out;
}

Val EvalSetWriteHook(Scope& s) {
  auto table = ToTable(s.Arg(0));
  Val hook = s.Arg(1);
  std::string function_json;
  if (hook.kind() == Val::Kind::kFunc) {
    if (hook.func().arity() != 3) FailLogic("Write hook functions must expect 3 arguments.");
    if (!IsDeterministic(*hook.func().term, Determinism::kStored)) {
      FailLogic(
          "Could not prove function deterministic.  Write hook functions must be deterministic.");
    }
    function_json = ToJson(TermToJson(*hook.func().term));
  } else if (hook.is_datum() && TypeOf(hook.datum()) == DatumType::kBinary) {
    // What GET_WRITE_HOOK gave: the tag, then the function.
    std::string bytes = BinaryBytes(hook.datum());
    if (bytes.rfind(kWriteHookBinaryTag, 0) != 0) {
      FailLogic(
          "Cannot create a write hook except from a reql_write_hook_function returned from "
          "`get_write_hook`.");
    }
    function_json = bytes.substr(kWriteHookBinaryTag.size());
  } else if (!hook.is_datum() || !hook.datum().is_null()) {
    FailKind("FUNCTION", hook);
  }
  // A hook is stored on its own, so it may not use variables of the query
  // around it.
  std::shared_ptr<const Program> function;
  if (!function_json.empty()) {
    try {
      function = CompileIndexFunction(function_json);
    } catch (QueryError&) {
      function = nullptr;
    }
    if (!function || !function->root || function->root->type != reql::TermType::kFunc ||
        function->root->params.size() != 3) {
      FailLogic(
          "Cannot create a write hook except from a reql_write_hook_function returned from "
          "`get_write_hook`.");
    }
  }
  std::string db = table->db_name, tname = table->name;
  return SubmitWrite(s, [=](WriteTxn& txn) -> Datum {
    auto current = txn.catalog()->FindTable(db, tname);
    if (!current) Fail(ErrorType::kOpFailed, "Table `" + db + "." + tname + "` does not exist.");
    const bool had = !current->write_hook_json.empty();
    txn.storage().SetWriteHook(current->tid, function_json);
    auto t = std::make_shared<TableInfo>(*current);
    t->write_hook_json = function_json;
    t->write_hook = function;
    txn.SetCatalog(WithTable(*txn.catalog(), t));
    boost::json::object r;
    // Removing says "deleted" whether or not there was a hook to remove.
    r[function_json.empty() ? "deleted" : had ? "replaced" : "created"] = 1;
    return r;
  });
}

Val EvalGetWriteHook(Scope& s) { return WriteHookDatum(*ToTable(s.Arg(0))); }

}  // namespace plexora::docserver
