// Writes: INSERT, UPDATE, REPLACE, DELETE. The evaluation on the worker
// gathers what to write; the document-by-document work runs on the writer
// thread, which reads each document again inside its transaction, so an
// update function always sees the latest version and its write is atomic.
// A failure of one document is counted in the write result ("errors",
// "first_error"), not raised.
#include <algorithm>
#include <set>

#include "docserver/query/determinism.h"
#include "docserver/query/doc_writes.h"
#include "docserver/query/slices.h"
#include "docserver/query/terms.h"
#include "docserver/query/write_hook.h"
#include "docserver/storage/storage.h"
#include "docserver/storage/writer.h"

namespace plexora::docserver {

using reql::ErrorType;
using reql::TermType;

namespace {

// Carries out document writes in two stages. EvalInsert and EvalUpdate check the options and
// gather documents or keys into a plan, which is moved into a closure for SubmitWrite. Inside the
// transaction RunInsert or RunModify looks the table up again, reads each stored document, works
// out its successor and passes both to StoreDoc. PerDocument turns a failure of one document into
// a count, so the others still go ahead, and WriteStats gathers the counts and changes that become
// the query's result.
enum class ReturnChanges { kNo, kYes, kAlways };
// What an insert does when its key is taken: count an error, put the new row in place of the old,
// merge it into the old, or ask a function for the outcome.
enum class Conflict { kError, kReplace, kUpdate, kFunc };

constexpr std::string_view kStrayLiteral =
    "Stray literal keyword found: literal is only legal inside of the object passed to merge or "
    "update and cannot nest inside other literals.";

// Each document ends up in exactly one of the six counters, and ToDatum relies on that: their sum
// tells whether the write met any document. Raise a counter only after StoreDoc has returned, or a
// failing store would be counted twice.
struct WriteStats {
  int64_t deleted = 0, errors = 0, inserted = 0, replaced = 0, skipped = 0, unchanged = 0;
  std::optional<std::string> first_error;
  boost::json::array generated_keys;
  boost::json::array changes;
  ReturnChanges return_changes = ReturnChanges::kNo;
  bool listed_a_non_object = false;

  void Error(const std::string& message, const Datum* old_val, const Datum* new_val) {
    ++errors;
    // Later messages are dropped, while the error count goes on rising. The failure is listed
    // among the changes only in the always mode.
    if (!first_error) first_error = message;
    if (return_changes == ReturnChanges::kAlways) {
      boost::json::object c;
      c["error"] = message;
      c["new_val"] = new_val ? *new_val : Datum(nullptr);
      c["old_val"] = old_val ? *old_val : Datum(nullptr);
      changes.push_back(std::move(c));
    }
  }
  // A change that wrote something; `always` adds the ones that did not.
  void Change(const Datum* old_val, const Datum* new_val, bool wrote) {
    if (return_changes == ReturnChanges::kNo) return;
    // With plain return_changes, unchanged and skipped documents leave no entry; the always mode
    // lists them as well.
    if (!wrote && return_changes != ReturnChanges::kAlways) return;
    boost::json::object c;
    c["new_val"] = new_val ? *new_val : Datum(nullptr);
    c["old_val"] = old_val ? *old_val : Datum(nullptr);
    changes.push_back(std::move(c));
  }

  Datum ToDatum() const {
    boost::json::object r;  // keys in sorted order, as RethinkDB writes them
    // A write that met no document at all has no changes to list.
    const bool met_any = deleted + errors + inserted + replaced + skipped + unchanged > 0;
    if (return_changes != ReturnChanges::kNo && met_any) r["changes"] = changes;
    r["deleted"] = deleted;
    r["errors"] = errors;
    if (first_error) r["first_error"] = *first_error;
    if (!generated_keys.empty()) r["generated_keys"] = generated_keys;
    r["inserted"] = inserted;
    r["replaced"] = replaced;
    r["skipped"] = skipped;
    r["unchanged"] = unchanged;
    return r;
  }
};

// Refused before anything is written: 2.4 knows the name only to say so.
void RefuseObsoleteOptargs(Scope& s) {
  if (s.OptargTerm("return_vals")) {
    FailLogic("Error: encountered obsolete optarg `return_vals`.  Use `return_changes` instead.");
  }
}

ReturnChanges ParseReturnChanges(Scope& s) {
  auto rc = s.OptargDatum("return_changes");
  if (!rc) return ReturnChanges::kNo;
  // The word always is tested first because AsBool handles whatever else was given.
  if (rc->is_string() && rc->get_string() == "always") return ReturnChanges::kAlways;
  return AsBool(*rc) ? ReturnChanges::kYes : ReturnChanges::kNo;
}

bool IgnoreWriteHook(Scope& s) {
  auto d = s.OptargDatum("ignore_write_hook");
  return d && AsBool(*d);
}

void CheckDurability(Scope& s) {
  auto d = s.OptargDatum("durability");
  if (!d) return;
  const auto& text = AsString(*d);
  if (text != "hard" && text != "soft") {
    FailLogic("Durability option `" + std::string(text) +
              "` unrecognized (options are \"hard\" and \"soft\").");
  }
}

// The table as the transaction sees it: a table dropped (or created again)
// since the query read its catalog is not the one the query meant.
std::shared_ptr<const TableInfo> TableInTxn(WriteTxn& txn, const TableInfo& seen) {
  auto t = txn.catalog()->FindTable(seen.db_name, seen.name);
  // The name alone is not enough: a table dropped and created again keeps its name but has another
  // tid, and the query's keys belong to the former.
  if (!t || t->tid != seen.tid) {
    Fail(ErrorType::kOpFailed, "Table `" + seen.FullName() + "` does not exist.");
  }
  return t;
}

std::string PrimaryKeyChanged(const std::string& pk, const Datum& old_val, const Datum& new_val) {
  return "Primary key `" + pk + "` cannot be changed (`" + Pretty(old_val) + "` -> `" +
         Pretty(new_val) + "`).";
}

// The same for a replace of a missing row, worded as RethinkDB words it.
std::string PrimaryKeyChangedFromNothing(const std::string& pk, const Datum& new_val) {
  return "Primary key `" + pk + "` cannot be changed (null -> " + Pretty(new_val) + ")";
}

// Runs one document's step; its own failure is counted, the database's is not.
template <class F>
void PerDocument(WriteStats& stats, const Datum* old_val, const Datum* new_val, F step) {
  try {
    step();
  } catch (QueryError& e) {
    // A storage failure leaves the whole run by exception, since it concerns the transaction and
    // not one document. Other query errors are counted, and the loop goes on to the next document.
    if (e.storage_failure) throw;
    stats.Error(e.message, old_val, new_val);
  }
}

struct InsertPlan {
  std::shared_ptr<const TableInfo> table;
  Rows docs;
  Conflict conflict = Conflict::kError;
  Callable conflict_fn;
  bool hook = true;  // false: ignore_write_hook
  ReturnChanges return_changes = ReturnChanges::kNo;
  std::shared_ptr<const Program> program;
  double now = 0;
  size_t array_limit = 100000;
};

// One INSERT on the writer thread: its documents one by one, each new or
// meeting a stored one under the plan's conflict rule.
class Inserter {
 public:
  Inserter(WriteTxn& txn, const InsertPlan& plan)
      : txn_(txn),
        plan_(plan),
        table_(TableInTxn(txn, *plan.table)),
        pk_(table_->primary_key),
        ctx_(WriterContext(txn, plan.program, plan.now)) {
    ctx_.array_limit = plan.array_limit;
    stats_.return_changes = plan.return_changes;
  }

  Datum Run() {
    const bool batch_has_a_document =
        std::any_of(plan_.docs.begin(), plan_.docs.end(),
                    [](const Datum& d) { return TypeOf(d) == DatumType::kObject; });
    for (const Datum& doc : plan_.docs) {
      if (TypeOf(doc) != DatumType::kObject) {
        CountNotADocument(doc, batch_has_a_document);
        continue;
      }
      Datum row = doc;
      Datum key = KeyOf(row);
      PerDocument(stats_, nullptr, &row, [&] { InsertOne(key, row); });
    }
    return stats_.ToDatum();
  }

 private:
  // A value that is no document fails on its own, listed among the changes
  // the way RethinkDB lists it.
  void CountNotADocument(const Datum& doc, bool batch_has_a_document) {
    // RethinkDB takes a time for an object, one without a primary key.
    std::string message =
        TypeOf(doc) == DatumType::kTime
            ? "Inserted object must have primary key `" + pk_ + "`:\n" + Pretty(doc)
            : "Expected type OBJECT but found " + std::string(TypeName(doc)) + ".";
    // RethinkDB lists the first value that is no document among the
    // changes even when it lists no other failure, and only that one
    // when the batch holds no document at all.
    const bool list = stats_.return_changes == ReturnChanges::kAlways && batch_has_a_document;
    if (stats_.return_changes != ReturnChanges::kNo && !list) {
      if (!stats_.listed_a_non_object) {
        stats_.listed_a_non_object = true;
        boost::json::object c;
        c["error"] = message;
        c["new_val"] = nullptr;
        c["old_val"] = nullptr;
        stats_.changes.push_back(std::move(c));
      }
      ++stats_.errors;
      if (!stats_.first_error) stats_.first_error = message;
      return;
    }
    stats_.Error(message, nullptr, nullptr);
  }

  // The document's primary key, generated (and reported) when it has none.
  Datum KeyOf(Datum& row) {
    auto& obj = row.get_object();
    if (auto it = obj.find(pk_); it != obj.end()) return it->value();
    Datum key = boost::json::string(NewUuid());
    obj[pk_] = key;
    stats_.generated_keys.push_back(key);
    return key;
  }

  // The document as the table's write hook leaves it, unless the query
  // asked to ignore the hook.
  Datum Hooked(const Datum& key, const Datum* old_doc, Datum next) {
    return plan_.hook ? ApplyWriteHook(ctx_, *table_, key, old_doc, std::move(next)) : next;
  }

  // One document: stored as new, or merged with the stored one under the
  // conflict rule. Throws what counts against this document alone.
  void InsertOne(const Datum& key, Datum& row) {
    if (HoldsUnbounded(key)) FailLogic("`r.minval` and `r.maxval` cannot be written to disk.");
    if (auto bad = InvalidPrimaryKey(key)) FailLogic(*bad);
    if (ContainsLiteral(row)) FailLogic(std::string(kStrayLiteral));
    std::string encoded = EncodeKey(key);
    auto old = txn_.storage().GetDoc(table_->tid, encoded);
    if (!old) {
      InsertNew(key, encoded, row);
      return;
    }
    std::optional<Datum> next = Resolve(*old, row);
    if (next) StoreResolved(key, encoded, *old, Hooked(key, &*old, std::move(*next)));
  }

  // A key no document holds yet: the hook may still change the document,
  // but not its key.
  void InsertNew(const Datum& key, const std::string& encoded, Datum& row) {
    if (table_->write_hook && plan_.hook) {
      row = Hooked(key, nullptr, std::move(row));
      if (TypeOf(row) != DatumType::kObject) {
        FailLogic("Inserted value must be an OBJECT (got " + std::string(TypeName(row)) + "):\n" +
                  Pretty(row));
      }
      auto nk = row.get_object().find(pk_);
      if (nk == row.get_object().end() || !Equal(nk->value(), key)) {
        FailLogic(PrimaryKeyChangedFromNothing(pk_, row));
      }
      if (ContainsLiteral(row)) FailLogic(std::string(kStrayLiteral));
    }
    StoreDoc(ctx_, *table_, encoded, nullptr, &row);
    ++stats_.inserted;
    stats_.Change(nullptr, &row, true);
  }

  // What the conflict rule makes of a stored document and a new one;
  // nullopt when the rule refuses the new one (counted here).
  std::optional<Datum> Resolve(const Datum& old, const Datum& row) {
    switch (plan_.conflict) {
      case Conflict::kError: {
        std::string message =
            "Duplicate primary key `" + pk_ + "`:\n" + Pretty(old) + "\n" + Pretty(row);
        ++stats_.errors;
        if (!stats_.first_error) stats_.first_error = message;
        if (stats_.return_changes == ReturnChanges::kAlways) {
          boost::json::object c;
          c["error"] = message;
          c["new_val"] = old;
          c["old_val"] = old;
          stats_.changes.push_back(std::move(c));
        }
        return std::nullopt;
      }
      case Conflict::kReplace:
        return row;
      case Conflict::kUpdate:
        return Merge(old, row);
      case Conflict::kFunc:
        // RethinkDB hands the function the primary key's name, not the
        // key's value; functions written for it rely on that.
        return plan_.conflict_fn(ctx_, {Val(boost::json::string(pk_)), Val(old), Val(row)});
    }
    return Datum();
  }

  // The resolved document in place of the stored one: deleted when null,
  // else checked to keep its key and stored unless it is unchanged.
  void StoreResolved(const Datum& key, const std::string& encoded, const Datum& old, Datum next) {
    if (next.is_null()) {
      StoreDoc(ctx_, *table_, encoded, &old, nullptr);
      ++stats_.deleted;
      stats_.Change(&old, nullptr, true);
      return;
    }
    if (TypeOf(next) != DatumType::kObject) {
      FailLogic("Inserted value must be an OBJECT (got " + std::string(TypeName(next)) + "):\n" +
                Pretty(next));
    }
    auto nk = next.get_object().find(pk_);
    if (nk == next.get_object().end() || !Equal(nk->value(), key)) {
      FailLogic(PrimaryKeyChanged(pk_, old, next));
    }
    if (ContainsLiteral(next)) FailLogic(std::string(kStrayLiteral));
    if (Equal(next, old)) {
      ++stats_.unchanged;
      stats_.Change(&old, &next, false);
      return;
    }
    StoreDoc(ctx_, *table_, encoded, &old, &next);
    ++stats_.replaced;
    stats_.Change(&old, &next, true);
  }

  WriteTxn& txn_;
  const InsertPlan& plan_;
  std::shared_ptr<const TableInfo> table_;
  const std::string& pk_;
  EvalContext ctx_;
  WriteStats stats_;
};

Datum RunInsert(WriteTxn& txn, const InsertPlan& plan) { return Inserter(txn, plan).Run(); }

struct ModifyPlan {
  TermType kind = TermType::kUpdate;  // UPDATE, REPLACE or DELETE
  std::shared_ptr<const TableInfo> table;
  Rows keys;
  Callable fn;
  // An update's plain value is worked out as if for each document: its
  // failure is each existing document's, not the query's.
  std::optional<std::string> patch_error;
  bool hook = true;  // false: ignore_write_hook
  ReturnChanges return_changes = ReturnChanges::kNo;
  std::shared_ptr<const Program> program;
  double now = 0;
  size_t array_limit = 100000;
};

Datum RunModify(WriteTxn& txn, const ModifyPlan& plan) {
  auto table = TableInTxn(txn, *plan.table);
  const std::string& pk = table->primary_key;
  EvalContext ctx = WriterContext(txn, plan.program, plan.now);
  ctx.array_limit = plan.array_limit;
  WriteStats stats;
  stats.return_changes = plan.return_changes;
  auto hooked = [&](const Datum& key, const Datum* old_doc, Datum next) {
    return plan.hook ? ApplyWriteHook(ctx, *table, key, old_doc, std::move(next)) : next;
  };
  for (const Datum& key : plan.keys) {
    std::string encoded = EncodeKey(key);
    auto old = txn.storage().GetDoc(table->tid, encoded);
    const Datum* old_ptr = old ? &*old : nullptr;
    PerDocument(stats, old_ptr, old_ptr, [&] {
      if (plan.kind == TermType::kDelete) {
        if (!old) {
          ++stats.skipped;
          stats.Change(nullptr, nullptr, false);
          return;
        }
        hooked(key, old_ptr, nullptr);
        StoreDoc(ctx, *table, encoded, old_ptr, nullptr);
        ++stats.deleted;
        stats.Change(old_ptr, nullptr, true);
        return;
      }
      Datum next;
      if (plan.kind == TermType::kUpdate) {
        if (!old) {
          ++stats.skipped;
          stats.Change(nullptr, nullptr, false);
          return;
        }
        if (plan.patch_error) FailLogic(*plan.patch_error);
        Datum patch = plan.fn(ctx, {Val(*old)});
        if (TypeOf(patch) == DatumType::kTime)
          FailLogic("Cannot merge objects of type `PTYPE<TIME>`.");
        if (patch.is_null()) {
          ++stats.unchanged;
          stats.Change(old_ptr, old_ptr, false);
          return;
        }
        if (TypeOf(patch) != DatumType::kObject && !IsLiteral(patch)) {
          FailLogic("Inserted value must be an OBJECT (got " + std::string(TypeName(patch)) +
                    "):\n" + Pretty(patch));
        }
        next = hooked(key, old_ptr, Merge(*old, patch));
      } else {
        next = plan.fn(ctx, {Val(old ? *old : Datum(nullptr))});
        if (next.is_null()) {
          if (!old) {
            ++stats.skipped;
            stats.Change(nullptr, nullptr, false);
            return;
          }
          hooked(key, old_ptr, nullptr);
          StoreDoc(ctx, *table, encoded, old_ptr, nullptr);
          ++stats.deleted;
          stats.Change(old_ptr, nullptr, true);
          return;
        }
        next = hooked(key, old_ptr, std::move(next));
      }
      if (TypeOf(next) != DatumType::kObject) {
        FailLogic("Inserted value must be an OBJECT (got " + std::string(TypeName(next)) + "):\n" +
                  Pretty(next));
      }
      auto nk = next.get_object().find(pk);
      if (nk == next.get_object().end()) {
        FailLogic("Inserted object must have primary key `" + pk + "`:\n" + Pretty(next));
      }
      if (!Equal(nk->value(), key)) {
        FailLogic(old ? PrimaryKeyChanged(pk, *old, next) : PrimaryKeyChangedFromNothing(pk, next));
      }
      if (ContainsLiteral(next)) FailLogic(std::string(kStrayLiteral));
      if (old && Equal(next, *old)) {
        ++stats.unchanged;
        stats.Change(old_ptr, &next, false);
        return;
      }
      StoreDoc(ctx, *table, encoded, old_ptr, &next);
      if (old) {
        ++stats.replaced;
      } else {
        ++stats.inserted;
      }
      stats.Change(old_ptr, &next, true);
    });
  }
  return stats.ToDatum();
}

}  // namespace

Val EvalInsert(Scope& s) {
  RefuseObsoleteOptargs(s);
  InsertPlan plan;
  plan.table = ToTable(s.Arg(0));
  if (auto c = s.OptargVal("conflict")) {
    if (c->kind() == Val::Kind::kFunc) {
      plan.conflict = Conflict::kFunc;
      plan.conflict_fn.func = c->func();
      if (c->func().arity() != 3 && c->func().arity() != 0) {
        FailLogic("The conflict function passed to `insert` should expect 3 arguments.");
      }
    } else {
      std::string mode(AsString(ToDatum(s.ctx, *c)));
      if (mode == "error") {
        plan.conflict = Conflict::kError;
      } else if (mode == "replace") {
        plan.conflict = Conflict::kReplace;
      } else if (mode == "update") {
        plan.conflict = Conflict::kUpdate;
      } else {
        FailLogic("Conflict option `" + std::string(mode) +
                  "` unrecognized (options are \"error\", \"replace\" and \"update\").");
      }
    }
  }
  CheckDurability(s);
  plan.return_changes = ParseReturnChanges(s);
  plan.hook = !IgnoreWriteHook(s);
  Val docs = s.Arg(1);
  if (docs.is_datum() && docs.datum().is_object() && TypeOf(docs.datum()) != DatumType::kBinary) {
    plan.docs.push_back(docs.datum());
  } else if (docs.is_datum() && !docs.datum().is_array()) {
    FailKind("SEQUENCE", docs);
  } else if (docs.kind() == Val::Kind::kSingleSelection) {
    plan.docs.push_back(docs.datum());
  } else {
    plan.docs = ToRows(s.ctx, docs);
  }
  plan.program = s.ctx.program;
  plan.now = s.ctx.now;
  plan.array_limit = s.ctx.array_limit;
  return SubmitWrite(s, [plan = std::move(plan)](WriteTxn& txn) { return RunInsert(txn, plan); });
}

Val EvalUpdate(Scope& s) {
  RefuseObsoleteOptargs(s);
  ModifyPlan plan;
  plan.kind = s.term.type;
  Val selection = s.Arg(0);
  bool non_atomic = false;
  if (plan.kind != TermType::kDelete) {
    if (auto na = s.OptargDatum("non_atomic")) non_atomic = AsBool(*na);
    // The new value is worked out inside the write's transaction; one that
    // reads other documents, or draws random values, cannot be made atomic
    // with it, whether it is a function or a plain value.
    const bool deterministic =
        std::all_of(s.term.args.begin() + 1, s.term.args.end(),
                    [](const auto& a) { return IsDeterministic(*a, Determinism::kQuery); });
    if (!non_atomic && !deterministic) {
      FailLogic(
          "Could not prove argument deterministic.  Maybe you want to use the non_atomic flag?");
    }
    if (plan.kind == TermType::kUpdate && !s.term.splices &&
        s.term.args[1]->type != TermType::kFunc) {
      try {
        plan.fn = s.ArgCallable(1);
      } catch (QueryError& e) {
        if (e.storage_failure) throw;
        plan.patch_error = e.message;
      }
    } else {
      plan.fn = s.ArgCallable(1);
    }
  }
  CheckDurability(s);
  plan.return_changes = ParseReturnChanges(s);
  plan.hook = !IgnoreWriteHook(s);
  switch (selection.kind()) {
    case Val::Kind::kSingleSelection:
      plan.table = selection.table();
      plan.keys.push_back(selection.key());
      break;
    case Val::Kind::kTable:
    case Val::Kind::kSelection: {
      plan.table = selection.table();
      // A row listed more than once (a multi index's range) is written once.
      std::set<std::string> seen;
      for (const auto& row : ToRows(s.ctx, selection)) {
        if (TypeOf(row) != DatumType::kObject) continue;
        auto it = row.get_object().find(plan.table->primary_key);
        if (it == row.get_object().end()) continue;
        if (seen.insert(EncodeKey(it->value())).second) plan.keys.push_back(it->value());
      }
      break;
    }
    default:
      FailKind("SELECTION", selection);
  }
  plan.program = s.ctx.program;
  plan.now = s.ctx.now;
  plan.array_limit = s.ctx.array_limit;
  return SubmitWrite(s, [plan = std::move(plan)](WriteTxn& txn) { return RunModify(txn, plan); });
}

}  // namespace plexora::docserver
