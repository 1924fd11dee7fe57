#include "auth/session_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "auth/session_ends.h"
#include "http/context.h"

namespace plexora::auth {

namespace {

// The request's sessions by name, kept in Context::Local under this key.
constexpr const char* kRecordKey = "plexora.sessions";

struct RecordEntry {
  Session session;
  Result<void> error;
};
using Record = std::map<std::string, RecordEntry, std::less<>>;

Record& RecordOf(http::Context& c) {
  std::any& slot = c.Local(kRecordKey);
  if (auto* held = std::any_cast<std::shared_ptr<Record>>(&slot)) return **held;
  auto made = std::make_shared<Record>();
  Record& ref = *made;
  slot = std::move(made);
  return ref;
}

// The first cookie called `name` across the request's Cookie headers.
std::optional<std::string> FindRequestCookie(const http::Context& c, std::string_view name) {
  for (const auto& field : c.request()) {
    if (field.name() != http::field::cookie) continue;
    if (auto v = cookie::FindCookie(field.value(), name)) return std::string(*v);
  }
  return std::nullopt;
}

// The cookies this thread verified and made last. A browser sends its
// cookie with every request, and a renewal is the same bytes for a whole
// second, so most requests of a busy session skip both signatures; what
// they get is exactly what the codec gives for the same key, name, values
// and second.
constexpr size_t kMemoSlots = 8;
struct Verified {
  std::string key, name, value;
  cookie::Values values;
  int64_t stamp = 0;
};
struct Made {
  std::string key, name;
  cookie::Values values;
  int64_t now = 0;
  bool secure = false;
  std::string header;
};
struct Memo {
  Verified verified[kMemoSlots];
  Made made[kMemoSlots];
  size_t next_verified = 0, next_made = 0;
  size_t verified_used = 0, made_used = 0;
};
// The same keys in the same order with values of the same kind and value:
// what makes the codec write the same bytes.
bool SameValues(const cookie::Values& a, const cookie::Values& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->key() != j->key() || i->value().kind() != j->value().kind() || i->value() != j->value())
      return false;
  }
  return true;
}

Memo& ThreadMemo() {
  thread_local Memo memo;
  return memo;
}

std::shared_ptr<SessionEnds>& InstalledEnds() {
  static std::shared_ptr<SessionEnds> ends;
  return ends;
}

// `now`, or the second after the account's known end when that is later.
int64_t StampFor(const Session& session, int64_t now) {
  SessionEnds* ends = InstalledEnds().get();
  if (ends == nullptr) return now;
  const boost::json::value* login = session.values().if_contains("login");
  const boost::json::value* account = session.values().if_contains("accountId");
  if (login == nullptr || login->is_null() || account == nullptr || !account->is_int64())
    return now;
  return std::max(now, ends->KnownEnd(account->get_int64()) + 1);
}

std::unique_ptr<SessionStore>& Installed() {
  static std::unique_ptr<SessionStore> store = std::make_unique<SessionStore>(std::string());
  return store;
}

std::string ErrnoText(int err) { return std::strerror(err); }

Error TooShort(std::string_view where, size_t size) {
  return Error(std::string(where) + " holds " + std::to_string(size) +
                   " bytes; the session signing key needs at least " +
                   std::to_string(kMinSessionKeySize),
               ErrorCode::kInvalid);
}

// Reads the whole file; code kNotFound when it does not exist.
Result<std::string> ReadKeyFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error("no session key file", ErrorCode::kNotFound);
    return Error("cannot read the session key file " + path.string() + ": " + ErrnoText(errno),
                 ErrorCode::kIo);
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error("cannot read the session key file " + path.string() + ": " + ErrnoText(err),
                   ErrorCode::kIo);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  sodium_memzero(buf, sizeof buf);
  return data;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Makes a new random key at `path`. Returns false (and no error) when
// another process created the file first, so the caller reads that one.
Result<bool> CreateKeyFile(const std::filesystem::path& path) {
  auto fail = [&](std::string_view what, int err) {
    return Error("cannot create the session key file " + path.string() + ": " + std::string(what) +
                     ": " + ErrnoText(err),
                 ErrorCode::kIo);
  };
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("making its directory", ec.value());
  }

  unsigned char key[kMinSessionKeySize];
  randombytes_buf(key, sizeof key);

  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());  // a leftover of a crashed start of this same pid
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("opening a temporary file", errno);
  bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, key, sizeof key) && ::fsync(fd) == 0;
  int err = errno;
  sodium_memzero(key, sizeof key);
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) {
    ::unlink(tmp.c_str());
    return fail("writing it", err);
  }

  // link() never replaces an existing file, unlike rename(): of two starts
  // at once, exactly one key wins and both use it.
  bool created = true;
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) {
      created = false;
    } else if (err == EPERM || err == EOPNOTSUPP) {
      // A file system without hard links: settle for an atomic rename.
      if (::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
        return fail("moving it into place", err);
      }
    } else {
      ::unlink(tmp.c_str());
      return fail("moving it into place", err);
    }
  }
  ::unlink(tmp.c_str());

  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return created;
}

}  // namespace

SessionStore::SessionStore(std::string key, Clock clock, bool secure)
    : key_(std::move(key)), clock_(std::move(clock)), secure_(secure) {}

int64_t SessionStore::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SessionLookup SessionStore::Get(http::Context& c, std::string_view name) const {
  Record& record = RecordOf(c);
  if (auto it = record.find(name); it != record.end()) {
    return {&it->second.session, it->second.error};
  }
  RecordEntry entry{Session(std::string(name)), Ok()};
  if (auto value = FindRequestCookie(c, name)) {
    if (key_.empty()) {
      entry.error = Error("session cookie: no signing key is loaded", ErrorCode::kInvalid);
    } else {
      const int64_t now = Now();
      Memo& memo = ThreadMemo();
      const Verified* seen = nullptr;
      for (size_t i = 0; i < memo.verified_used; ++i) {
        const Verified& v = memo.verified[i];
        if (v.value == *value && v.name == name && v.key == key_) seen = &v;
      }
      if (seen != nullptr && !cookie::Expired(seen->stamp, now)) {
        entry.session.values_ = seen->values;
        entry.session.is_new_ = false;
        entry.session.stamp_ = seen->stamp;
      } else if (int64_t stamp = 0; auto values = cookie::Decode(name, *value, key_, now, &stamp)) {
        Verified& slot = memo.verified[memo.next_verified];
        memo.next_verified = (memo.next_verified + 1) % kMemoSlots;
        memo.verified_used = std::min(memo.verified_used + 1, kMemoSlots);
        slot = Verified{key_, std::string(name), *value, *values, stamp};
        entry.session.values_ = std::move(*values);
        entry.session.is_new_ = false;
        entry.session.stamp_ = stamp;
      } else {
        entry.error = values.error();
      }
    }
  }
  auto [it, inserted] = record.emplace(std::string(name), std::move(entry));
  return {&it->second.session, it->second.error};
}

Result<void> SessionStore::Save(http::Context& c, const Session& session) const {
  if (key_.empty()) {
    return Error("session cookie: no signing key is loaded", ErrorCode::kInvalid);
  }
  if (c.written()) {
    return Error("session cookie: the reply has been written already", ErrorCode::kInvalid);
  }
  const int64_t now = StampFor(session, Now());
  Memo& memo = ThreadMemo();
  for (size_t i = 0; i < memo.made_used; ++i) {
    const Made& m = memo.made[i];
    if (m.now == now && m.secure == secure_ && m.name == session.name() &&
        SameValues(m.values, session.values()) && m.key == key_) {
      c.AddHeader("Set-Cookie", m.header);
      return Ok();
    }
  }
  auto value = cookie::Encode(session.name(), session.values(), key_, now);
  if (!value) return value.error();
  Made& slot = memo.made[memo.next_made];
  memo.next_made = (memo.next_made + 1) % kMemoSlots;
  memo.made_used = std::min(memo.made_used + 1, kMemoSlots);
  slot = Made{key_, session.name(), session.values(),
              now,  secure_,        cookie::SetCookieHeader(session.name(), *value, now, secure_)};
  c.AddHeader("Set-Cookie", slot.header);
  return Ok();
}

const SessionStore& sessionStore() { return *Installed(); }

SessionEnds* sessionEnds() { return InstalledEnds().get(); }

void SetSessionEnds(std::shared_ptr<SessionEnds> ends) { InstalledEnds() = std::move(ends); }

void SetSessionStore(std::unique_ptr<SessionStore> store) { Installed() = std::move(store); }

// GCC 12 warns on moving a string known to be longer than its inline buffer
// (a false positive in its small-string copy path), which the size check
// below makes the compiler know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
Result<std::string> LoadSigningKey(const char* env_value, const std::filesystem::path& key_file) {
  if (env_value != nullptr) {
    size_t size = std::strlen(env_value);
    if (size < kMinSessionKeySize) return TooShort(kSessionKeyVariable, size);
    return std::string(env_value, size);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto key = ReadKeyFile(key_file);
    if (key) {
      if (size_t size = key->size(); size < kMinSessionKeySize) {
        sodium_memzero(key->data(), size);
        return TooShort("the session key file " + key_file.string(), size);
      }
      return key;
    }
    if (!key.error().Is(ErrorCode::kNotFound)) return key.error();
    auto created = CreateKeyFile(key_file);
    if (!created) return created.error();
    // Either ours or a concurrent start's key is in place now; read it back.
  }
  return Error("the session key file " + key_file.string() + " vanished while being made",
               ErrorCode::kIo);
}
#pragma GCC diagnostic pop

Result<void> InitSessionStore(const SessionOptions& options,
                              const std::filesystem::path& key_file) {
  if (sodium_init() < 0) {
    return Error("cannot initialise libsodium: no usable source of randomness", ErrorCode::kIo);
  }
  auto key = LoadSigningKey(options.key ? options.key->c_str() : nullptr, key_file);
  if (!key) return key.error();
  SetSessionStore(std::make_unique<SessionStore>(std::move(*key), SessionStore::Clock{},
                                                 options.cookie_secure));
  return Ok();
}

}  // namespace plexora::auth
