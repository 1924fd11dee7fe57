#include "docserver/engine.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "base/json.h"
#include "base/log.h"
#include "docserver/feed.h"
#include "docserver/query/doc_writes.h"
#include "docserver/query/endless.h"
#include "docserver/query/slices.h"

namespace plexora::docserver {

namespace {

// 1 MiB, used when a query sets no max_batch_bytes. The limit is tested before a row is added, so
// a batch may pass it by one row.
constexpr size_t kDefaultBatchBytes = 1 << 20;

// Returns s as a JSON string with its quotes and escapes, so message text cannot break the
// hand-built replies around it.
std::string Quote(std::string_view s) {
  std::string out;
  json::SerializeTo(out, Datum(s));
  return out;
}

// A single-value reply: the datum 5 with profiling on gives {"t":1,"r":[5],"p":[]}. The profile
// list is empty, present only because the query asked for one.
std::string AtomReply(const Datum& d, bool profile) {
  std::string out = "{\"t\":1,\"r\":[";
  AppendJson(out, d);
  out += "]";
  if (profile) out += ",\"p\":[]";
  out += "}";
  return out;
}

// The "e" field is added for runtime errors alone. A ready-made frames_json wins; otherwise the
// backtrace is built from e.term, so the program that owns the term must still be alive here.
std::string ErrorReply(const QueryError& e) {
  std::string out = "{\"t\":" + std::to_string(static_cast<int>(e.type));
  if (e.type == reql::ResponseType::kRuntimeError) {
    out += ",\"e\":" + std::to_string(static_cast<int>(e.error));
  }
  out += ",\"r\":[" + Quote(e.message) + "],\"b\":";
  out += e.frames_json.empty() ? BacktraceJson(e.term) : e.frames_json;
  out += "}";
  return out;
}

// Wraps failures that are not the query's own doing; the null term means there is no place in the
// query to point at.
QueryError InternalError(std::string_view what) {
  return QueryError{reql::ResponseType::kRuntimeError, reql::ErrorType::kInternal,
                    "Internal error: " + std::string(what), nullptr};
}

// The server's name: the host name with everything but letters, digits and
// underscores replaced, as RethinkDB names a server by default.
std::string DefaultServerName() {
  // The buffer starts zeroed and gethostname may fill all but its last byte, so even a truncated
  // name stays terminated. A host called db-1.lan becomes db_1_lan.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "docserver";
  std::string name(host);
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Evaluates a global optarg as a positive integer. An absent optarg gives the fallback, and zero
// or a negative number fails the query. The value may be an expression, so ctx must already be
// usable for evaluation.
size_t SizeOptarg(EvalContext& ctx, const Program& p, std::string_view name, size_t fallback) {
  const Term* t = p.GlobalOptarg(name);
  if (!t) return fallback;
  int64_t n = AsInteger(ToDatum(ctx, Eval(ctx, *t, nullptr)));
  if (n < 1) FailLogic("Illegal `" + std::string(name) + "` (must be greater than zero).");
  return static_cast<size_t>(n);
}

}  // namespace

std::shared_ptr<Cursor> Cursor::Counting(int64_t from, size_t max_rows, size_t max_bytes) {
  auto c = std::make_shared<Cursor>(Rows{}, max_rows, max_bytes);
  c->counting_ = from;
  return c;
}

std::string Cursor::NextBatch() {
  std::string out = "{\"t\":";
  std::string rows = "[";
  size_t count = 0;
  // An endless range is made a batch at a time as the client asks.
  if (counting_) {
    for (; count < max_rows_ && (count == 0 || rows.size() < max_bytes_); ++count) {
      if (count) rows += ',';
      AppendJson(rows, Datum(static_cast<double>((*counting_)++)));
    }
    return out + "3,\"r\":" + rows + "],\"n\":[]}";
  }
  while (next_ < rows_.size() && count < max_rows_ && (count == 0 || rows.size() < max_bytes_)) {
    if (count) rows += ',';
    AppendJson(rows, rows_[next_]);
    Datum().swap(rows_[next_]);  // sent rows are not kept
    ++next_;
    ++count;
  }
  rows += ']';
  out += finished() ? "2" : "3";
  out += ",\"r\":" + rows + ",\"n\":[]}";
  return out;
}

// Grouped data as it is answered, with no r.minval or r.maxval in it.
Datum CheckedGrouped(const Val& v) {
  Datum d = GroupedDatum(v);
  CheckNoUnbounded(d);
  return d;
}

// For payloads rejected before any term was compiled, hence the empty backtrace.
std::string ClientError(std::string_view message) {
  return "{\"t\":16,\"r\":[" + Quote(message) + "],\"b\":[]}";
}

std::string ServerInfoReply(const std::string& id, const std::string& name) {
  boost::json::object info;
  info["id"] = id;
  info["name"] = name;
  info["proxy"] = false;
  std::string out = "{\"t\":5,\"r\":[";
  json::SerializeTo(out, info);
  out += "]}";
  return out;
}

// Checks the outer array only; the term itself is left to CompileProgram. On failure r.error holds
// a complete reply. Engine::Run indexes the query without repeating these checks, so a START must
// pass here first.
Routed RouteQuery(std::string_view payload) {
  Routed r;
  auto parsed = ParseJson(payload);
  if (!parsed) {
    r.error = ClientError("Client is buggy (failed to deserialize query).");
    return r;
  }
  const std::string prefix = "Server could not parse query: ";
  if (!parsed->is_array()) {
    r.error = ClientError(prefix + "Expected a query to be an array, but found " +
                          JsonKindName(*parsed) + ".");
    return r;
  }
  const auto& a = parsed->get_array();
  if (a.empty() || a.size() > 3) {
    r.error = ClientError(prefix + "Expected 1 to 3 elements in the top-level query, but found " +
                          std::to_string(a.size()) + ".");
    return r;
  }
  int64_t type = 0;
  // The JSON parser may deliver the type as an integer or a double, so 1.0 is taken as 1.
  if (a[0].is_int64()) {
    type = a[0].get_int64();
  } else if (a[0].is_double() && a[0].get_double() == static_cast<int64_t>(a[0].get_double())) {
    type = static_cast<int64_t>(a[0].get_double());
  } else {
    r.error = ClientError(prefix + "Expected a query type as a NUMBER, but found " +
                          JsonKindName(a[0]) + ".");
    return r;
  }
  if (type < 1 || type > 5) {
    r.error = ClientError(prefix + "Unrecognized QueryType: " + std::to_string(type) + ".");
    return r;
  }
  r.type = static_cast<reql::QueryType>(type);
  if (a.size() == 3 && !a[2].is_object()) {
    r.error = ClientError(prefix + "Expected global optargs as an object, but found " +
                          JsonKindName(a[2]) + ".");
    return r;
  }
  if (r.type == reql::QueryType::kStart) {
    if (a.size() < 2) {
      r.error = ClientError(prefix + "Expected a term in a START query.");
      return r;
    }
    // noreply is read from the raw JSON, before compilation, so only a literal true is recognised
    // and no expression is evaluated.
    if (a.size() == 3) {
      auto it = a[2].get_object().find("noreply");
      if (it != a[2].get_object().end()) {
        const Datum& v = it->value();
        // A datum term, or the explicit form [1, value].
        r.noreply = (v.is_bool() && v.get_bool()) ||
                    (v.is_array() && v.get_array().size() == 2 && v.get_array()[1].is_bool() &&
                     v.get_array()[1].get_bool());
      }
    }
    // Must come after the last use of a, which refers into parsed. Other query types leave r.query
    // unset.
    r.query = std::move(*parsed);
  }
  return r;
}

// Judges by term types alone, without compiling or touching storage. [1,[16,[[15,["t"]],7]]] reads
// table t by key and gives false, while [1,[15,["t"]]] returns the table itself and gives true.
bool MayRunLong(const Datum& query) {
  // Terms that visit every row of a sequence, or a range of an index.
  static constexpr int kVisitsRows[] = {37, 38, 39,  40,  41,  42,  44,  48,  49, 50,
                                        68, 93, 144, 145, 146, 147, 148, 182, 187};
  // Terms that read their table (argument 0) by key, insert into it, or
  // read or change its catalog entry.
  static constexpr int kByKey[] = {16, 56,  60,  61,  75,  76,  77,  78,
                                   79, 138, 139, 140, 156, 174, 175, 177};
  // The term type of a term's JSON, or -1 for anything else.
  auto type_of = [](const Datum& d) -> int {
    if (!d.is_array() || d.get_array().empty() || !d.get_array()[0].is_number()) return -1;
    return static_cast<int>(Num(d.get_array()[0]));
  };
  // An explicit stack, so deep nesting costs heap rather than call stack. Visiting order does not
  // matter, since one hit decides the answer.
  std::vector<const Datum*> todo;
  // Only the root term is pushed; global optargs are not examined.
  if (query.is_array() && query.get_array().size() >= 2) todo.push_back(&query.get_array()[1]);
  while (!todo.empty()) {
    const Datum& t = *todo.back();
    todo.pop_back();
    // Plain objects have no term type of their own, but their values can be terms. This covers
    // both object literals and the optargs pushed below.
    if (t.is_object()) {
      for (const auto& kv : t.get_object()) todo.push_back(&kv.value());
      continue;
    }
    int type = type_of(t);
    if (type < 0) continue;
    const auto& a = t.get_array();
    if (type == 15) return true;  // a table not read by key: scanned
    if (std::find(std::begin(kVisitsRows), std::end(kVisitsRows), type) != std::end(kVisitsRows)) {
      return true;
    }
    bool by_key = std::find(std::begin(kByKey), std::end(kByKey), type) != std::end(kByKey);
    if (a.size() >= 2 && a[1].is_array()) {
      const auto& args = a[1].get_array();
      for (size_t i = 0; i < args.size(); ++i) {
        // Only a table in first position is excused. A table as a later argument is pushed like
        // anything else and counts as a scan.
        if (by_key && i == 0 && type_of(args[i]) == 15) {
          // The table's own arguments (a database, a name) still count.
          const auto& table = args[i].get_array();
          if (table.size() >= 2) todo.push_back(&table[1]);
          continue;
        }
        todo.push_back(&args[i]);
      }
    }
    if (a.size() >= 3) todo.push_back(&a[2]);
  }
  return false;
}

// Each early return destroys e, whose destructor stops whatever was started and closes the lock
// file.
Result<std::unique_ptr<Engine>> Engine::Open(const Options& options) {
  std::unique_ptr<Engine> e(new Engine());
  std::error_code ec;
  std::filesystem::create_directories(options.directory, ec);
  if (ec) {
    return Error("Cannot create the directory " + options.directory + ": " + ec.message(),
                 ErrorCode::kIo);
  }
  // Two servers over one directory would each trust their own catalog.
  std::string lock_path = (std::filesystem::path(options.directory) / "LOCK").string();
  // flock is tied to the open descriptor, so the kernel drops it when the process dies and a
  // leftover LOCK file does not block the next start. LOCK_NB makes a second server fail at once
  // instead of waiting.
  e->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (e->lock_fd_ < 0 || ::flock(e->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    return Error("The directory " + options.directory + " is in use by another server",
                 ErrorCode::kBusy);
  }
  e->path_ = (std::filesystem::path(options.directory) / "docserver.sqlite3").string();
  auto opened = Storage::Open(e->path_, Storage::Mode::kWriter);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<Storage> storage = std::move(opened.value());
  try {
    // server_id marks an initialised directory. It is written in the same transaction as
    // everything else below, so a crash halfway leaves no id and the next start begins again.
    // initial_password therefore matters only for a new directory.
    if (!storage->GetMeta("server_id")) {
      // A new directory: the server's identity, the admin's password and
      // the two databases every RethinkDB server starts with.
      storage->Begin();
      storage->SetMeta("server_id", NewUuid());
      storage->SetMeta("server_name", DefaultServerName());
      storage->SetMeta("admin", EncodeCredentials(MakeCredentials(options.initial_password)));
      storage->InsertDb(DbInfo{NewUuid(), "rethinkdb"});
      storage->InsertDb(DbInfo{NewUuid(), "test"});
      storage->Commit();
      log::Info("Initialized a new database directory %v", options.directory);
    }
    e->server_id_ = storage->GetMeta("server_id").value_or("");
    e->server_name_ = storage->GetMeta("server_name").value_or(DefaultServerName());
    if (auto admin = storage->GetMeta("admin")) e->admin_ = DecodeCredentials(*admin);
    auto catalog = LoadCatalog(*storage);
    SetServerName(e->server_name_);
    e->writer_ = std::make_unique<Writer>(std::move(storage), std::move(catalog));
    auto checkpointer = Storage::Open(e->path_, Storage::Mode::kCheckpointer);
    if (!checkpointer.ok()) return checkpointer.error();
    e->checkpointer_ = std::move(checkpointer.value());
    // Started last, once checkpointer_ is set. The thread keeps a raw pointer, which stays valid
    // because the engine lives on the heap and the destructor joins the thread.
    e->checkpoint_thread_ = std::thread([engine = e.get()] { engine->CheckpointLoop(); });
  } catch (const QueryError& err) {
    return Error("Cannot read " + e->path_ + ": " + err.message, ErrorCode::kIo);
  }
  return e;
}

Engine::~Engine() {
  Stop();
  readers_.clear();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// The writer goes first, so nothing commits after the final checkpoint.
void Engine::Stop() {
  if (writer_) writer_->Stop();
  {
    std::lock_guard lock(checkpoint_mu_);
    // Set under the mutex, so the loop cannot test the flag, miss the notification and then sleep
    // through a whole interval.
    stopping_ = true;
  }
  checkpoint_cv_.notify_all();
  if (checkpoint_thread_.joinable()) checkpoint_thread_.join();
}

// The writer never checkpoints, so a commit never waits for one; this
// thread keeps the WAL from growing without bound.
void Engine::CheckpointLoop() {
  constexpr auto kInterval = std::chrono::milliseconds(100);
  // Freed memory inside the heaps (not only at their tops) goes back to the
  // system now and then, so a burst of big queries does not leave the
  // server at its peak.
  constexpr int kTrimEvery = 10;  // intervals
  int ticks = 0;
  std::unique_lock lock(checkpoint_mu_);
  while (!checkpoint_cv_.wait_for(lock, kInterval, [this] { return stopping_; })) {
    // Released during the slow work, so Stop can take the mutex to set the flag without waiting
    // for a checkpoint.
    lock.unlock();
    checkpointer_->Checkpoint();
    if (++ticks == kTrimEvery) {
      ticks = 0;
      malloc_trim(0);
    }
    lock.lock();
  }
  // Everything is committed by now: leave the directory tidy.
  checkpointer_->Checkpoint(/*truncate=*/true);
}

// Produces a feed's next reply with a pooled reader. An empty optional from the feed is passed on
// as it is. On an error the feed is closed and the error becomes its reply.
std::optional<std::string> Engine::FeedBatch(Feed& feed) {
  try {
    auto storage = AcquireReader();
    std::optional<std::string> out;
    try {
      out = feed.NextBatch(*storage, writer_->catalog());
    } catch (...) {
      // The reader goes back to the pool on this path too; otherwise each failing feed would cost
      // one open handle.
      ReleaseReader(std::move(storage));
      throw;
    }
    ReleaseReader(std::move(storage));
    return out;
  } catch (const QueryError& e) {
    feed.Close();
    return ErrorReply(e);
  } catch (const std::exception& e) {
    feed.Close();
    return ErrorReply(InternalError(e.what()));
  }
}

// admin is the one account; other names get nullopt.
std::optional<Credentials> Engine::UserCredentials(std::string_view user) {
  if (user == "admin") return admin_;
  return std::nullopt;
}

// Takes the most recently returned handle, or opens a new one when the pool is empty, so the pool
// grows to the peak number of simultaneous readers. Opening happens outside the mutex. Failure is
// thrown as a QueryError marked as a storage failure.
std::unique_ptr<Storage> Engine::AcquireReader() {
  {
    std::lock_guard lock(readers_mu_);
    if (!readers_.empty()) {
      auto s = std::move(readers_.back());
      readers_.pop_back();
      return s;
    }
  }
  auto opened = Storage::Open(path_, Storage::Mode::kReader);
  if (!opened.ok()) {
    QueryError e = InternalError(opened.error().message());
    e.storage_failure = true;
    throw e;
  }
  return std::move(opened.value());
}

void Engine::ReleaseReader(std::unique_ptr<Storage> s) {
  // Reads end before the handle is pooled, since an open SQLite read transaction would pin old WAL
  // content while the handle sits idle.
  s->EndReads();
  std::lock_guard lock(readers_mu_);
  readers_.push_back(std::move(s));
}

namespace {

// What a query's global optargs ask of its answer.
struct AnswerShape {
  bool profile = false;
  size_t max_rows = std::numeric_limits<size_t>::max();
  size_t max_bytes = kDefaultBatchBytes;
};

// A query's context: the catalog as of the last commit, and one clock
// reading for every r.now() in it. A write at its root is left for the
// runner, which answers it when the writer has committed it.
EvalContext QueryContext(Writer& writer, std::shared_ptr<const Program> program) {
  EvalContext ctx;
  ctx.catalog = writer.catalog();
  ctx.writer = &writer;
  ctx.program = std::move(program);
  ctx.now = NowSeconds();
  ctx.defer_root_write = true;
  return ctx;
}

// The global optargs, in the real server's order of checking: they may
// fail the query before any of it runs.
AnswerShape ReadGlobalOptargs(EvalContext& ctx, const Program& program) {
  AnswerShape shape;
  if (const Term* db = program.GlobalOptarg("db")) {
    // The default database is looked up only when a term needs it.
    if (db->type == reql::TermType::kDb && db->args.size() == 1 &&
        db->args[0]->type == reql::TermType::kDatum && db->args[0]->datum.is_string()) {
      ctx.default_db = db->args[0]->datum.get_string();
    } else {
      Val v = Eval(ctx, *db, nullptr);
      if (v.kind() != Val::Kind::kDb) FailKind("DATABASE", v);
      ctx.default_db = v.db().name;
    }
  }
  if (const Term* p = program.GlobalOptarg("profile")) {
    shape.profile = Truthy(ToDatum(ctx, Eval(ctx, *p, nullptr)));
  }
  ctx.array_limit = SizeOptarg(ctx, program, "array_limit", ctx.array_limit);
  shape.max_rows = SizeOptarg(ctx, program, "max_batch_rows", shape.max_rows);
  shape.max_bytes = SizeOptarg(ctx, program, "max_batch_bytes", shape.max_bytes);
  return shape;
}

// A changefeed's first answer; the reply keeps the feed while it goes on.
Reply FeedReply(EvalContext& ctx, ChangeHub& hub) {
  Reply reply;
  auto feed = Feed::Start(ctx, hub);
  reply.payload = feed->NextBatch(*ctx.storage, ctx.catalog).value_or("");
  if (!feed->finished()) reply.feed = std::move(feed);
  return reply;
}

// Hands the write at a query's root to the writer; `done` answers from the
// writer thread once it is committed. `program` keeps the terms an error's
// backtrace points into.
void SubmitRootWrite(Writer& writer, WriteWork work, bool profile,
                     std::shared_ptr<const Program> program, std::function<void(Reply)> done) {
  writer.Submit(std::move(work), [done = std::move(done), profile, program](WriteOutcome o) {
    Reply r;
    if (auto* e = std::get_if<QueryError>(&o)) {
      r.payload = ErrorReply(*e);
    } else {
      r.payload = AtomReply(std::get<Datum>(o), profile);
    }
    done(std::move(r));
  });
}

// The answer to what a query evaluated to: one datum, grouped data, or a
// stream in batches (a cursor when more than one batch remains).
Reply ResultReply(EvalContext& ctx, const Val& v, const AnswerShape& shape) {
  Reply reply;
  switch (v.kind()) {
    case Val::Kind::kDatum:
    case Val::Kind::kSingleSelection:
      if (ContainsLiteral(v.datum())) {
        FailLogic(
            "Stray literal keyword found: literal is only legal inside of the object passed to "
            "merge or update and cannot nest inside other literals.");
      }
      CheckNoUnbounded(v.datum());
      reply.payload = AtomReply(v.datum(), shape.profile);
      break;
    case Val::Kind::kGrouped:
      reply.payload = AtomReply(CheckedGrouped(v), shape.profile);
      break;
    case Val::Kind::kTable:
    case Val::Kind::kSelection:
    case Val::Kind::kStream: {
      if (v.as_array()) {
        reply.payload = AtomReply(ToDatum(ctx, v), shape.profile);
        break;
      }
      if (const Endless* e = EndlessOf(v)) {
        // Only the numbers themselves can go on after this query is done.
        if (!e->stages.empty()) {
          FailLogic(
              "An endless stream with terms over it cannot be the result of a query on this "
              "server; take a part of it with `limit` or `slice`.");
        }
        auto cursor = Cursor::Counting(e->start, shape.max_rows, shape.max_bytes);
        reply.payload = cursor->NextBatch();
        reply.cursor = std::move(cursor);
        break;
      }
      Rows rows = ToRows(ctx, v);
      // Stored rows cannot hold r.minval or r.maxval; what a query made can.
      if (v.kind() == Val::Kind::kStream) {
        for (const auto& row : rows) CheckNoUnbounded(row);
      }
      auto cursor = std::make_shared<Cursor>(std::move(rows), shape.max_rows, shape.max_bytes);
      reply.payload = cursor->NextBatch();
      if (!cursor->finished()) reply.cursor = std::move(cursor);
      break;
    }
    default:
      FailLogic("Query result must be of type DATUM, GROUPED_DATA, or STREAM (got " + v.KindName() +
                ").");
  }
  return reply;
}

}  // namespace

void Engine::Run(const Datum& query, std::function<void(Reply)> done) {
  Reply reply;
  // Outlives the catch below: an error's backtrace points into its terms.
  std::shared_ptr<const Program> program;
  try {
    const auto& a = query.get_array();
    const boost::json::object* optargs = a.size() == 3 ? &a[2].get_object() : nullptr;
    program = CompileProgram(a[1], optargs);
    EvalContext ctx = QueryContext(*writer_, program);
    struct Lease {
      Engine* engine;
      std::unique_ptr<Storage> storage;
      ~Lease() {
        if (storage) engine->ReleaseReader(std::move(storage));
      }
    } lease{this, AcquireReader()};
    ctx.storage = lease.storage.get();
    const AnswerShape shape = ReadGlobalOptargs(ctx, *program);
    if (IsFeedQuery(*program)) {
      done(FeedReply(ctx, writer_->hub()));
      return;
    }
    Val v = Eval(ctx, *program->root, nullptr);
    if (ctx.deferred_write) {
      ReleaseReader(std::move(lease.storage));
      SubmitRootWrite(*writer_, std::move(*ctx.deferred_write), shape.profile, program,
                      std::move(done));
      return;
    }
    reply = ResultReply(ctx, v, shape);
  } catch (const QueryError& e) {
    reply = Reply{ErrorReply(e), nullptr, nullptr};
  } catch (const std::exception& e) {
    reply = Reply{ErrorReply(InternalError(e.what())), nullptr, nullptr};
  }
  done(std::move(reply));
}

}  // namespace plexora::docserver
