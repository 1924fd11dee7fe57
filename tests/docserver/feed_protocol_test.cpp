// Changefeeds over the socket, frame by frame: a feed's first answer comes
// at once, a CONTINUE waits on the server until there is a change, a STOP
// answers the waiting CONTINUE and itself, and a feed ends with its
// connection.
#include <gtest/gtest.h>

#include "docserver/wire_client.h"
#include "fixtures/process.h"

namespace plexora::docserver {
namespace {

using plexora::testing::DocServerProcess;
using testing::WireClient;

std::unique_ptr<WireClient> Connect(int port) {
  auto c = std::make_unique<WireClient>(port);
  EXPECT_TRUE(c->connected());
  EXPECT_TRUE(c->Handshake());
  return c;
}

constexpr const char* kEnded = R"({"t":2,"r":[],"n":[]})";

TEST(FeedProtocolTest, ContinueWaitsForAChangeAndStopAnswersItAndItself) {
  auto server = DocServerProcess::Start();
  ASSERT_NE(server, nullptr);
  auto feeds = Connect(server->port());
  auto writes = Connect(server->port());
  ASSERT_EQ(writes->Query(1, R"([1,[60,["f"]]])").substr(0, 6), R"({"t":1)");

  EXPECT_EQ(feeds->Query(7, R"([1,[152,[[15,["f"]]]]])"), R"({"t":3,"r":[],"n":[1]})");
  EXPECT_EQ(feeds->Query(7, R"([1,[152,[[15,["f"]]]]])"),
            R"({"t":16,"r":["ERROR: duplicate token 7"],"b":[]})");
  ASSERT_TRUE(feeds->SendQuery(7, "[2]"));
  // Other queries on the connection are answered meanwhile.
  EXPECT_EQ(feeds->Query(8, R"([1,[24,[1,1]]])"), R"({"t":1,"r":[2]})");
  ASSERT_EQ(writes->Query(2, R"([1,[56,[[15,["f"]],{"id":1}]]])").substr(0, 6), R"({"t":1)");
  auto change = feeds->ReadResponse();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->token, 7);
  EXPECT_EQ(change->json, R"({"t":3,"r":[{"new_val":{"id":1},"old_val":null}],"n":[1]})");

  // Changes made before a CONTINUE come in one batch, in commit order.
  ASSERT_EQ(writes->Query(3, R"([1,[53,[[16,[[15,["f"]],1]],{"a":1}]]])").substr(0, 6),
            R"({"t":1)");
  ASSERT_EQ(writes->Query(4, R"([1,[54,[[16,[[15,["f"]],1]]]]])").substr(0, 6), R"({"t":1)");
  EXPECT_EQ(feeds->Query(7, "[2]"), R"({"t":3,"r":[{"new_val":{"a":1,"id":1},"old_val":{"id":1}},)"
                                    R"({"new_val":null,"old_val":{"a":1,"id":1}}],"n":[1]})");

  ASSERT_TRUE(feeds->SendQuery(7, "[2]"));
  ASSERT_TRUE(feeds->SendQuery(7, "[3]"));
  for (int i = 0; i < 2; ++i) {
    auto ended = feeds->ReadResponse();
    ASSERT_TRUE(ended) << i;
    EXPECT_EQ(ended->token, 7);
    EXPECT_EQ(ended->json, kEnded);
  }
  EXPECT_EQ(feeds->Query(7, "[2]"), R"({"t":16,"r":["Token 7 not in stream cache."],"b":[]})");
}

TEST(FeedProtocolTest, AFeedEndsWithItsConnectionAndWritesGoOn) {
  auto server = DocServerProcess::Start();
  ASSERT_NE(server, nullptr);
  auto writes = Connect(server->port());
  ASSERT_EQ(writes->Query(1, R"([1,[60,["g"]]])").substr(0, 6), R"({"t":1)");
  {
    auto gone = Connect(server->port());
    ASSERT_EQ(gone->Query(1, R"([1,[152,[[15,["g"]]]]])"), R"({"t":3,"r":[],"n":[1]})");
    ASSERT_TRUE(gone->SendQuery(1, "[2]"));
    // A feed that never asks for more: its queue overflows, the writer
    // does not wait for it.
    ASSERT_EQ(gone->Query(2, R"([1,[152,[[15,["g"]]],{"changefeed_queue_size":1}]])"),
              R"({"t":3,"r":[],"n":[1]})");
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(writes->Query(2 + i, R"([1,[56,[[15,["g"]],{}]]])").substr(0, 6), R"({"t":1)") << i;
  }
  auto feed = Connect(server->port());
  EXPECT_EQ(feed->Query(1, R"([1,[43,[[15,["g"]]]]])"), R"({"t":1,"r":[50]})");
  EXPECT_EQ(feed->Query(2, R"([1,[152,[[16,[[15,["g"]],"k"]]]]])"), R"({"t":3,"r":[],"n":[2]})");
  ASSERT_EQ(writes->Query(100, R"([1,[56,[[15,["g"]],{"id":"k"}]]])").substr(0, 6), R"({"t":1)");
  EXPECT_EQ(feed->Query(2, "[2]"),
            R"({"t":3,"r":[{"new_val":{"id":"k"},"old_val":null}],"n":[2]})");
}

}  // namespace
}  // namespace plexora::docserver
