// The session store on a request: reading the cookie, the per-request
// record, saving, and loading the signing key.
#include "auth/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "auth/session_test_support.h"
#include "fixtures/process.h"

namespace plexora::auth {
namespace {

namespace json = boost::json;
using http::Context;
using testing::CookieHeader;
using testing::kTestKey;
using testing::kTestNow;
using testing::MakeRequest;
using testing::SetCookies;
using testing::ValuesOf;

SessionStore TestStore(int64_t now = kTestNow) {
  // Captures the time by value, because the clock is called after this function has returned.
  return SessionStore(kTestKey, [now] { return now; });
}

// Get hands back a usable session in every case, and an error beside it only when a cookie was
// sent and refused. Having no cookie is not an error.
TEST(SessionStoreTest, GetReadsTheCookieOrGivesANewSession) {
  SessionStore store = TestStore();
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> headers;
    json::object want_values;
    bool want_error;
  };
  json::object logged_in{{"login", true}, {"accountId", int64_t{7}}};
  const Case cases[] = {
      {"no cookie", {}, {}, false},
      {"other cookies only", {{"Cookie", "a=1; b=2"}}, {}, false},
      {"valid cookie", {{"Cookie", "a=1; " + CookieHeader(logged_in)}}, logged_in, false},
      {"first of two cookies wins",
       {{"Cookie", CookieHeader(logged_in) + "; " + CookieHeader({{"login", false}})}},
       logged_in,
       false},
      {"first across Cookie headers",
       {{"Cookie", "a=1"}, {"Cookie", CookieHeader(logged_in)}, {"Cookie", CookieHeader({})}},
       logged_in,
       false},
      {"refused cookie", {{"Cookie", "plexora-session=bogus"}}, {}, true},
      {"expired cookie",
       {{"Cookie", CookieHeader(logged_in, kTestNow - cookie::kMaxAgeSeconds - 1)}},
       {},
       true},
  };
  for (const auto& c : cases) {
    Context ctx(MakeRequest(http::verb::get, "/", c.headers), "127.0.0.1:1");
    SessionLookup got = store.Get(ctx, kSessionCookieName);
    ASSERT_NE(got.session, nullptr) << c.label;
    EXPECT_EQ(got.session->name(), kSessionCookieName);
    // For a refused cookie this checks that none of its values get through: the expired one was
    // correctly signed and still yields an empty session.
    EXPECT_EQ(got.session->values(), c.want_values) << c.label;
    EXPECT_EQ(!got.error.ok(), c.want_error) << c.label;
    // In this table empty values and a new session go together, since the cookies that are
    // accepted all carry the login.
    EXPECT_EQ(got.session->is_new(), c.want_values.empty()) << c.label;
  }
}

// The first Get records session and error on the request, and later ones return that record. A
// handler therefore sees what an earlier one changed.
TEST(SessionStoreTest, SecondGetInOneRequestReturnsTheSameSessionAndError) {
  SessionStore store = TestStore();
  Context ok_ctx(MakeRequest(http::verb::get, "/", {{"Cookie", CookieHeader({{"login", true}})}}),
                 "p");
  SessionLookup first = store.Get(ok_ctx, kSessionCookieName);
  // Changed through the first lookup and read through the second, which works only if both point
  // at one object.
  first.session->values()["accountId"] = 99;
  SessionLookup second = store.Get(ok_ctx, kSessionCookieName);
  EXPECT_EQ(first.session, second.session);
  EXPECT_EQ(second.session->values().at("accountId"), json::value(99));
  // Another name is a session of its own.
  EXPECT_NE(store.Get(ok_ctx, "other").session, first.session);

  // "AAAA" is valid base64 for three zero bytes. With no bar among them, it fails at the split
  // into parts.
  Context bad_ctx(MakeRequest(http::verb::get, "/", {{"Cookie", "plexora-session=AAAA"}}), "p");
  SessionLookup a = store.Get(bad_ctx, kSessionCookieName);
  SessionLookup b = store.Get(bad_ctx, kSessionCookieName);
  ASSERT_FALSE(a.error.ok());
  ASSERT_FALSE(b.error.ok());
  EXPECT_EQ(a.error.error().message(), cookie::kErrParts);
  // The error is part of the record: a second caller must not take the empty session for that of a
  // visitor without a cookie.
  EXPECT_EQ(b.error.error().message(), a.error.error().message());
  EXPECT_EQ(a.session, b.session);

  // Sessions of different requests are not shared.
  Context other(MakeRequest(http::verb::get, "/", {{"Cookie", CookieHeader({{"login", true}})}}),
                "p");
  // The first request is still alive here, so its session's address cannot have been reused and
  // comparing pointers is meaningful.
  EXPECT_NE(store.Get(other, kSessionCookieName).session, first.session);
  // The 99 set above lives only in the other request's session; it was not saved.
  EXPECT_FALSE(store.Get(other, kSessionCookieName).session->values().contains("accountId"));
}

TEST(SessionStoreTest, SaveAddsOneExactSetCookie) {
  SessionStore store = TestStore();
  Context c(MakeRequest(http::verb::post, "/login"), "p");
  Session& s = *store.Get(c, kSessionCookieName).session;
  s.values()["login"] = true;
  s.values()["accountId"] = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(store.Save(c, s).ok());

  auto headers = SetCookies(c);
  ASSERT_EQ(headers.size(), 1u);
  auto value = cookie::Encode(kSessionCookieName, s.values(), kTestKey, kTestNow);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(headers[0], "plexora-session=" + *value +
                            "; Path=/; Expires=Tue, 20 Jan 2015 10:00:00 UTC; Max-Age=2592000; "
                            "HttpOnly; SameSite=Lax");
  auto back = ValuesOf(headers[0]);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s.values());

  // Behind TLS the same cookie is marked Secure, and nothing else changes.
  SessionStore secure(
      kTestKey, [] { return kTestNow; }, true);
  Context again(MakeRequest(http::verb::post, "/login"), "p");
  ASSERT_TRUE(secure.Save(again, s).ok());
  auto marked = SetCookies(again);
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0], headers[0] + "; Secure");
}

// A thread remembers the cookies it verified and made; what it hands out
// must stay exactly what the codec gives, whatever came before.
TEST(SessionStoreTest, RememberedCookiesKeepTheCodecsExactBytesAndChecks) {
  // Both stores read this variable through a reference, so moving it forward ages their cookies
  // together.
  int64_t now = kTestNow;
  SessionStore store(kTestKey, [&now] { return now; });
  SessionStore other_key(std::string(40, 'k'), [&now] { return now; });
  json::object logged_in{{"login", true}, {"accountId", int64_t{7}}};
  // Equal to logged_in as a JSON object but written in another order, so its payload and signature
  // differ. Looking up remembered cookies by object equality would return the wrong bytes.
  json::object reordered{{"accountId", int64_t{7}}, {"login", true}};
  // Differs from logged_in only in the kind of the account, text instead of a number.
  json::object as_text{{"login", true}, {"accountId", "7"}};

  // Made: the same values in the same second, the same bytes; anything
  // else, the codec's own answer for it.
  auto saved = [&](const SessionStore& st, const json::object& values) {
    Context c(MakeRequest(http::verb::get, "/"), "p");
    Session& s = *st.Get(c, kSessionCookieName).session;
    s.values() = values;
    EXPECT_TRUE(st.Save(c, s).ok());
    auto headers = SetCookies(c);
    // An empty string stands for "not exactly one header" and fails the comparisons below.
    return headers.size() == 1 ? headers[0] : std::string();
  };
  // Builds the header from the codec and the present value of now, without going through a store.
  auto expected = [&](std::string_view key, const json::object& values) {
    auto value = cookie::Encode(kSessionCookieName, values, key, now);
    return "plexora-session=" + value.value() +
           "; Path=/; Expires=" + cookie::ExpiryDate(now + cookie::kMaxAgeSeconds) +
           "; Max-Age=2592000; HttpOnly; SameSite=Lax";
  };
  const std::string first = saved(store, logged_in);
  EXPECT_EQ(first, expected(kTestKey, logged_in));
  // The same second and the same values: the text must match whether it was remembered or made
  // again.
  EXPECT_EQ(saved(store, logged_in), first);
  EXPECT_EQ(saved(store, reordered), expected(kTestKey, reordered));
  EXPECT_NE(saved(store, reordered), first);
  EXPECT_EQ(saved(store, as_text), expected(kTestKey, as_text));
  // Runs on the same thread with values just saved under the first key, so anything remembered has
  // to be kept apart by key.
  EXPECT_EQ(saved(other_key, logged_in), expected(std::string(40, 'k'), logged_in));
  // One second later the stamp and the signature differ, so the text made before must not be
  // handed out again.
  now += 1;
  EXPECT_EQ(saved(store, logged_in), expected(kTestKey, logged_in));
  EXPECT_NE(saved(store, logged_in), first);

  // Verified: a cookie seen before reads the same, and is still refused
  // once too old, under another key, or with one byte changed.
  const std::string cookie = CookieHeader(logged_in, now);
  // Gives nullopt for a refused cookie, which keeps it apart from an accepted but empty session.
  auto read = [&](const SessionStore& st, const std::string& header) {
    Context c(MakeRequest(http::verb::get, "/", {{"Cookie", header}}), "p");
    SessionLookup found = st.Get(c, kSessionCookieName);
    return found.error.ok() ? std::optional<json::object>(found.session->values()) : std::nullopt;
  };
  ASSERT_EQ(read(store, cookie), logged_in);
  // Repeated on purpose: the first read has to verify the cookie, the second may find it
  // remembered.
  ASSERT_EQ(read(store, cookie), logged_in);
  EXPECT_EQ(read(other_key, cookie), std::nullopt);
  std::string changed = cookie;
  // The third symbol from the end belongs to the signature, so stamp and payload are still those
  // of the cookie just accepted.
  changed[changed.size() - 3] = changed[changed.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(read(store, changed), std::nullopt);
  // An age of 2592001 seconds, one too many. Remembering the signature as good must not skip the
  // age check.
  now += cookie::kMaxAgeSeconds + 1;
  EXPECT_EQ(read(store, cookie), std::nullopt);
}

// Three separate reasons for Save to fail. In each the response must be left without a Set-Cookie
// header.
TEST(SessionStoreTest, SaveFailsWithoutAddingAHeader) {
  SessionStore store = TestStore();
  {
    Context c(MakeRequest(http::verb::get, "/"), "p");
    Session& s = *store.Get(c, kSessionCookieName).session;
    // The JSON is 3010 bytes, which become 4016 symbols, then 4060 bytes with stamp, bars and
    // signature, then 5416 symbols, over the limit of 4096.
    s.values()["big"] = std::string(3000, 'x');
    EXPECT_FALSE(store.Save(c, s).ok());
    EXPECT_TRUE(SetCookies(c).empty());
  }
  {
    Context c(MakeRequest(http::verb::get, "/"), "p");
    Session& s = *store.Get(c, kSessionCookieName).session;
    // The response is written before the save, so a session has to be saved before the handler
    // answers.
    c.JSON(200, json::object{{"status", "done"}});
    EXPECT_FALSE(store.Save(c, s).ok());
    EXPECT_TRUE(SetCookies(c).empty());
  }
  {
    // A store without a key neither trusts nor writes cookies.
    SessionStore keyless{std::string()};
    Context c(MakeRequest(http::verb::get, "/", {{"Cookie", CookieHeader({{"login", true}})}}),
              "p");
    SessionLookup got = keyless.Get(c, kSessionCookieName);
    // The caller still gets a session to work with, but nothing from the cookie is in it.
    EXPECT_TRUE(got.session->values().empty());
    EXPECT_FALSE(got.error.ok());
    EXPECT_FALSE(keyless.Save(c, *got.session).ok());
    EXPECT_TRUE(SetCookies(c).empty());
  }
}

// Gives each test a temporary directory of its own, so a key file left by one cannot be picked up
// by another.
class SigningKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = plexora::testing::MakeTempDir("plexora-key"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads up to the end of the file byte by byte. A file that cannot be opened gives an empty
    // string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteFile(const std::filesystem::path& p, const std::string& data) {
    // The temporary stream is closed at the end of the statement, so the data is on file before
    // the next call reads it. An existing file is overwritten.
    std::ofstream(p, std::ios::binary) << data;
  }

  std::filesystem::path dir_;
};

TEST_F(SigningKeyTest, EnvironmentValueWinsAndMustBeLongEnough) {
  const std::filesystem::path file = dir_ / "session.key";
  // A usable key in the file: if a bad environment value fell back to it, the refusals below would
  // turn into successes.
  WriteFile(file, std::string(40, 'f'));
  const std::string env32(32, 'e');

  auto key = LoadSigningKey(env32.c_str(), file);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(*key, env32);

  // The empty string stands for a variable that is set but empty. It is refused, unlike nullptr,
  // which means not set and leads to the file. 31 bytes is one under the minimum.
  for (const std::string& short_key :
       {std::string(), std::string("short secret"), std::string(31, 'z')}) {
    auto refused = LoadSigningKey(short_key.c_str(), file);
    ASSERT_FALSE(refused.ok()) << short_key;
    const std::string& msg = refused.error().message();
    EXPECT_NE(msg.find("PLEXORA_SESSION_KEY"), std::string::npos) << msg;
    EXPECT_NE(msg.find("32"), std::string::npos) << msg;
    // Searching for an empty string succeeds at position 0, so that row is left out.
    if (!short_key.empty()) {
      // The message may name the variable and the required length but must not repeat the secret,
      // since messages can end up in logs.
      EXPECT_EQ(msg.find(short_key), std::string::npos) << msg;
    }
  }
  EXPECT_EQ(ReadFile(file), std::string(40, 'f'));  // untouched
}

TEST_F(SigningKeyTest, FileIsCreatedPrivateAndReused) {
  // Neither the file nor its directory exists, so both have to be made.
  const std::filesystem::path file = dir_ / "data" / "session.key";  // directory missing too
  auto made = LoadSigningKey(nullptr, file);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->size(), kMinSessionKeySize);
  EXPECT_EQ(ReadFile(file), *made);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. 0600 lets the owner read and write and gives group and
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the key is left in the directory.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    ++entries;
  }
  // A temporary file used while writing the key would show up here as a second entry.
  EXPECT_EQ(entries, 1u);

  // Now the file exists and must be read, not replaced: a new key would make every cookie signed
  // so far invalid.
  auto again = LoadSigningKey(nullptr, file);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *made);

  // Two fresh directories get two different random keys.
  auto other = LoadSigningKey(nullptr, dir_ / "other" / "session.key");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *made);
}

TEST_F(SigningKeyTest, ShortOrUnreadableFileIsRefused) {
  const std::filesystem::path file = dir_ / "session.key";
  // One byte short of the minimum.
  WriteFile(file, std::string(31, 'k'));
  auto refused = LoadSigningKey(nullptr, file);
  ASSERT_FALSE(refused.ok());
  // The message must say which file is at fault, but the next check keeps the key's content out of
  // it.
  EXPECT_NE(refused.error().message().find(file.string()), std::string::npos);
  EXPECT_EQ(refused.error().message().find(std::string(31, 'k')), std::string::npos);
  EXPECT_EQ(ReadFile(file), std::string(31, 'k'));  // never replaced

  // A key file that is a directory cannot be read.
  std::filesystem::remove(file);
  // A directory at that path exists but cannot be read as a file, which must be an error and not a
  // reason to create a key.
  std::filesystem::create_directory(file);
  EXPECT_FALSE(LoadSigningKey(nullptr, file).ok());

  // Binary keys are taken byte for byte.
  std::filesystem::remove(file);
  std::string binary(48, '\0');
  // Multiplying by 37 and keeping the low byte gives 48 different values. The first is NUL, so
  // reading the key as a C string would give an empty one, and others are above 127.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 37);
  WriteFile(file, binary);
  auto key = LoadSigningKey(nullptr, file);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, binary);
}

}  // namespace
}  // namespace plexora::auth

namespace plexora::auth {
namespace {

using http::Context;
using testing::kTestKey;
using testing::MakeRequest;
using testing::SetCookies;

TEST(InitSessionStore, TheKeyOfTheOptionsAndTheSecureFlagMakeTheCookie) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure);
    auto made = InitSessionStore(SessionOptions{kTestKey, secure}, "/nonexistent/session.key");
    ASSERT_TRUE(made.ok()) << made.error().message();
    Context ctx(MakeRequest(http::verb::post, "/login"), "p");
    Session& s = *sessionStore().Get(ctx, kSessionCookieName).session;
    s.values()["login"] = true;
    ASSERT_TRUE(sessionStore().Save(ctx, s).ok());
    auto headers = SetCookies(ctx);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].find("; Secure") != std::string::npos, secure) << headers[0];
    // Signed with the options' key, not a file's: a store with that key
    // takes the cookie back.
    SetSessionStore(std::make_unique<SessionStore>(kTestKey));
    Context back(
        MakeRequest(http::verb::get, "/", {{"Cookie", headers[0].substr(0, headers[0].find(';'))}}),
        "p");
    EXPECT_FALSE(sessionStore().Get(back, kSessionCookieName).session->is_new()) << headers[0];
  }
  // A key too short is refused, saying where it came from, and never read
  // from the file instead.
  auto refused =
      InitSessionStore(SessionOptions{std::string(31, 'k'), false}, "/nonexistent/session.key");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("PLEXORA_SESSION_KEY"), std::string::npos)
      << refused.error().message();
  SetSessionStore(std::make_unique<SessionStore>(std::string()));
}

}  // namespace
}  // namespace plexora::auth
