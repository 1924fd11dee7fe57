#include "sharing/table_feed.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "reql/proto.h"
#include "reql/term.h"

namespace plexora::sharing {

namespace {

using namespace std::chrono_literals;

// Nothing may be said on a feed for a long time; a day without a change is
// still a feed that works.
constexpr std::chrono::milliseconds kFeedWait = std::chrono::hours(24);

}  // namespace

TableFeed::TableFeed(reql::PoolOptions options, std::string table, FeedCallbacks callbacks)
    : options_(std::move(options)), table_(std::move(table)), callbacks_(std::move(callbacks)) {
  thread_ = std::thread([this] { Run(); });
}

TableFeed::~TableFeed() { Stop(); }

void TableFeed::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_.store(true);
    if (current_ != nullptr) current_->Interrupt();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TableFeed::Pause(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, how_long, [this] { return stopping_.load(); });
}

void TableFeed::Run() {
  size_t address = 0;
  auto pause = 50ms;
  while (!stopping_.load()) {
    if (RunOnce(address)) {
      // A feed that breaks at once must not spin.
      pause = 50ms;
      Pause(pause);
    } else {
      // The next node of the list, as a fresh pool connection would try.
      address = (address + 1) % options_.addresses.size();
      Pause(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
    }
  }
}

bool TableFeed::RunOnce(size_t address) {
  reql::Timeouts timeouts = options_.timeouts;
  timeouts.query = kFeedWait;
  auto conn = reql::Connection::Open(options_.addresses[address], options_.auth_key, timeouts);
  if (!conn) return false;
  {
    std::lock_guard lock(mu_);
    if (stopping_.load()) return true;
    current_ = conn->get();
  }
  struct Clear {
    TableFeed* feed;
    ~Clear() {
      std::lock_guard lock(feed->mu_);
      feed->current_ = nullptr;
    }
  } clear{this};

  const reql::Term changes = reql::Term::Make(reql::TermType::kChanges, {reql::Table(table_)});
  int64_t token = 0;
  auto first = (*conn)->Start(reql::StartQuery(changes, options_.database), &token);
  if (!first || first->IsError()) {
    if (first && !stopping_.load()) {
      log::Error("changefeed on %v refused: %v", table_, reql::ResponseError(*first).message());
    }
    return false;
  }

  open_.store(true, std::memory_order_release);
  if (openings_.fetch_add(1, std::memory_order_acq_rel) == 0) {
    log::Info("changefeed on %v open", table_);
  }
  if (callbacks_.on_open) callbacks_.on_open();

  reql::Response batch = std::move(first).value();
  for (;;) {
    for (const auto& change : batch.results) {
      if (change.is_object() && callbacks_.on_change) callbacks_.on_change(change);
    }
    if (batch.type != reql::ResponseType::kSuccessPartial || stopping_.load()) break;
    auto next = (*conn)->Continue(token);
    if (!next || next->IsError()) break;
    batch = std::move(next).value();
  }
  open_.store(false, std::memory_order_release);
  if (!stopping_.load()) {
    log::Info("changefeed on %v broke; opening it again", table_);
    if (callbacks_.on_break) callbacks_.on_break();
  }
  return true;
}

}  // namespace plexora::sharing
