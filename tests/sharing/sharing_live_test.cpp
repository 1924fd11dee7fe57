// The sharing subsystem against a live database server: one changefeed per
// table fanned out to live listeners, session ends known on every instance
// through their feeds, share links; and each feed broken by a restart of
// the server, opened again, its listeners told to reload.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "base/log.h"
#include "fixtures/await_on.h"
#include "fixtures/process.h"
#include "fixtures/store_options.h"
#include "reql/pool.h"
#include "sharing/live_hub.h"
#include "sharing/session_ends.h"
#include "sharing/shares.h"
#include "stores/queries.h"
#include "stores/rethink_store.h"

namespace plexora::sharing {
namespace {

namespace json = boost::json;
using reql::Term;
using Clock = std::chrono::steady_clock;
using plexora::testing::AwaitOn;

// Polls `probe` until it holds, for at most `ms`.
template <class Probe>
bool Within(int ms, Probe probe) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return probe();
}

class SharingLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = plexora::testing::DocServerProcess::Start();
    ASSERT_NE(server_, nullptr);
    ::testing::internal::CaptureStdout();
    store_ = stores::NewRethinkStore(stores::RethinkCfg{"plexora"},
                                     plexora::testing::StoreOptionsFor(server_->port()));
    log::Flush();
    (void)::testing::internal::GetCapturedStdout();
    pool_ = store_->session;
  }

  void Save(int64_t account, const std::string& id, int n) {
    auto w = pool_->RunWrite(reql::Table(stores::kDashboardsTable)
                                 .Insert(reql::MakeObject({{"id", id},
                                                           {"AccountId", account},
                                                           {"Slug", id},
                                                           {"Title", "T " + id},
                                                           {"n", n}}),
                                         {{"conflict", "replace"}}));
    ASSERT_TRUE(w.ok()) << w.error().message();
  }

  std::unique_ptr<plexora::testing::DocServerProcess> server_;
  std::shared_ptr<stores::rethinkStore> store_;
  std::shared_ptr<reql::Pool> pool_;
};

// Drains what a listener has now, without waiting.
std::vector<std::string> Take(boost::asio::io_context& io, Listener& l) {
  std::vector<std::string> out;
  for (;;) {
    std::string text = AwaitOn(io, l.Next(std::chrono::milliseconds(0)));
    if (text.empty()) return out;
    out.push_back(std::move(text));
  }
}

TEST_F(SharingLiveTest, OneFeedReachesTheAccountsListenersAndARestartTellsThemToReload) {
  boost::asio::io_context io;
  auto hub = std::make_shared<LiveHub>(3);
  hub->StartFeed(pool_->options());
  ASSERT_TRUE(Within(5000, [&] { return hub->feed_open(); }));
  auto all = hub->Subscribe(io.get_executor(), 1);
  auto only_a = hub->Subscribe(io.get_executor(), 1, "a");
  auto other = hub->Subscribe(io.get_executor(), 2);
  ASSERT_TRUE(all && only_a && other);
  EXPECT_EQ(hub->Subscribe(io.get_executor(), 3), nullptr) << "beyond the bound";

  Save(1, "a", 1);
  Save(1, "b", 1);
  std::vector<std::string> got_all, got_a;
  ASSERT_TRUE(Within(1000, [&] {
    io.poll();
    for (auto& t : Take(io, *all)) got_all.push_back(t);
    for (auto& t : Take(io, *only_a)) got_a.push_back(t);
    return got_all.size() == 2 && got_a.size() == 1;
  }));
  EXPECT_EQ(got_all[0], R"(event: saved)"
                        "\n"
                        R"(data: {"id":"a","slug":"a","title":"T a"})"
                        "\n\n");
  EXPECT_NE(got_all[1].find(R"("id":"b")"), std::string::npos);
  EXPECT_NE(got_a[0].find(R"("id":"a")"), std::string::npos);
  io.poll();
  EXPECT_TRUE(Take(io, *other).empty()) << "another account hears nothing";

  // A listener that leaves frees its place.
  other.reset();
  EXPECT_EQ(hub->listeners(), 2u);
  EXPECT_NE(hub->Subscribe(io.get_executor(), 3), nullptr);

  // The server restarts: the feed breaks, is opened again, and every
  // listener is told to reload; then changes flow again.
  ASSERT_TRUE(server_->Restart(/*hard=*/true));
  std::vector<std::string> after;
  ASSERT_TRUE(Within(10000, [&] {
    io.poll();
    for (auto& t : Take(io, *all)) after.push_back(t);
    return !after.empty();
  })) << "no reload after the restart";
  EXPECT_EQ(after[0], kReloadEvent);
  ASSERT_TRUE(Within(10000, [&] { return hub->feed_open(); }));
  Save(1, "a", 2);
  std::vector<std::string> again;
  EXPECT_TRUE(Within(1000, [&] {
    io.poll();
    for (auto& t : Take(io, *only_a)) again.push_back(t);
    return std::any_of(again.begin(), again.end(),
                       [](const std::string& t) { return t.rfind("event: saved", 0) == 0; });
  }));
  // Deleting is heard as such.
  ASSERT_TRUE(pool_->RunWrite(reql::Table(stores::kDashboardsTable).Get("b").Delete()).ok());
  std::vector<std::string> gone;
  EXPECT_TRUE(Within(1000, [&] {
    io.poll();
    for (auto& t : Take(io, *all)) gone.push_back(t);
    return std::any_of(gone.begin(), gone.end(),
                       [](const std::string& t) { return t.rfind("event: deleted", 0) == 0; });
  }));
  hub->Stop();
}

TEST_F(SharingLiveTest, AnEndWrittenByOneProcessIsKnownByAnotherAndSurvivesARestart) {
  boost::asio::io_context io;
  StoredSessionEnds here(pool_), there(pool_);
  ASSERT_TRUE(Within(5000, [&] { return here.current() && there.current(); }));
  EXPECT_FALSE(AwaitOn(io, there.Ended(5, 1000)));

  ASSERT_TRUE(AwaitOn(io, here.End(5, 1000)).ok());
  EXPECT_EQ(here.KnownEnd(5), 1000) << "known where it was written at once";
  EXPECT_TRUE(Within(1000, [&] { return there.KnownEnd(5) == 1000; }));
  EXPECT_TRUE(AwaitOn(io, there.Ended(5, 1000)));
  EXPECT_TRUE(AwaitOn(io, there.Ended(5, 10)));
  EXPECT_FALSE(AwaitOn(io, there.Ended(5, 1001)));
  EXPECT_FALSE(AwaitOn(io, there.Ended(6, 10))) << "another account";

  // An earlier end never moves it back.
  ASSERT_TRUE(AwaitOn(io, there.End(5, 500)).ok());
  auto row = pool_->RunAtom(reql::Table(stores::kSessionsTable).Get(Term(int64_t{5})));
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->at("EndedAt").to_number<int64_t>(), 1000);

  // The server goes away: nothing can be known, so every cookie is refused
  // until it is back, while what is already open is told "unknown" rather
  // than "ended"; an end written meanwhile by a fresh process (whose feed
  // missed nothing) is known after the reopening.
  EXPECT_EQ(AwaitOn(io, there.EndedIfKnown(5, 10)), std::optional<bool>(true));
  ASSERT_EQ(server_->process().Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(Within(5000, [&] { return !there.current(); }));
  EXPECT_TRUE(AwaitOn(io, there.Ended(6, 10)));
  EXPECT_EQ(AwaitOn(io, there.EndedIfKnown(6, 10)), std::nullopt);
  ASSERT_TRUE(server_->Restart(/*hard=*/true));
  ASSERT_TRUE(Within(10000, [&] { return there.current(); }));
  EXPECT_FALSE(AwaitOn(io, there.Ended(6, 10)));
  EXPECT_TRUE(AwaitOn(io, there.Ended(5, 1000)));
  here.Stop();
  there.Stop();
}

TEST_F(SharingLiveTest, ALinkOpensItsDashboardUntilRevokedOrExpired) {
  boost::asio::io_context io;
  ShareStore shares(pool_);
  Save(1, "d", 1);
  const std::string dash = "d";
  std::string token;
  auto made = AwaitOn(io, shares.Create(1, dash, std::nullopt, 100, &token));
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(LooksLikeToken(token));
  EXPECT_EQ(made->Id, ShareKey(token));
  // Only the hash is stored.
  auto stored = pool_->RunAtom(reql::Table(stores::kSharesTable));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(json::serialize(*stored).find(token), std::string::npos);

  auto opened = AwaitOn(io, shares.Resolve(token, 200));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto doc = AwaitOn(io, shares.Dashboard(*opened));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->at("n"), 1);

  for (const std::string& bad :
       {std::string("short"), token.substr(0, 21) + "!", NewShareToken()}) {
    EXPECT_TRUE(AwaitOn(io, shares.Resolve(bad, 200)).error().Is(ErrorCode::kNotFound)) << bad;
  }
  // Another account cannot revoke it; the owner can, and it is dead.
  const std::string id = made->Id;
  EXPECT_TRUE(AwaitOn(io, shares.Revoke(2, id)).error().Is(ErrorCode::kNotFound));
  ASSERT_TRUE(AwaitOn(io, shares.Resolve(token, 200)).ok());
  ASSERT_TRUE(AwaitOn(io, shares.Revoke(1, id)).ok());
  EXPECT_TRUE(AwaitOn(io, shares.Resolve(token, 200)).error().Is(ErrorCode::kNotFound));

  std::string brief;
  ASSERT_TRUE(AwaitOn(io, shares.Create(1, dash, int64_t{160}, 100, &brief)).ok());
  EXPECT_TRUE(AwaitOn(io, shares.Resolve(brief, 159)).ok());
  EXPECT_TRUE(AwaitOn(io, shares.Resolve(brief, 160)).error().Is(ErrorCode::kNotFound));

  auto listed = AwaitOn(io, shares.List(1, dash));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE(AwaitOn(io, shares.List(2, dash))->empty());

  // A dashboard moved to another account is not shown through the link.
  std::string third;
  auto again = AwaitOn(io, shares.Create(1, dash, std::nullopt, 100, &third));
  ASSERT_TRUE(again.ok());
  Save(2, "d", 2);
  EXPECT_TRUE(AwaitOn(io, shares.Dashboard(*again)).error().Is(ErrorCode::kNotFound));
}

}  // namespace
}  // namespace plexora::sharing
