// The access guard on a chain: who is redirected, what the handler sees,
// and the renewed cookie.
#include "auth/guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <limits>
#include <map>
#include <string>

#include "auth/session_ends.h"
#include "auth/session_test_support.h"

namespace plexora::auth {
namespace {

namespace json = boost::json;
using http::Context;
using http::Handler;
using testing::CookieHeader;
using testing::kTestNow;
using testing::MakeRequest;
using testing::RunChain;
using testing::ScopedSessionStore;
using testing::SetCookies;
using testing::ValuesOf;

// What one run through the guard left behind. The defaults describe a handler that was not
// reached.
struct Outcome {
  bool handler_ran = false;
  // A null pointer means the key was not set on the context. A pointer to a JSON null means the
  // guard set it for a session without an account.
  const json::value* account = nullptr;  // what the handler saw under "accountId"
  // Taken while the handler runs, so comparisons use the value as it was at that moment. It stays
  // a JSON null if the key was missing.
  json::value account_copy;
};

// Runs guard + a handler that records what it saw on GET `path`.
Outcome Guarded(Context& c) {
  Outcome out;
  // The handler writes to the local out by reference, so the chain has to be finished when
  // RunChain returns.
  Handler handler = [&out](Context& ctx) -> boost::asio::awaitable<void> {
    out.handler_ran = true;
    out.account = ctx.Get("accountId");
    if (out.account) out.account_copy = *out.account;
    ctx.Data(200, "text/plain", "page");
    co_return;
  };
  // The guard comes first, and the handler is reached only if the guard lets the request go on.
  RunChain(c, {auth(), handler});
  return out;
}

std::string Tampered(std::string cookie_header, size_t at) {
  // Swaps in 'R' where a 'Q' already stands, so the text is changed in either case. The index must
  // lie inside the cookie value: "plexora-session=" takes 16 characters, so 30 is past the name.
  cookie_header[at] = cookie_header[at] == 'Q' ? 'R' : 'Q';
  return cookie_header;
}

// Whatever the reason for having no login, the answer must be the same redirect, so a visitor
// cannot tell a refused cookie from a missing one.
TEST(GuardTest, VisitorsNotLoggedInAreSentToLogin) {
  ScopedSessionStore sessions;
  struct Case {
    std::string label;
    std::string cookie;  // Cookie header; empty for none
  };
  // A null "login" counts as not logged in, and an "accountId" alone does not replace it. The last
  // three rows hold a login that would pass if the cookie itself were accepted.
  const Case cases[] = {
      {"no cookie", ""},
      {"other cookies", "theme=dark"},
      {"logged out", CookieHeader({{"login", nullptr}, {"accountId", int64_t{5}}})},
      {"no login key", CookieHeader({{"accountId", int64_t{5}}})},
      {"empty session", CookieHeader({})},
      {"tampered", Tampered(CookieHeader({{"login", true}}), 30)},
      {"other key",
       "plexora-session=" + *cookie::Encode(kSessionCookieName, {{"login", true}},
                                            "some other key of 32 bytes......", kTestNow)},
      {"expired", CookieHeader({{"login", true}}, kTestNow - cookie::kMaxAgeSeconds - 1)},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // Leaves the header out altogether for the first row instead of sending an empty one.
    if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
    // The API path is treated like a page: it gets the redirect too, not an error status.
    for (const char* path : {"/", "/dashboard/x", "/api/dashboard"}) {
      Context ctx(MakeRequest(http::verb::get, path, headers), "p");
      Outcome out = Guarded(ctx);
      EXPECT_FALSE(out.handler_ran) << c.label << " " << path;
      EXPECT_TRUE(ctx.aborted()) << c.label;
      EXPECT_EQ(ctx.status(), 302u) << c.label;
      EXPECT_EQ(ctx.response()[http::field::location], "/login") << c.label;
      EXPECT_TRUE(ctx.response().body().empty()) << c.label;
      // A refused request neither renews the old cookie nor clears it.
      EXPECT_TRUE(SetCookies(ctx).empty()) << c.label;
      // Matters most for the rows whose session does hold account 5: it must not reach the context
      // when login fails.
      EXPECT_EQ(ctx.Get("accountId"), nullptr) << c.label;
    }
  }
}

// The guard asks whether "login" is there and not null. It does not test for truth, so false, 0
// and "" pass too.
TEST(GuardTest, AnyLoginValuePassesAndAccountIdIsCopiedUnchanged) {
  ScopedSessionStore sessions;
  struct Case {
    json::value login;
    json::value account;  // null: no "accountId" in the session
  };
  const Case cases[] = {
      {true, int64_t{42}},
      {false, int64_t{1}},
      {int64_t{0}, std::numeric_limits<int64_t>::max()},
      {"", std::numeric_limits<int64_t>::min()},
      {"yes", nullptr},
      {true, "not-a-number"},
  };
  for (const auto& c : cases) {
    json::object values{{"login", c.login}};
    // Leaves the key out of the session, rather than storing a null under it.
    if (!c.account.is_null()) values["accountId"] = c.account;
    Context ctx(MakeRequest(http::verb::get, "/", {{"Cookie", CookieHeader(values)}}), "p");
    Outcome out = Guarded(ctx);
    std::string label = json::serialize(values);
    ASSERT_TRUE(out.handler_ran) << label;
    // Also holds for the row without an account: the guard sets the key then as well, with a JSON
    // null.
    ASSERT_NE(out.account, nullptr) << label;
    EXPECT_EQ(out.account_copy, c.account) << label;
    // Equality accepts an int64 and a uint64 of the same value, so the kind is compared
    // separately.
    EXPECT_EQ(out.account_copy.kind(), c.account.kind()) << label;
    EXPECT_EQ(ctx.status(), 200u);
    EXPECT_EQ(ctx.response().body(), "page");
  }
}

TEST(GuardTest, PassingRenewsTheCookieWithAFreshStamp) {
  // Sets the time for both reading and renewing; auth() takes no clock or store of its own.
  ScopedSessionStore sessions(kTestNow + 1000);
  json::object values{{"login", true}, {"accountId", int64_t{9}}};
  // A cookie 29 days old.
  std::string old_cookie = CookieHeader(values, kTestNow + 1000 - 29 * 86400);
  Context ctx(MakeRequest(http::verb::get, "/", {{"Cookie", "a=b; " + old_cookie}}), "p");
  Outcome out = Guarded(ctx);
  ASSERT_TRUE(out.handler_ran);

  auto cookies = SetCookies(ctx);
  // Exactly one header: the index below needs it, and a second would mean the session was saved
  // twice.
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_NE(cookies[0].find("; Path=/; Expires=" +
                            cookie::ExpiryDate(kTestNow + 1000 + cookie::kMaxAgeSeconds) +
                            "; Max-Age=2592000"),
            std::string::npos)
      << cookies[0];
  // Same values, stamped now: still valid 30 days from now, when the old
  // one would long have expired.
  auto renewed = ValuesOf(cookies[0], kTestNow + 1000 + cookie::kMaxAgeSeconds);
  // Read at the last second the renewed cookie is good for, an age of exactly 2592000. The old one
  // was 2505600 seconds old when sent and would be 5097600 by now.
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  EXPECT_EQ(*renewed, values);
}

// The login page must be reachable without a session, or the redirect to it would lead back to
// itself.
TEST(GuardTest, LoginPathIsLetThroughWithoutASession) {
  ScopedSessionStore sessions;
  Context ctx(MakeRequest(http::verb::get, "/login"), "p");
  Outcome out = Guarded(ctx);
  ASSERT_TRUE(out.handler_ran);
  // The handler finds the key set here too, holding a JSON null.
  ASSERT_NE(out.account, nullptr);
  EXPECT_TRUE(out.account_copy.is_null());
  // The empty session is saved like any other.
  auto cookies = SetCookies(ctx);
  ASSERT_EQ(cookies.size(), 1u);
  auto values = ValuesOf(cookies[0]);
  ASSERT_TRUE(values.ok());
  EXPECT_TRUE(values->empty());

  // Only the path counts: "/login/" is guarded, "/login?next=/" is not.
  Context slash(MakeRequest(http::verb::get, "/login/"), "p");
  // The comparison is on the exact path, without the query, so a trailing slash is enough to bring
  // the guard back.
  EXPECT_FALSE(Guarded(slash).handler_ran);
  Context query(MakeRequest(http::verb::get, "/login?next=/"), "p");
  EXPECT_TRUE(Guarded(query).handler_ran);
}

// Session ends kept in a map, as the process-wide instance.
class MapSessionEnds final : public SessionEnds {
 public:
  boost::asio::awaitable<bool> Ended(int64_t account, int64_t stamp) override {
    ++asked;
    co_return stamp <= KnownEnd(account);
  }
  boost::asio::awaitable<Result<void>> End(int64_t account, int64_t up_to) override {
    ends[account] = std::max(ends[account], up_to);
    co_return Ok();
  }
  int64_t KnownEnd(int64_t account) const override {
    auto it = ends.find(account);
    return it == ends.end() ? 0 : it->second;
  }
  std::map<int64_t, int64_t> ends;
  int asked = 0;
};

struct ScopedEnds {
  std::shared_ptr<MapSessionEnds> ends = std::make_shared<MapSessionEnds>();
  ScopedEnds() { SetSessionEnds(ends); }
  ~ScopedEnds() { SetSessionEnds(nullptr); }
};

// An account's end refuses its cookies stamped at or before it, copies
// included, and no other account's or later cookie; the guard then acts as
// for no cookie at all.
TEST(GuardTest, ACookieStampedUpToItsAccountsEndCountsAsNoCookie) {
  ScopedSessionStore sessions(kTestNow + 100);
  ScopedEnds installed;
  installed.ends->ends[7] = kTestNow;
  struct Case {
    int64_t account;
    int64_t stamp;
    bool passes;
  };
  const Case cases[] = {
      {7, kTestNow - 86400, false}, {7, kTestNow, false},     {7, kTestNow + 1, true},
      {8, kTestNow - 86400, true},  {7, kTestNow + 50, true},
  };
  for (const auto& c : cases) {
    json::object values{{"login", true}, {"accountId", c.account}};
    Context ctx(MakeRequest(http::verb::get, "/", {{"Cookie", CookieHeader(values, c.stamp)}}),
                "p");
    Outcome out = Guarded(ctx);
    EXPECT_EQ(out.handler_ran, c.passes) << c.account << " stamped " << c.stamp - kTestNow;
    if (!c.passes) {
      EXPECT_EQ(ctx.status(), 302u);
      EXPECT_EQ(ctx.response()[http::field::location], "/login");
      EXPECT_TRUE(SetCookies(ctx).empty()) << "an ended cookie is not renewed";
    }
  }
  // A logged-out cookie needs no question at all.
  const int asked = installed.ends->asked;
  Context out_ctx(
      MakeRequest(http::verb::get, "/",
                  {{"Cookie", CookieHeader({{"login", nullptr}, {"accountId", int64_t{7}}})}}),
      "p");
  EXPECT_FALSE(Guarded(out_ctx).handler_ran);
  EXPECT_EQ(installed.ends->asked, asked);
}

// A login in the second of its account's end is stamped after it, so the
// new cookie is not refused by the end that came before it.
TEST(GuardTest, ASessionSavedInTheSecondOfAnEndIsStampedAfterIt) {
  ScopedSessionStore sessions(kTestNow);
  ScopedEnds installed;
  installed.ends->ends[7] = kTestNow;
  Session session{std::string(kSessionCookieName)};
  session.values() = {{"login", true}, {"accountId", int64_t{7}}};
  Context saved(MakeRequest(http::verb::post, "/login"), "p");
  ASSERT_TRUE(sessionStore().Save(saved, session).ok());
  auto cookies = SetCookies(saved);
  ASSERT_EQ(cookies.size(), 1u);
  std::string value = cookies[0].substr(cookies[0].find('=') + 1);
  value = value.substr(0, value.find(';'));
  int64_t stamp = 0;
  ASSERT_TRUE(cookie::Decode(kSessionCookieName, value, testing::kTestKey, kTestNow, &stamp).ok());
  EXPECT_EQ(stamp, kTestNow + 1);

  Context next(MakeRequest(http::verb::get, "/", {{"Cookie", "plexora-session=" + value}}), "p");
  EXPECT_TRUE(Guarded(next).handler_ran);
  // Another account, or a logged-out session, is stamped now.
  session.values()["accountId"] = int64_t{8};
  Context other(MakeRequest(http::verb::post, "/login"), "p");
  ASSERT_TRUE(sessionStore().Save(other, session).ok());
  value = SetCookies(other)[0].substr(16);
  value = value.substr(0, value.find(';'));
  ASSERT_TRUE(cookie::Decode(kSessionCookieName, value, testing::kTestKey, kTestNow, &stamp).ok());
  EXPECT_EQ(stamp, kTestNow);
}

}  // namespace
}  // namespace plexora::auth
