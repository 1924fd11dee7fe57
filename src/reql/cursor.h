// The result of a read: the documents of a stream, batch by batch, or the
// elements of an atom. Shaped like a LevelDB iterator: a new cursor stands on
// its first document; Next() moves on and fetches the next batch from the
// server (CONTINUE) when the current one is used up. A failure ends the
// iteration and is kept; check status() once after the loop:
//
//   for (; cursor.Valid(); cursor.Next()) Use(cursor.value());
//   if (!cursor.status().ok()) ...
//
// The cursor holds its connection until the stream is done; Close() (or the
// destructor) ends a stream early with STOP and gives the connection back.
//
// Thread safety: none; a cursor belongs to the thread that ran the query.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "reql/connection.h"
#include "reql/response.h"

namespace plexora::reql {

class Pool;

// A connection taken from a pool, given back when the lease ends. A broken
// connection is dropped instead.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  ~Lease() { Return(); }
  Lease(Lease&&) = default;
  Lease& operator=(Lease&& other) noexcept;

  Connection* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  void Return();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Cursor {
 public:
  // A cursor over `first`, the first response to the query under `token`.
  Cursor(Lease lease, int64_t token, Response first);
  ~Cursor() { Close(); }
  Cursor(Cursor&&) = default;
  Cursor& operator=(Cursor&&) = delete;

  bool Valid() const { return status_.ok() && pos_ < batch_.size(); }
  // REQUIRES: Valid()
  const boost::json::value& value() const { return batch_[pos_]; }
  // REQUIRES: Valid()
  void Next();
  const Result<void>& status() const { return status_; }

  // Stops a stream that is still open and gives the connection back. The
  // cursor is then at its end.
  void Close();

  // The single-row read: the first document, after which the cursor is
  // closed. An empty result is an error with code kNotFound.
  Result<boost::json::value> One();

 private:
  void Take(Response response);
  void Fetch();

  Lease lease_;
  int64_t token_ = 0;
  boost::json::array batch_;
  size_t pos_ = 0;
  bool more_ = false;  // the server holds further batches under token_
  Result<void> status_;
};

// The text of the error One() gives for an empty result.
inline constexpr const char* kEmptyResult = "The result does not contain any more rows";

}  // namespace plexora::reql
