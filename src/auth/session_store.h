// The session store: the signed cookie "plexora-session" that carries a
// browser's login between requests. The server keeps no session state; all
// of a session travels in the cookie (format in cookie_codec.h) and the
// signature lets the server trust what comes back.
//
//   SessionLookup got = sessionStore().Get(c, kSessionCookieName);
//   got.session->values()["login"] = true;
//   (void)sessionStore().Save(c, *got.session);  // before the reply is written
//
// Within one request, a second Get for the same name returns the same
// Session and the same refusal; the record lives in the request's Context
// and goes away with it.
//
// Names: `sessionStore`: they are fixed from outside (callers, stored fields,
// messages) and keep their spelling; everything else here follows Google style.
//
// Thread safety: the process-wide store is installed once before serving and
// only read afterwards, so request tasks share it without locks. A Session
// belongs to the request that got it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/cookie_codec.h"
#include "base/result.h"

namespace plexora::http {
class Context;
}

namespace plexora::auth {

inline constexpr std::string_view kSessionCookieName = "plexora-session";
inline constexpr std::string_view kSessionKeyVariable = "PLEXORA_SESSION_KEY";
inline constexpr const char* kSessionKeyFile = "data/session.key";
inline constexpr size_t kMinSessionKeySize = 32;

// The decoded content of one cookie: its name and its values ("login",
// "accountId"), which the caller reads and changes.
class Session {
 public:
  explicit Session(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  cookie::Values& values() { return values_; }
  const cookie::Values& values() const { return values_; }
  // True unless the values came from a cookie that verified.
  bool is_new() const { return is_new_; }
  // The time stamp of the cookie the values came from; 0 for a new session.
  int64_t stamp() const { return stamp_; }

 private:
  friend class SessionStore;
  std::string name_;
  cookie::Values values_;
  bool is_new_ = true;
  int64_t stamp_ = 0;
};

struct SessionLookup {
  Session* session = nullptr;  // never null; owned by the request's Context
  Result<void> error;          // why a cookie that was sent got refused
};

class SessionStore {
 public:
  // Unix time in whole seconds.
  using Clock = std::function<int64_t()>;

  // `key` signs and verifies every cookie. An empty key makes a store that
  // refuses every cookie and saves none.
  // `secure` marks every cookie it saves Secure.
  explicit SessionStore(std::string key, Clock clock = {}, bool secure = false);

  // The session `name` of the request: the one its first cookie of that
  // name holds, or a new empty one when there is none or it is refused.
  SessionLookup Get(http::Context& c, std::string_view name) const;

  // Adds one Set-Cookie header for `session` to the reply. Fails, adding
  // nothing, once the reply has been written or when the value would be
  // longer than 4096 characters. A logged-in session is stamped after the
  // latest end its account is known to have (see session_ends.h), which
  // is now except in the second of a logout.
  Result<void> Save(http::Context& c, const Session& session) const;

  int64_t Now() const;

 private:
  std::string key_;
  Clock clock_;
  bool secure_ = false;
};

// The process-wide store. Before InitSessionStore it has no key: it refuses
// every cookie and saves none.
const SessionStore& sessionStore();

// Replaces the process-wide store. Only before serving (or in tests).
void SetSessionStore(std::unique_ptr<SessionStore> store);

// The signing key: `env_value` (the bytes of PLEXORA_SESSION_KEY) when not
// null; otherwise the bytes of `key_file`; when that file does not exist, a
// new random 32-byte key written there with mode 0600 (its directory made
// if missing) through a temporary file, so a crash never leaves a short key
// and two starts at once agree on one key. A key shorter than 32 bytes is
// refused with a message that says where it came from; the key itself is
// never put into a message or a log line.
Result<std::string> LoadSigningKey(const char* env_value, const std::filesystem::path& key_file);

// What the deployment says about the session cookie.
struct SessionOptions {
  // The signing key's bytes as the deployment gives them; none: the key
  // file's (see LoadSigningKey).
  std::optional<std::string> key;
  bool cookie_secure = false;  // the cookie is sent back only over HTTPS
};

// Installs the process-wide store with the signing key of `options` (at
// least 32 bytes) when it has one; else the file `key_file`; else a new
// random 32-byte key stored there with mode 0600. Called once by the entry
// before serving.
Result<void> InitSessionStore(const SessionOptions& options,
                              const std::filesystem::path& key_file = kSessionKeyFile);

}  // namespace plexora::auth
