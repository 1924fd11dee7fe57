#include "docserver/net/handshake.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "docserver/value/datum.h"
#include "reql/wire.h"

namespace plexora::docserver {
namespace {

std::string U32(uint32_t v) {
  std::string s;
  reql::PutU32(s, v);
  return s;
}

// The protocol word that ends each legacy handshake accepted here. It comes after the version, the
// key length and the key.
const std::string kJson = U32(0x7e6970c7);

// A legacy refusal: "ERROR: " and the text, a line end and a NUL.
std::string Err(const char* text) { return "ERROR: " + std::string(text) + "\n" + '\0'; }

// A handshake whose admin has `password` and whose randomness is fixed.
Handshake Make(const std::string& password) {
  // The lookup below captures this by value, since the handshake calls it after Make has returned.
  // A user other than admin gets nullopt, which the refusal test expects to see as error 17.
  Credentials admin = MakeCredentials(password);
  return Handshake(
      [admin](std::string_view user) -> std::optional<Credentials> {
        if (user == "admin") return admin;
        return std::nullopt;
      },
      [](size_t n) { return std::string(n, '\x07'); });
}

// Feeds all of `input` and collects every reply until the handshake ends
// or wants more than there is.
struct Outcome {
  std::vector<std::string> replies;
  bool done = false;
  bool failed = false;
  bool wrong_credentials = false;  // the server slows the next try down
  // What Advance did not consume, which shows where the handshake stopped reading.
  std::string left;
};
Outcome Drive(Handshake& h, std::string input) {
  Outcome o;
  for (;;) {
    auto step = h.Advance(input);
    if (!step.reply.empty()) o.replies.push_back(step.reply);
    if (step.done || step.failed) {
      o.done = step.done;
      o.failed = step.failed;
      o.wrong_credentials = step.wrong_credentials;
      break;
    }
    if (step.need_more) break;
  }
  o.left = input;
  return o;
}

TEST(LegacyHandshake, AcceptsTheAdminKeyAndRefusesWith24Texts) {
  struct Case {
    const char* name;
    std::string input;
    std::string reply;
    bool ok;
  } cases[] = {
      {"V0_4, empty key", U32(0x400c2d20) + U32(0) + kJson, std::string("SUCCESS\0", 8), true},
      {"V0_3, empty key", U32(0x5f75e83e) + U32(0) + kJson, std::string("SUCCESS\0", 8), true},
      {"wrong key", U32(0x400c2d20) + U32(3) + "abc" + kJson, Err("Incorrect authorization key."),
       false},
      {"key too long", U32(0x400c2d20) + U32(2049),
       Err("Client provided an authorization key that is too long."), false},
      {"protocol buffers", U32(0x400c2d20) + U32(0) + U32(0x271ffc41),
       Err("The PROTOBUF client protocol is no longer supported"), false},
      {"an unknown protocol", U32(0x400c2d20) + U32(0) + U32(0xfffffffe),
       Err("Unrecognized protocol specified: '-2'"), false},
      {"V0_1", U32(0x3f61ba36), Err("The PROTOBUF client protocol is no longer supported"), false},
      {"V0_2", U32(0x723081e1), Err("The PROTOBUF client protocol is no longer supported"), false},
      {"an unknown magic", "GET ",
       Err("Received an unsupported protocol version. This port is for RethinkDB queries. Does "
           "your client driver version not match the server?"),
       false},
  };
  for (const auto& c : cases) {
    Handshake h = Make("");
    Outcome o = Drive(h, c.input);
    ASSERT_EQ(o.replies.size(), 1u) << c.name;
    EXPECT_EQ(o.replies[0], c.reply) << c.name;
    EXPECT_EQ(o.done, c.ok) << c.name;
    EXPECT_EQ(o.failed, !c.ok) << c.name;
    EXPECT_EQ(o.wrong_credentials, std::string(c.name) == "wrong key") << c.name;
  }
  Handshake keyed = Make("s3cret");
  Outcome o = Drive(keyed, U32(0x400c2d20) + U32(6) + "s3cret" + kJson + "frames");
  EXPECT_TRUE(o.done);
  EXPECT_EQ(o.left, "frames");  // what follows belongs to the framing
  EXPECT_EQ(keyed.max_parallel(), 1024);
  Handshake v03 = Make("");
  Drive(v03, U32(0x5f75e83e) + U32(0) + kJson);
  EXPECT_EQ(v03.max_parallel(), 1);
}

TEST(LegacyHandshake, WaitsForBytesThatArriveOneByOne) {
  Handshake h = Make("");
  std::string all = U32(0x400c2d20) + U32(0) + kJson;
  std::string input;
  std::vector<std::string> replies;
  for (char c : all) {
    input += c;
    // One byte can complete more than one step, so Advance is called until it wants more or ends.
    // Bytes of an unfinished field stay in `input` for the next round.
    for (;;) {
      auto step = h.Advance(input);
      if (!step.reply.empty()) replies.push_back(step.reply);
      if (step.need_more || step.done || step.failed) break;
    }
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], std::string("SUCCESS\0", 8));
}

// The client side of SCRAM-SHA-256, written from RFC 5802 independently of
// the server code (only the primitives are shared; they are checked against
// the RFC 7677 test vector below).
struct Client {
  std::string user = "admin", password, cnonce = "clientnonce123";
  // Used both in the message sent and in the text that is signed, which must match byte for byte.
  std::string first_bare() const { return "n=" + user + ",r=" + cnonce; }
  // The name and nonce are pasted in unescaped, so they must not hold quotes, backslashes or
  // commas.
  std::string first() const {
    return R"({"protocol_version":0,"authentication_method":"SCRAM-SHA-256","authentication":"n,,)" +
           first_bare() + R"("})";
  }
  // Builds the client's last message from the server's first one, and stores the signature the
  // server must answer with if it knows the same credentials.
  std::string final_for(const std::string& server_first, std::string* expected_signature) const {
    std::map<char, std::string> attrs;
    // Splits at commas: "r=abc,s=QQ==,i=4096" gives r, s and i. Cutting two characters off each
    // piece, not splitting at '=', keeps the base64 padding of the salt. For the last piece
    // `comma` is npos, and substr stops at the end of the string.
    for (size_t start = 0; start < server_first.size();) {
      size_t comma = server_first.find(',', start);
      std::string a = server_first.substr(start, comma - start);
      attrs[a[0]] = a.substr(2);
      start = comma == std::string::npos ? server_first.size() : comma + 1;
    }
    std::string salted = Pbkdf2Sha256(password, *Base64Decode(attrs['s']), std::stoi(attrs['i']));
    // "biws" is base64 for "n,,", the header that first() sends, so the two must change together.
    std::string without_proof = "c=biws,r=" + attrs['r'];
    std::string auth = first_bare() + "," + server_first + "," + without_proof;
    std::string client_key = HmacSha256(salted, "Client Key");
    std::string signature = HmacSha256(Sha256(client_key), auth);
    std::string proof(client_key.size(), '\0');
    // XOR hides the client key under the signature. A server that holds only the key's hash can
    // undo the XOR, hash the result and compare.
    for (size_t i = 0; i < proof.size(); ++i) proof[i] = client_key[i] ^ signature[i];
    *expected_signature = "v=" + Base64Encode(HmacSha256(HmacSha256(salted, "Server Key"), auth));
    return R"({"authentication":")" + without_proof + ",p=" + Base64Encode(proof) + R"("})";
  }
};

std::string Nul(std::string s) { return s + '\0'; }

// The closing NUL is cut off because the JSON parser would reject it as trailing data. The reply
// must not be empty.
boost::json::value Parse(const std::string& reply) {
  EXPECT_EQ(reply.back(), '\0');
  return boost::json::parse(reply.substr(0, reply.size() - 1));
}

TEST(ScramPrimitives, MatchTheRfc7677TestVector) {
  // RFC 7677, section 3: user "user", password "pencil".
  std::string salt = *Base64Decode("W22ZaJ0SNY7soEsUEjb6gQ==");
  std::string salted = Pbkdf2Sha256("pencil", salt, 4096);
  // The client's first message without its header, the server's first message and the client's
  // last without the proof, joined by commas as in final_for.
  std::string auth =
      "n=user,r=rOprNGfwEbeRWgbNEkqO,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s="
      "W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  std::string client_key = HmacSha256(salted, "Client Key");
  std::string signature = HmacSha256(Sha256(client_key), auth);
  std::string proof(client_key.size(), '\0');
  for (size_t i = 0; i < proof.size(); ++i) proof[i] = client_key[i] ^ signature[i];
  EXPECT_EQ(Base64Encode(proof), "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_EQ(Base64Encode(HmacSha256(HmacSha256(salted, "Server Key"), auth)),
            "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
}

TEST(ScramHandshake, CompletesWithTheRightPasswordEvenWhenMessagesArriveTogether) {
  Handshake h = Make("pw");
  Client client;
  client.password = "pw";
  // The JS driver sends the magic and the first message in one write.
  Outcome first = Drive(h, U32(0x34c2bdc3) + Nul(client.first()));
  // One reply answers the magic and the other the client's first message, though both arrived in a
  // single write.
  ASSERT_EQ(first.replies.size(), 2u);
  auto hello = Parse(first.replies[0]);
  EXPECT_EQ(hello.at("success"), true);
  EXPECT_EQ(hello.at("min_protocol_version"), 0);
  EXPECT_EQ(hello.at("max_protocol_version"), 0);
  auto server_first = Parse(first.replies[1]);
  std::string sf(server_first.at("authentication").as_string());
  // The server's nonce must begin with the client's; rfind from position 0 tests only for that
  // prefix.
  EXPECT_EQ(sf.rfind("r=" + client.cnonce, 0), 0u) << sf;
  EXPECT_NE(sf.find(",i=4096"), std::string::npos);
  std::string expected_signature;
  Outcome last = Drive(h, Nul(client.final_for(sf, &expected_signature)) + "rest");
  ASSERT_EQ(last.replies.size(), 1u);
  EXPECT_TRUE(last.done);
  auto final_reply = Parse(last.replies[0]);
  EXPECT_EQ(final_reply.at("success"), true);
  // The server proves in turn that it knows the credentials, as this value depends on the salted
  // password.
  EXPECT_EQ(std::string(final_reply.at("authentication").as_string()), expected_signature);
  EXPECT_EQ(last.left, "rest");
}

TEST(ScramHandshake, RefusesWithRethinkDbErrorCodes) {
  struct Case {
    const char* name;
    std::string first;            // the client-first JSON
    std::string password = "pw";  // what the client uses
    std::string user = "admin";
    bool tamper_nonce = false;
    int code;
    const char* error;
  } cases[] = {
      {"protocol_version not a number", R"({"protocol_version":"0"})", "pw", "admin", false, 1,
       "Expected a number for `protocol_version`."},
      {"protocol_version 1", R"({"protocol_version":1})", "pw", "admin", false, 2,
       "Unsupported `protocol_version`."},
      {"no method", R"({"protocol_version":0,"authentication":"n,,n=admin,r=x"})", "pw", "admin",
       false, 3, "Expected a string for `authentication_method`."},
      {"another method",
       R"({"protocol_version":0,"authentication_method":"PLAIN","authentication":"x"})", "pw",
       "admin", false, 4, "Unsupported `authentication_method`."},
      {"no authentication", R"({"protocol_version":0,"authentication_method":"SCRAM-SHA-256"})",
       "pw", "admin", false, 5, "Expected a string for `authentication`."},
      {"not JSON", "{nope", "pw", "admin", false, 8, "Invalid JSON object."},
      {"channel binding",
       R"({"protocol_version":0,"authentication_method":"SCRAM-SHA-256","authentication":"y,,n=admin,r=x"})",
       "pw", "admin", false, 15, "Channel binding is not supported"},
      {"an extension",
       R"({"protocol_version":0,"authentication_method":"SCRAM-SHA-256","authentication":"n,,m=ext,n=admin,r=x"})",
       "pw", "admin", false, 11, "Extensions not supported"},
      {"no nonce",
       R"({"protocol_version":0,"authentication_method":"SCRAM-SHA-256","authentication":"n,,n=admin"})",
       "pw", "admin", false, 10, "Invalid encoding"},
      {"a bad name escape",
       R"({"protocol_version":0,"authentication_method":"SCRAM-SHA-256","authentication":"n,,n=ad=mi,r=x"})",
       "pw", "admin", false, 18, "Invalid username encoding"},
      {"the wrong password", "", "wrong", "admin", false, 12, "Wrong password"},
      {"an unknown user", "", "pw", "nobody", false, 17, "Unknown user"},
      {"a changed nonce", "", "pw", "admin", true, 20, "Other error"},
  };
  for (const auto& c : cases) {
    Handshake h = Make("pw");
    Client client;
    client.password = c.password;
    client.user = c.user;
    std::string first = c.first.empty() ? client.first() : c.first;
    Outcome o = Drive(h, U32(0x34c2bdc3) + Nul(first));
    if (!o.failed) {
      ASSERT_EQ(o.replies.size(), 2u) << c.name;
      std::string sf(Parse(o.replies[1]).at("authentication").as_string());
      std::string ignored;
      if (c.tamper_nonce) sf.replace(sf.find("r=") + 2, 1, "Z");
      o = Drive(h, Nul(client.final_for(sf, &ignored)));
    }
    ASSERT_TRUE(o.failed) << c.name;
    auto err = Parse(o.replies.back());
    EXPECT_EQ(err.at("success"), false) << c.name;
    EXPECT_EQ(err.at("error_code"), c.code) << c.name;
    EXPECT_EQ(err.at("error"), c.error) << c.name;
    EXPECT_EQ(o.wrong_credentials, c.code == 12 || c.code == 17) << c.name;
  }
}

TEST(ScramHandshake, RefusesAMessageWithoutAnEndWithinTheLimit) {
  Handshake h = Make("");
  // There is no NUL among these 4096 bytes, so the handshake must fail here and not go on asking
  // for more.
  Outcome o = Drive(h, U32(0x34c2bdc3) + std::string(4096, 'x'));
  ASSERT_TRUE(o.failed);
  auto err = Parse(o.replies.back());
  EXPECT_EQ(err.at("error_code"), 7);
  EXPECT_EQ(err.at("error"), "Limited read buffer size.");
}

}  // namespace
}  // namespace plexora::docserver
