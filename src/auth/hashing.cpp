#include "auth/hashing.h"

#include <list>
#include <mutex>

#include "auth/password.h"

namespace plexora::auth {

// Made on first use and never destroyed, as the general pool.
boost::asio::thread_pool& HashingPool() {
  static auto* pool = new boost::asio::thread_pool(password::MaxConcurrentHashes());
  return *pool;
}

namespace detail {

struct QueuePlace::Entry {
  int socket;
  bool queued = true;  // false once given up or started
  std::list<QueuePlace::Entry*>::iterator at;
};

namespace {

// The places taken and not yet given up, in arrival order. Entries are
// owned by their QueuePlace; the list only points at them.
struct Queue {
  std::mutex mu;
  std::list<QueuePlace::Entry*> waiting;

  void Remove(QueuePlace::Entry* e) {
    if (!e->queued) return;
    waiting.erase(e->at);
    e->queued = false;
  }
};

Queue& TheQueue() {
  static auto* q = new Queue();
  return *q;
}

}  // namespace

QueuePlace QueuePlace::Enter(int peer_socket) {
  Queue& q = TheQueue();
  std::lock_guard lock(q.mu);
  if (q.waiting.size() >= static_cast<size_t>(kMaxWaitingHashes)) {
    for (auto it = q.waiting.begin(); it != q.waiting.end();) {
      Entry* e = *it++;
      if (http::PeerLeft(e->socket)) q.Remove(e);
    }
    if (q.waiting.size() >= static_cast<size_t>(kMaxWaitingHashes)) return QueuePlace(nullptr);
  }
  auto* e = new Entry{peer_socket, true, {}};
  e->at = q.waiting.insert(q.waiting.end(), e);
  return QueuePlace(e);
}

bool QueuePlace::Start() {
  Queue& q = TheQueue();
  bool was_queued;
  {
    std::lock_guard lock(q.mu);
    was_queued = entry_->queued;
    q.Remove(entry_);
  }
  return was_queued && !http::PeerLeft(entry_->socket);
}

QueuePlace::~QueuePlace() {
  if (entry_ == nullptr) return;
  {
    Queue& q = TheQueue();
    std::lock_guard lock(q.mu);
    q.Remove(entry_);
  }
  delete entry_;
}

}  // namespace detail

}  // namespace plexora::auth
