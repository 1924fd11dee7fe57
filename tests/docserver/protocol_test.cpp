// The document server over its socket: handshakes, frames, parallel
// queries, streams, malformed input. A bad frame or term gets an error
// reply (or, for an oversized frame, a closed connection), and the server
// goes on serving.
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "docserver/wire_client.h"
#include "fixtures/process.h"

namespace plexora::docserver {
namespace {

using plexora::testing::DocServerProcess;
using testing::WireClient;

// One server process serves the whole suite, while each Connect call opens a connection of its
// own. Tables a test creates stay for the tests after it, so each test needs its own table names,
// and none may create `missing`, whose absence one case relies on.
class ProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixture takes over ownership through a raw static pointer, so TearDownTestSuite has to
    // delete it.
    server_ = DocServerProcess::Start().release();
    ASSERT_NE(server_, nullptr) << "the document server did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  std::unique_ptr<WireClient> Connect(uint32_t version = 0x400c2d20) {
    auto c = std::make_unique<WireClient>(server_->port());
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(c->Handshake(version));
    return c;
  }
  static DocServerProcess* server_;
};
DocServerProcess* ProtocolTest::server_ = nullptr;

// A cheap query with a fixed answer, 1 + 1 = 2, sent to show that a connection still works.
constexpr const char* kPing = R"([1,[24,[1,1]]])";
constexpr const char* kPong = R"({"t":1,"r":[2]})";

// The text goes into the JSON as it is, without escaping, so it must not hold quotes or
// backslashes.
std::string ClientError(const std::string& text) {
  return R"({"t":16,"r":[")" + text + R"("],"b":[]})";
}

TEST_F(ProtocolTest, MalformedFramesAndTermsGetErrorsAndTheConnectionGoesOn) {
  auto c = Connect();
  // Each round opens two arrays and the second loop closes them, so this is well-formed JSON 6001
  // levels deep: only the depth can be the reason for refusing it.
  std::string too_deep = "[1,";
  for (int i = 0; i < 3000; ++i) too_deep += "[2,[";
  for (int i = 0; i < 3000; ++i) too_deep += "]]";
  too_deep += "]";
  const std::string prefix = "Server could not parse query: ";
  struct Case {
    const char* name;
    std::string payload;
    std::string response;
  } cases[] = {
      {"not JSON", "not json", ClientError("Client is buggy (failed to deserialize query).")},
      {"empty", "", ClientError("Client is buggy (failed to deserialize query).")},
      {"invalid UTF-8", "[1,\"\xff\xfe\"]",
       ClientError("Client is buggy (failed to deserialize query).")},
      {"nested past any sense", too_deep,
       ClientError("Client is buggy (failed to deserialize query).")},
      {"a number beyond a double", "[1,[2,[1e400]]]",
       ClientError("Client is buggy (failed to deserialize query).")},
      {"an object", R"({"a":1})",
       ClientError(prefix + "Expected a query to be an array, but found OBJECT.")},
      {"no elements", "[]",
       ClientError(prefix + "Expected 1 to 3 elements in the top-level query, but found 0.")},
      {"four elements", "[1,2,3,4]",
       ClientError(prefix + "Expected 1 to 3 elements in the top-level query, but found 4.")},
      {"an unknown query type", "[9]", ClientError(prefix + "Unrecognized QueryType: 9.")},
      {"optargs as an array", R"([1,[24,[1,2]],[]])",
       ClientError(prefix + "Expected global optargs as an object, but found ARRAY.")},
      {"CONTINUE without a stream", "[2]", ClientError("Token 7 not in stream cache.")},
      {"the wrong arity", R"([1,[16,[1]]])",
       R"({"t":17,"r":["Expected 2 arguments but found 1."],"b":[]})"},
      {"an unknown term", R"([1,[9999]])",
       R"({"t":17,"r":["Unrecognized TermType: 9999."],"b":[]})"},
      {"a term that is not a term", R"([1,["x",[]]])",
       R"({"t":17,"r":["Expected a term to start with a NUMBER (its type), but found STRING."],"b":[]})"},
      {"a runtime error", R"([1,[15,["missing"]]])",
       R"({"t":18,"e":4100000,"r":["Table `test.missing` does not exist."],"b":[]})"},
  };
  for (const auto& cs : cases) {
    // The token has to be 7, because the CONTINUE case expects that number in its message. Reusing
    // it for every case also shows that a refused query does not leave its token taken.
    EXPECT_EQ(c->Query(7, cs.payload), cs.response) << cs.name;
    // The ping goes over the same connection under another token, so a reply left over from the
    // bad query would show up here as a mismatch.
    EXPECT_EQ(c->Query(8, kPing), kPong) << "after " << cs.name;
  }
  // Deep but sane nesting evaluates.
  std::string deep = "[1,";
  // 200 rounds give 401 nested arrays with the outer one. Only the first 11 characters of the
  // answer are compared, enough to see that it succeeded.
  for (int i = 0; i < 200; ++i) deep += "[2,[";
  deep += "1";
  for (int i = 0; i < 200; ++i) deep += "]]";
  deep += "]";
  EXPECT_EQ(c->Query(9, deep).substr(0, 11), R"({"t":1,"r":)");
}

TEST_F(ProtocolTest, AnOversizedFrameIsRefusedAndItsConnectionClosed) {
  auto c = Connect();
  std::string header;
  // The token as eight bytes, lowest first: a 3 and seven zeros make token 3.
  for (int i = 0; i < 8; ++i) header += static_cast<char>(i == 0 ? 3 : 0);
  // One byte more than the maximum of 134217727 that the error message names.
  reql::PutU32(header, 134217728);
  // Only three bytes of the announced body follow, so the server must refuse on the length alone;
  // if it waited for the rest, no reply would come.
  ASSERT_TRUE(c->Send(header + "[1,"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, 3);
  EXPECT_EQ(r->json, ClientError("Query size (134217728) greater than maximum (134217727)."));
  EXPECT_TRUE(c->Closed());
  // Other connections are untouched.
  EXPECT_EQ(Connect()->Query(1, kPing), kPong);
}

TEST_F(ProtocolTest, HandshakeRefusalsAreWrittenAndTheConnectionClosed) {
  // No Handshake call here: the HTTP request itself arrives where the protocol version is
  // expected.
  WireClient http(server_->port());
  ASSERT_TRUE(http.Send("GET / HTTP/1.1\r\n\r\n"));
  auto reply = http.ReadUntilNul();
  ASSERT_TRUE(reply);
  // The reply is read up to and including its NUL, which is appended as a separate character
  // because a string built from a literal would stop before it.
  EXPECT_EQ(*reply, std::string("ERROR: Received an unsupported protocol version. This port is for "
                                "RethinkDB queries. Does your client driver version not match the "
                                "server?\n") +
                        '\0');
  EXPECT_TRUE(http.Closed());
  WireClient wrong(server_->port());
  EXPECT_FALSE(wrong.Handshake(0x400c2d20, "not-the-password"));
  EXPECT_TRUE(wrong.Closed());
}

TEST_F(ProtocolTest, ParallelQueriesAreAnsweredByTheirTokens) {
  auto c = Connect();
  constexpr int kQueries = 200;
  std::string burst;
  for (int t = 1; t <= kQueries; ++t) {
    // Each query's answer is its own token, so a mix-up shows.
    burst += reql::EncodeFrame(t, "[1,[24,[" + std::to_string(t) + ",0]]]");
  }
  // The whole burst goes out before any reply is read, so many queries can be pending at once.
  ASSERT_TRUE(c->Send(burst));
  std::set<int64_t> seen;
  for (int i = 0; i < kQueries; ++i) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << "response " << i;
    // Replies may come in any order: each is checked against the token it carries, so token 17
    // must answer 17.
    EXPECT_EQ(r->json, R"({"t":1,"r":[)" + std::to_string(r->token) + "]}");
    // Inserting a token a second time returns false, which exposes a duplicate reply.
    EXPECT_TRUE(seen.insert(r->token).second) << "token " << r->token << " answered twice";
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kQueries));
}

TEST_F(ProtocolTest, V03AnswersOneQueryAtATimeInOrder) {
  // The same kind of burst as in the parallel test, but with this handshake version the replies
  // must come back in the order sent, tokens 1 to 20.
  auto c = Connect(0x5f75e83e);
  std::string burst;
  for (int t = 1; t <= 20; ++t)
    burst += reql::EncodeFrame(t, "[1,[24,[" + std::to_string(t) + ",0]]]");
  ASSERT_TRUE(c->Send(burst));
  for (int t = 1; t <= 20; ++t) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->token, t);
  }
}

TEST_F(ProtocolTest, StreamsGoOnWithContinueAndEndWithStop) {
  auto c = Connect();
  ASSERT_EQ(c->Query(1, R"([1,[60,["stream"]]])").substr(0, 6), R"({"t":1)");
  // Maps the range 0 to 29 to documents that hold nothing but an id, and inserts them in one
  // query.
  ASSERT_EQ(
      c->Query(2, R"([1,[56,[[15,["stream"]],[38,[[173,[30]],[69,[[2,[1]],{"id":[10,[1]]}]]]]]]])"),
      R"({"t":1,"r":[{"deleted":0,"errors":0,"inserted":30,"replaced":0,"skipped":0,"unchanged":0}]})");
  // With at most 12 rows a batch, 30 rows need three: two marked 3 for more to come, and a last
  // one marked 2.
  const std::string start = R"([1,[15,["stream"]],{"max_batch_rows":12}])";
  auto first = c->Query(5, start);
  EXPECT_EQ(first.substr(0, 11), R"({"t":3,"r":)");
  // Starting again on a token whose stream is still open is refused, and the CONTINUE that follows
  // shows the open stream was not disturbed.
  EXPECT_EQ(c->Query(5, start), ClientError("ERROR: duplicate token 5"));
  auto second = c->Query(5, "[2]");
  EXPECT_EQ(second.substr(0, 11), R"({"t":3,"r":)");
  auto third = c->Query(5, "[2]");
  EXPECT_EQ(third.substr(0, 11), R"({"t":2,"r":)");
  EXPECT_TRUE(third.ends_with(R"(],"n":[]})")) << third;
  // The last batch frees the token, so a further CONTINUE finds nothing.
  EXPECT_EQ(c->Query(5, "[2]"), ClientError("Token 5 not in stream cache."));
  // Every row came exactly once.
  std::string all = first + second + third;
  for (int id = 0; id < 30; ++id) {
    // The closing brace belongs to the needle: without it, id 1 would also match 10 to 19.
    std::string needle = R"({"id":)" + std::to_string(id) + "}";
    size_t at = all.find(needle);
    EXPECT_NE(at, std::string::npos) << id;
    // If the row is missing, at + 1 wraps round to 0 and this search finds nothing either, so only
    // the check above fails.
    EXPECT_EQ(all.find(needle, at + 1), std::string::npos) << id;
  }
  // STOP ends a stream early.
  EXPECT_EQ(c->Query(6, start).substr(0, 6), R"({"t":3)");
  // The reply to STOP is an empty final batch, and the token is free afterwards.
  EXPECT_EQ(c->Query(6, "[3]"), R"({"t":2,"r":[],"n":[]})");
  EXPECT_EQ(c->Query(6, "[2]"), ClientError("Token 6 not in stream cache."));
}

TEST_F(ProtocolTest, NoreplyQueriesAreSilentAndNoreplyWaitWaitsForThem) {
  auto c = Connect();
  ASSERT_EQ(c->Query(1, R"([1,[60,["quiet"]]])").substr(0, 6), R"({"t":1)");
  std::string burst;
  for (int i = 0; i < 40; ++i) {
    burst += reql::EncodeFrame(100 + i, R"([1,[56,[[15,["quiet"]],{"n":)" + std::to_string(i) +
                                            R"(}]],{"noreply":true}])");
  }
  // Sent last in the same burst, behind the 40 inserts with tokens 100 to 139. An answer to one of
  // those would be read before or instead of this one's.
  burst += reql::EncodeFrame(500, "[4]");
  ASSERT_TRUE(c->Send(burst));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, 500);  // nothing came back for the noreply queries
  EXPECT_EQ(r->json, R"({"t":4,"r":[]})");
  // Asked only once the wait has been answered, so a count below 40 would mean it did not wait for
  // every insert.
  EXPECT_EQ(c->Query(2, R"([1,[43,[[15,["quiet"]]]]])"), R"({"t":1,"r":[40]})");
}

TEST_F(ProtocolTest, ServerInfoNamesTheServer) {
  auto c = Connect();
  auto info = c->Query(3, "[5]");
  EXPECT_TRUE(info.starts_with(R"({"t":5,"r":[{"id":")")) << info;
  EXPECT_NE(info.find(R"("proxy":false)"), std::string::npos);
  // The text is compared whole, over a new connection and with another token, so neither may
  // influence it.
  EXPECT_EQ(Connect()->Query(4, "[5]"), info);  // the same server each time
}

TEST(DocServerProcessTest, EndsCleanlyOnSigtermAndResumesAsItWas) {
  // A server of its own rather than the shared one, since this test stops and restarts it.
  auto server = DocServerProcess::Start({}, {"--initial-password", "pw"});
  ASSERT_NE(server, nullptr);
  {
    // The inner block destroys this client before the server is told to stop.
    WireClient c(server->port());
    ASSERT_TRUE(c.Handshake(0x400c2d20, "pw"));
    ASSERT_EQ(c.Query(1, R"([1,[60,["kept"]]])").substr(0, 6), R"({"t":1)");
    // The stored value is an array term, [2,[1,2]], which reads back after the restart as the
    // plain array [1,2].
    ASSERT_EQ(c.Query(2, R"([1,[56,[[15,["kept"]],{"id":"a","v":[2,[1,2]]}]]])").substr(0, 6),
              R"({"t":1)");
  }
  EXPECT_EQ(server->process().Stop(SIGTERM), 0);
  EXPECT_NE(server->process().Output().find("shutting down"), std::string::npos);
  ASSERT_TRUE(server->Restart());
  WireClient c(server->port());
  ASSERT_TRUE(c.Handshake(0x400c2d20, "pw"));  // the password stays what it was
  EXPECT_EQ(c.Query(1, R"([1,[16,[[15,["kept"]],"a"]]])"), R"({"t":1,"r":[{"id":"a","v":[1,2]}]})");
  WireClient unauthorised(server->port());
  // The empty password must fail, or the restart would have dropped the one set at first start.
  EXPECT_FALSE(unauthorised.Handshake(0x400c2d20, ""));
}

TEST(DocServerProcessTest, RefusesADirectoryAnotherServerUses) {
  auto first = DocServerProcess::Start();
  ASSERT_NE(first, nullptr);
  // The first server is still running on this directory, so the second start must yield null.
  auto second = DocServerProcess::Start(first->directory());
  EXPECT_EQ(second, nullptr);
  // The failed attempt must not have harmed the first server, which still accepts a handshake.
  EXPECT_EQ(WireClient(first->port()).Handshake(), true);
}

}  // namespace
}  // namespace plexora::docserver
