// The server side of RethinkDB's connection handshake, as a state machine
// over bytes with no socket of its own: the connection feeds it what it
// read and writes back each reply it returns, one reply per write.
//
//   V0_3 / V0_4: magic, key length, key, protocol word -> "SUCCESS\0", the
//                key checked as the admin's password, JSON protocol only.
//   V1_0:        magic -> version reply; client-first JSON -> server-first;
//                client-final JSON -> server signature (SCRAM-SHA-256).
//   V0_1 / V0_2, protocol buffers, unknown magic: refused with 2.4's texts.
// After a refusal the connection writes the reply and closes.
//
// Thread safety: one Handshake per connection, used by one thread at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "docserver/credentials.h"
#include "reql/proto.h"

namespace plexora::docserver {

class Handshake {
 public:
  using UserLookup = std::function<std::optional<Credentials>(std::string_view user)>;
  using Random = std::function<std::string(size_t)>;

  explicit Handshake(UserLookup users, Random random = RandomBytes);

  struct Step {
    std::string reply;               // bytes to write now (may be empty)
    bool need_more = false;          // read more bytes, then call Advance again
    bool done = false;               // framing starts with the bytes left in the input
    bool failed = false;             // write the reply, then close
    bool wrong_credentials = false;  // failed on the user or the password
  };

  // Consumes from the front of `input` what it can use and returns at most
  // one reply. Call again while it neither needs more input nor has ended.
  Step Advance(std::string& input);

  reql::Version version() const { return version_; }
  // The most queries a client may have running at once on this connection.
  int max_parallel() const { return version_ == reql::Version::kV0_3 ? 1 : 1024; }

  static constexpr std::string_view kServerVersion = "2.4.4-plexora";

 private:
  enum class State {
    kMagic,
    kKeyLength,
    kKey,
    kProtocol,
    kClientFirst,
    kClientFinal,
    kDone,
    kFailed
  };

  Step Fail(std::string text);                       // legacy "ERROR: ...\n\0"
  Step FailJson(int code, const std::string& text);  // V1_0 JSON error
  static Step Refused(Step failure);                 // marks a credentials failure
  Step OnMagic(uint32_t magic);
  Step OnProtocol(uint32_t protocol);
  Step OnClientFirst(std::string_view message);
  Step OnClientFinal(std::string_view message);
  // A NUL-ended message from the front of the input, if complete.
  std::optional<std::string> TakeMessage(std::string& input, Step* failure);

  UserLookup users_;
  Random random_;
  State state_ = State::kMagic;
  reql::Version version_ = reql::Version::kV0_4;
  uint32_t key_length_ = 0;
  std::string key_;

  // SCRAM state between the two client messages.
  std::string client_first_bare_;
  std::string server_first_;
  std::string nonce_;
  std::optional<Credentials> credentials_;  // nullopt: unknown user
};

}  // namespace plexora::docserver
