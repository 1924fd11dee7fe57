// The engine: the data directory, its writer thread and read connections,
// and the running of one query frame from its JSON to its response. It knows
// nothing of sockets; the network layer hands it a frame's payload and gets
// back the response payload (plus, for a long stream, a cursor holding the
// rows still to send).
//
// Thread safety: Run may be called from many threads at once; each call
// borrows a read connection of its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "docserver/credentials.h"
#include "docserver/query/eval.h"
#include "docserver/storage/storage.h"
#include "docserver/storage/writer.h"
#include "reql/proto.h"

namespace plexora::docserver {

// The rows of a stream still to be sent, in batches.
class Cursor {
 public:
  Cursor(Rows rows, size_t max_rows, size_t max_bytes)
      : rows_(std::move(rows)), max_rows_(max_rows), max_bytes_(max_bytes) {}
  // The numbers from `from` on, without end (an endless r.range()).
  static std::shared_ptr<Cursor> Counting(int64_t from, size_t max_rows, size_t max_bytes);
  // The next batch as a response payload: SUCCESS_PARTIAL while rows remain
  // after it, SUCCESS_SEQUENCE for the last one.
  std::string NextBatch();
  bool finished() const { return !counting_ && next_ >= rows_.size(); }

 private:
  std::optional<int64_t> counting_;  // the next number of a counting cursor
  Rows rows_;
  size_t next_ = 0;
  size_t max_rows_;
  size_t max_bytes_;
};

class Feed;

struct Reply {
  std::string payload;             // the response frame's JSON
  std::shared_ptr<Cursor> cursor;  // set when the stream goes on
  std::shared_ptr<Feed> feed;      // set for a changefeed
};

// A query frame, read just far enough to route it.
struct Routed {
  reql::QueryType type = reql::QueryType::kStart;
  bool noreply = false;
  std::optional<Datum> query;  // the parsed frame (START)
  std::string error;           // set: answer this CLIENT_ERROR payload instead
};
Routed RouteQuery(std::string_view payload);
// Whether a START query (its parsed frame) may read a whole table or range:
// it scans, filters, sorts, groups or joins rather than reading by key.
bool MayRunLong(const Datum& query);

std::string ClientError(std::string_view message);
std::string ServerInfoReply(const std::string& id, const std::string& name);

class Engine {
 public:
  struct Options {
    std::string directory = "data/db";
    std::string initial_password;
  };
  static Result<std::unique_ptr<Engine>> Open(const Options& options);
  ~Engine();

  // Runs a START query; `done` is called exactly once, on this thread or on
  // the writer thread, with the reply. A noreply query still calls it.
  void Run(const Datum& query, std::function<void(Reply)> done);

  // A changefeed's next response (see Feed::NextBatch); any thread.
  std::optional<std::string> FeedBatch(Feed& feed);

  std::optional<Credentials> UserCredentials(std::string_view user);
  const std::string& server_id() const { return server_id_; }
  const std::string& server_name() const { return server_name_; }

  // Finishes the queued writes and stops the writer.
  void Stop();

 private:
  Engine() = default;
  std::unique_ptr<Storage> AcquireReader();
  void ReleaseReader(std::unique_ptr<Storage> s);

  void CheckpointLoop();

  std::string path_;
  std::unique_ptr<Writer> writer_;
  std::unique_ptr<Storage> checkpointer_;
  std::thread checkpoint_thread_;
  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_cv_;
  bool stopping_ = false;
  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Storage>> readers_;
  std::optional<Credentials> admin_;
  std::string server_id_;
  std::string server_name_;
  int lock_fd_ = -1;
};

}  // namespace plexora::docserver
