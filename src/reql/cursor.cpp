#include "reql/cursor.h"

#include <utility>

#include "reql/pool.h"

namespace plexora::reql {

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void Lease::Return() {
  if (conn_ != nullptr && pool_ != nullptr) pool_->Release(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

Cursor::Cursor(Lease lease, int64_t token, Response first)
    : lease_(std::move(lease)), token_(token) {
  Take(std::move(first));
  if (pos_ >= batch_.size()) Fetch();
}

void Cursor::Take(Response response) {
  batch_.clear();
  pos_ = 0;
  more_ = response.type == ResponseType::kSuccessPartial;
  if (auto added = AppendDocuments(response, batch_); !added) {
    more_ = false;
    status_ = added.error();
  }
  // The server is done with this query: the connection can serve another.
  if (!more_) lease_.Return();
}

void Cursor::Fetch() {
  // Empty partial batches are legal; keep asking until something arrives or
  // the stream ends.
  while (more_ && pos_ >= batch_.size()) {
    auto response = lease_->Continue(token_);
    if (!response) {
      more_ = false;
      batch_.clear();
      pos_ = 0;
      status_ = response.error();
      lease_.Return();  // broken: the pool drops it
      return;
    }
    Take(std::move(response).value());
  }
}

void Cursor::Next() {
  ++pos_;
  if (pos_ >= batch_.size()) Fetch();
}

void Cursor::Close() {
  if (more_ && lease_) {
    more_ = false;
    // A failed STOP marks the connection broken, so the pool drops it.
    (void)lease_->Stop(token_);
  }
  more_ = false;
  batch_.clear();
  pos_ = 0;
  lease_.Return();
}

Result<boost::json::value> Cursor::One() {
  if (!status_.ok()) return status_.error();
  if (!Valid()) {
    Close();
    return Error(kEmptyResult, ErrorCode::kNotFound);
  }
  boost::json::value first = std::move(batch_[pos_]);
  Close();
  return first;
}

}  // namespace plexora::reql
