#include "sharing/session_ends.h"

#include <algorithm>

#include "base/log.h"
#include "reql/proto.h"
#include "reql/term.h"
#include "sharing/fields.h"

namespace plexora::sharing {

namespace {

using reql::Term;

// Writes the end, keeping the stored one when it is later: two logouts at
// once never move an end back.
Term EndTerm(int64_t account, int64_t up_to) {
  constexpr int kId = 1, kOld = 2, kNew = 3;
  Term later = Term::Make(reql::TermType::kGt,
                          {reql::Var(kOld).Bracket("EndedAt"), reql::Var(kNew).Bracket("EndedAt")});
  Term keep = reql::Func({kId, kOld, kNew}, reql::Branch(later, reql::Var(kOld), reql::Var(kNew)));
  return reql::Table(kSessionsTable)
      .Insert(reql::MakeObject({{"id", account}, {"EndedAt", up_to}}), {{"conflict", keep}});
}

}  // namespace

StoredSessionEnds::StoredSessionEnds(std::shared_ptr<reql::Pool> pool) : pool_(std::move(pool)) {
  FeedCallbacks callbacks;
  callbacks.on_open = [this] { Reload(); };
  callbacks.on_change = [this](const boost::json::value& change) {
    const boost::json::value& now = change.at("new_val");
    auto account = IntField(now, "id");
    auto ended = IntField(now, "EndedAt");
    if (account && ended) Learn(*account, *ended);
  };
  callbacks.on_break = [this] { current_.store(false, std::memory_order_release); };
  feed_ = std::make_unique<TableFeed>(pool_->options(), std::string(kSessionsTable),
                                      std::move(callbacks));
}

StoredSessionEnds::~StoredSessionEnds() { Stop(); }

void StoredSessionEnds::Stop() {
  if (feed_) feed_->Stop();
}

void StoredSessionEnds::Learn(int64_t account, int64_t ended_at) {
  std::unique_lock lock(mu_);
  int64_t& known = ends_[account];
  known = std::max(known, ended_at);
}

void StoredSessionEnds::Reload() {
  // The feed is open already, so an end written while this reads is either
  // in what it reads or comes through the feed afterwards.
  auto cursor = pool_->Run(reql::Table(kSessionsTable));
  if (!cursor) {
    log::Error("Failed to read the session ends: %v", cursor.error().message());
    return;  // stays not current: the guard goes on asking the database
  }
  for (; cursor->Valid(); cursor->Next()) {
    auto account = IntField(cursor->value(), "id");
    auto ended = IntField(cursor->value(), "EndedAt");
    if (account && ended) Learn(*account, *ended);
  }
  if (!cursor->status().ok()) {
    log::Error("Failed to read the session ends: %v", cursor->status().error().message());
    return;
  }
  current_.store(true, std::memory_order_release);
}

int64_t StoredSessionEnds::KnownEnd(int64_t account) const {
  std::shared_lock lock(mu_);
  auto it = ends_.find(account);
  return it == ends_.end() ? 0 : it->second;
}

boost::asio::awaitable<std::optional<bool>> StoredSessionEnds::EndedIfKnown(int64_t account,
                                                                            int64_t stamp) {
  if (current()) co_return stamp <= KnownEnd(account);
  const Term term = reql::Table(kSessionsTable).Get(Term(account));
  auto asking = pool_->RunAtomAsync(&term);
  Result<boost::json::value> doc = co_await std::move(asking);
  if (!doc) co_return std::nullopt;
  if (doc->is_null()) co_return false;
  auto ended = IntField(*doc, "EndedAt");
  if (!ended) co_return false;
  Learn(account, *ended);
  co_return stamp <= *ended;
}

boost::asio::awaitable<bool> StoredSessionEnds::Ended(int64_t account, int64_t stamp) {
  auto asking = EndedIfKnown(account, stamp);
  std::optional<bool> known = co_await std::move(asking);
  // Not sure: refused, as the database is away anyway.
  co_return known.value_or(true);
}

boost::asio::awaitable<Result<void>> StoredSessionEnds::End(int64_t account, int64_t up_to) {
  const Term term = EndTerm(account, up_to);
  auto writing = pool_->RunWriteAsync(&term);
  Result<reql::WriteResult> written = co_await std::move(writing);
  if (!written) co_return written.error();
  if (written->errors > 0) co_return Error(written->first_error);
  // Known here at once, whatever the feed's delay.
  Learn(account, up_to);
  co_return Ok();
}

}  // namespace plexora::sharing
