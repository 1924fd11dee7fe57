#include "docserver/net/handshake.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <vector>

#include "docserver/value/datum.h"
#include "reql/wire.h"

namespace plexora::docserver {

namespace {

using reql::Protocol;
using reql::Version;

// A key of exactly 2048 bytes passes, while a V1_0 message must have its NUL below index 2048, so
// its text is at most 2047 bytes.
constexpr size_t kMaxKeyLength = 2048;
constexpr size_t kMaxMessage = 2048;

// The NUL becomes part of the string's size, so a write of the whole reply sends it too; clients
// find the end of a reply by it.
std::string WithNul(std::string s) {
  s.push_back('\0');
  return s;
}

std::string JsonReply(const boost::json::object& o) { return WithNul(boost::json::serialize(o)); }

// Empty pieces are kept: "a,,b" gives "a", "", "b", and empty input gives one empty piece, so
// callers must check each piece's size. The views point into `s`, which has to outlive them.
std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// SCRAM names escape ',' as "=2C" and '=' as "=3D"; any other '=' is malformed.
std::optional<std::string> DecodeSaslName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out += s[i];
      continue;
    }
    // In "a=2Cb" the '=' is at 1, the escape covers 2 and 3, and the result is "a,b". A '=' at the
    // very end yields an empty escape and is refused, as is lower-case "=2c".
    std::string_view esc = s.substr(i + 1, 2);
    if (esc == "2C") {
      out += ',';
    } else if (esc == "3D") {
      out += '=';
    } else {
      return std::nullopt;
    }
    i += 2;
  }
  return out;
}

}  // namespace

Handshake::Handshake(UserLookup users, Random random)
    : users_(std::move(users)), random_(std::move(random)) {}

Handshake::Step Handshake::Fail(std::string text) {
  // Latching the state means a later Advance reports failure with an empty reply, so the error
  // text goes out once.
  state_ = State::kFailed;
  Step s;
  s.reply = WithNul("ERROR: " + text + "\n");
  s.failed = true;
  return s;
}

Handshake::Step Handshake::Refused(Step failure) {
  failure.wrong_credentials = true;
  return failure;
}

Handshake::Step Handshake::FailJson(int code, const std::string& text) {
  state_ = State::kFailed;
  boost::json::object o;
  o["success"] = false;
  o["error"] = text;
  o["error_code"] = code;
  Step s;
  s.reply = JsonReply(o);
  s.failed = true;
  return s;
}

std::optional<std::string> Handshake::TakeMessage(std::string& input, Step* failure) {
  // Nothing is consumed unless a whole message is there. An empty result means either "wait for
  // more" or "refused", and only `failure` tells them apart. With 2048 bytes and no NUL, the
  // terminator could only come past the limit, so waiting longer is pointless.
  size_t nul = input.find('\0');
  if (nul == std::string::npos) {
    if (input.size() >= kMaxMessage) *failure = FailJson(7, "Limited read buffer size.");
    return std::nullopt;
  }
  if (nul >= kMaxMessage) {
    *failure = FailJson(7, "Limited read buffer size.");
    return std::nullopt;
  }
  std::string message = input.substr(0, nul);
  input.erase(0, nul + 1);
  return message;
}

Handshake::Step Handshake::Advance(std::string& input) {
  auto need = [&](size_t n) { return input.size() < n; };
  // Reads and erases four bytes without checking the size, so each use must follow a need(4) test.
  auto take_u32 = [&] {
    uint32_t v = reql::GetU32(reinterpret_cast<const unsigned char*>(input.data()));
    input.erase(0, 4);
    return v;
  };
  Step more;
  more.need_more = true;
  switch (state_) {
    case State::kMagic:
      if (need(4)) return more;
      return OnMagic(take_u32());
    case State::kKeyLength:
      if (need(4)) return more;
      key_length_ = take_u32();
      // Checked before any key byte is awaited, so a huge announced length cannot make the input
      // buffer grow to hold it.
      if (key_length_ > kMaxKeyLength) {
        return Fail("Client provided an authorization key that is too long.");
      }
      state_ = State::kKey;
      // A Step with no flag set asks for another call at once; the next field may already be in
      // `input`.
      return Step{};
    case State::kKey:
      // A key length of 0 passes straight through with an empty key, which OnProtocol then checks
      // like any other.
      if (need(key_length_)) return more;
      key_ = input.substr(0, key_length_);
      input.erase(0, key_length_);
      state_ = State::kProtocol;
      return Step{};
    case State::kProtocol:
      if (need(4)) return more;
      return OnProtocol(take_u32());
    case State::kClientFirst:
    case State::kClientFinal: {
      Step failure;
      auto message = TakeMessage(input, &failure);
      // A refusal wins over waiting: without this test an oversized message would keep asking for
      // more bytes.
      if (!message) return failure.failed ? failure : more;
      return state_ == State::kClientFirst ? OnClientFirst(*message) : OnClientFinal(*message);
    }
    case State::kDone: {
      Step s;
      s.done = true;
      return s;
    }
    case State::kFailed: {
      Step s;
      s.failed = true;
      return s;
    }
  }
  return more;
}

Handshake::Step Handshake::OnMagic(uint32_t magic) {
  // The cast may give a value outside the enumerators; it matches no case and reaches the refusal
  // after the switch.
  switch (static_cast<Version>(magic)) {
    case Version::kV0_1:
    case Version::kV0_2:
      return Fail("The PROTOBUF client protocol is no longer supported");
    case Version::kV0_3:
    case Version::kV0_4:
      version_ = static_cast<Version>(magic);
      state_ = State::kKeyLength;
      return Step{};
    case Version::kV1_0: {
      version_ = Version::kV1_0;
      state_ = State::kClientFirst;
      boost::json::object o;
      o["success"] = true;
      o["min_protocol_version"] = 0;
      o["max_protocol_version"] = 0;
      o["server_version"] = kServerVersion;
      Step s;
      // Sent on the magic word alone, before the client's first JSON message has to arrive.
      s.reply = JsonReply(o);
      return s;
    }
  }
  return Fail(
      "Received an unsupported protocol version. This port is for RethinkDB queries. Does your "
      "client driver version not match the server?");
}

Handshake::Step Handshake::OnProtocol(uint32_t protocol) {
  if (protocol == static_cast<uint32_t>(Protocol::kProtobuf)) {
    return Fail("The PROTOBUF client protocol is no longer supported");
  }
  if (protocol != static_cast<uint32_t>(Protocol::kJson)) {
    return Fail("Unrecognized protocol specified: '" +
                std::to_string(static_cast<int32_t>(protocol)) + "'");
  }
  // The legacy key is the admin's password.
  auto admin = users_("admin");
  std::string key = std::move(key_);
  if (!admin || !PasswordMatches(*admin, key)) return Refused(Fail("Incorrect authorization key."));
  state_ = State::kDone;
  Step s;
  s.reply = WithNul("SUCCESS");
  s.done = true;
  return s;
}

Handshake::Step Handshake::OnClientFirst(std::string_view message) {
  boost::system::error_code ec;
  auto v = boost::json::parse(message, ec);
  if (ec || !v.is_object()) return FailJson(8, "Invalid JSON object.");
  const auto& o = v.get_object();
  auto pv = o.find("protocol_version");
  if (pv == o.end() || !pv->value().is_number()) {
    return FailJson(1, "Expected a number for `protocol_version`.");
  }
  if (Num(pv->value()) != 0) return FailJson(2, "Unsupported `protocol_version`.");
  auto method = o.find("authentication_method");
  if (method == o.end() || !method->value().is_string()) {
    return FailJson(3, "Expected a string for `authentication_method`.");
  }
  if (method->value().get_string() != "SCRAM-SHA-256") {
    return FailJson(4, "Unsupported `authentication_method`.");
  }
  auto auth = o.find("authentication");
  if (auth == o.end() || !auth->value().is_string()) {
    return FailJson(5, "Expected a string for `authentication`.");
  }
  std::string_view first = auth->value().get_string();

  // GS2 header: "n," (no channel binding), an optional authzid, then ",".
  if (first.size() < 2 || first[0] != 'n' || first[1] != ',') {
    // In SCRAM, 'p' asks for channel binding and 'y' says the client could do it; both get their
    // own error instead of the general encoding one.
    if (!first.empty() && (first[0] == 'y' || first[0] == 'p')) {
      return FailJson(15, "Channel binding is not supported");
    }
    return FailJson(10, "Invalid encoding");
  }
  // The search starts after "n,". For "n,,n=bob,r=abc" the comma is at 2 and `bare` is
  // "n=bob,r=abc". An authzid between the two commas is skipped, not interpreted.
  size_t comma = first.find(',', 2);
  if (comma == std::string_view::npos) return FailJson(10, "Invalid encoding");
  std::string_view bare = first.substr(comma + 1);
  std::optional<std::string> user;
  std::string cnonce;
  for (auto attr : SplitCommas(bare)) {
    // Guarantees a letter and '=' in front, so attr[0] and substr(2) below are in range even for
    // an empty piece.
    if (attr.size() < 2 || attr[1] != '=') return FailJson(10, "Invalid encoding");
    std::string_view value = attr.substr(2);
    switch (attr[0]) {
      case 'm':
        return FailJson(11, "Extensions not supported");
      case 'n':
        user = DecodeSaslName(value);
        if (!user || user->empty()) return FailJson(18, "Invalid username encoding");
        break;
      case 'r':
        cnonce = value;
        break;
      default:
        return FailJson(10, "Invalid encoding");
    }
  }
  // Attributes may come in either order, so presence is tested only after the loop.
  if (!user || cnonce.empty()) return FailJson(10, "Invalid encoding");

  // A copy kept for the final message, so both halves of the exchange use the same salt,
  // iterations and salted password.
  credentials_ = users_(*user);
  // An unknown user is told so only at the end, so names cannot be probed.
  std::string salt = credentials_ ? credentials_->salt : random_(16);
  int iterations = credentials_ ? credentials_->iterations : 4096;
  // Kept byte for byte, escapes included, because the client signs the text it sent and not the
  // decoded name.
  client_first_bare_ = bare;
  // The client's nonce comes first, as SCRAM requires, followed by fresh server randomness that
  // keeps an old proof from fitting a new exchange. 18 bytes encode to 24 base64 characters with
  // no padding.
  nonce_ = cnonce + Base64Encode(random_(18));
  server_first_ = "r=" + nonce_ + ",s=" + Base64Encode(salt) + ",i=" + std::to_string(iterations);
  state_ = State::kClientFinal;
  boost::json::object reply;
  reply["success"] = true;
  reply["authentication"] = server_first_;
  Step s;
  s.reply = JsonReply(reply);
  return s;
}

Handshake::Step Handshake::OnClientFinal(std::string_view message) {
  boost::system::error_code ec;
  auto v = boost::json::parse(message, ec);
  if (ec || !v.is_object()) return FailJson(8, "Invalid JSON object.");
  const auto& o = v.get_object();
  auto auth = o.find("authentication");
  if (auth == o.end() || !auth->value().is_string()) {
    return FailJson(5, "Expected a string for `authentication`.");
  }
  std::string_view final_msg = auth->value().get_string();
  auto attrs = SplitCommas(final_msg);
  std::string_view channel, nonce, proof;
  std::string without_proof;
  for (auto attr : attrs) {
    if (attr.size() < 2 || attr[1] != '=') return FailJson(10, "Invalid encoding");
    switch (attr[0]) {
      case 'c':
        channel = attr.substr(2);
        break;
      case 'r':
        nonce = attr.substr(2);
        break;
      case 'p':
        proof = attr.substr(2);
        break;
      case 'm':
        return FailJson(11, "Extensions not supported");
      default:
        return FailJson(10, "Invalid encoding");
    }
    if (attr[0] != 'p') {
      if (!without_proof.empty()) without_proof += ',';
      without_proof += attr;
    }
  }
  if (channel != "biws" || proof.empty()) return FailJson(10, "Invalid encoding");
  if (nonce != nonce_) return FailJson(20, "Other error");
  if (!credentials_) return Refused(FailJson(17, "Unknown user"));
  auto client_proof = Base64Decode(proof);
  if (!client_proof) return FailJson(10, "Invalid encoding");

  std::string auth_message = client_first_bare_ + "," + server_first_ + "," + without_proof;
  const std::string& salted = credentials_->salted_password;
  std::string client_key = HmacSha256(salted, "Client Key");
  std::string stored_key = Sha256(client_key);
  std::string signature = HmacSha256(stored_key, auth_message);
  if (client_proof->size() != signature.size()) return Refused(FailJson(12, "Wrong password"));
  std::string recovered(signature.size(), '\0');
  for (size_t i = 0; i < signature.size(); ++i) recovered[i] = (*client_proof)[i] ^ signature[i];
  if (!ConstantTimeEqual(Sha256(recovered), stored_key))
    return Refused(FailJson(12, "Wrong password"));

  std::string server_signature = HmacSha256(HmacSha256(salted, "Server Key"), auth_message);
  state_ = State::kDone;
  boost::json::object reply;
  reply["success"] = true;
  reply["authentication"] = "v=" + Base64Encode(server_signature);
  Step s;
  s.reply = JsonReply(reply);
  s.done = true;
  return s;
}

}  // namespace plexora::docserver
