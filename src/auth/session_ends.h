// Where a session's end is kept. The cookie carries only its values and the
// time it was saved (its stamp), and its format is fixed; so a logout cannot
// mark one cookie as ended. What it can do is remember, for the account,
// the latest stamp that no longer counts: every cookie of that account
// stamped at or before it is refused by the guard, copies included, while
// a cookie saved later (a new login) is not.
//
// The process-wide instance is installed at assembly. Without one (tests of
// the guard alone, a process without a database) no session ends before
// its cookie's age runs out, as before.
//
// Thread safety: implementations are called from every request task at
// once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"

namespace plexora::auth {

class SessionEnds {
 public:
  virtual ~SessionEnds() = default;

  // True when cookies of `account` stamped at `stamp` no longer count. An
  // answer the process cannot be sure of (the record unreachable) is true.
  virtual boost::asio::awaitable<bool> Ended(int64_t account, int64_t stamp) = 0;

  // The same question for what is already open (a live stream): nullopt
  // when the answer cannot be known, so that a database blip does not end
  // it as a logout would. By default every answer counts as known.
  virtual boost::asio::awaitable<std::optional<bool>> EndedIfKnown(int64_t account, int64_t stamp) {
    auto asking = Ended(account, stamp);
    co_return co_await std::move(asking);
  }

  // Ends every cookie of `account` stamped at or before `up_to`. An end is
  // never moved back by a smaller `up_to`.
  virtual boost::asio::awaitable<Result<void>> End(int64_t account, int64_t up_to) = 0;

  // The latest end this process knows for `account` (0 when none), without
  // waiting: a cookie saved for the account is stamped after it, so a login
  // in the same second as a logout is not refused.
  virtual int64_t KnownEnd(int64_t account) const = 0;
};

// The installed instance; nullptr when none is.
SessionEnds* sessionEnds();
// Installs (or, with nullptr, removes) the instance. Before serving, or in
// tests.
void SetSessionEnds(std::shared_ptr<SessionEnds> ends);

}  // namespace plexora::auth
