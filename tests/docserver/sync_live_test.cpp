// Every acknowledged write is on disk when its acknowledgement leaves: the
// document server runs with sync_counter.cpp preloaded, which logs each fsync
// and fdatasync it makes, and the test marks in the same log when it sends a
// write and when the acknowledgement has come. Between the two there must be
// a sync of the write-ahead log. A server that leaves the syncing to the
// operating system passes every other test, a kill -9 included, since the
// page cache outlives the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "docserver/wire_client.h"
#include "fixtures/process.h"

namespace plexora::docserver {
namespace {

using plexora::testing::DocServerProcess;
using testing::WireClient;

// LD_PRELOAD for the server. A sanitized build's runtime, when it is a
// library of its own, must come first among the preloaded ones.
std::string Preload() {
  std::string preload = PLEXORA_SYNC_COUNTER;
#if defined(__SANITIZE_ADDRESS__)
  Dl_info info{};
  void* init = dlsym(RTLD_DEFAULT, "__asan_init");
  if (init && dladdr(init, &info) && info.dli_fname &&
      std::string_view(info.dli_fname).find("libasan") != std::string_view::npos) {
    preload = std::string(info.dli_fname) + ":" + preload;
  }
#endif
  return preload;
}

// The log the server's syncs go to, with the test's own marks among them.
class SyncLog {
 public:
  explicit SyncLog(std::string path)
      : path_(std::move(path)),
        fd_(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}
  ~SyncLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;
  bool ok() const { return fd_ >= 0; }

  void Mark(const std::string& what) {
    std::string line = "mark " + what + "\n";
    ASSERT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The syncs of a write-ahead log between the marks `from` and `to`; -1
  // when a mark is missing.
  int LogSyncsBetween(const std::string& from, const std::string& to) const {
    std::ifstream in(path_);
    std::string line;
    int syncs = -1;
    while (std::getline(in, line)) {
      if (line == "mark " + from) {
        syncs = 0;
      } else if (line == "mark " + to) {
        return syncs;
      } else if (syncs >= 0 && line.ends_with("-wal") &&
                 (line.starts_with("fsync ") || line.starts_with("fdatasync "))) {
        ++syncs;
      }
    }
    return -1;
  }

 private:
  std::string path_;
  int fd_;
};

// The write's own count ("inserted", ...) in a success response, or -1.
int64_t Count(const std::string& response, const char* field) {
  boost::system::error_code ec;
  auto v = boost::json::parse(response, ec);
  if (ec || !v.is_object() || v.as_object().if_contains("t") == nullptr || v.at("t") != 1 ||
      !v.at("r").is_array() || v.at("r").as_array().empty()) {
    return -1;
  }
  const auto* n = v.at("r").at(0).as_object().if_contains(field);
  return n && n->is_int64() ? n->as_int64() : -1;
}

TEST(SyncLiveTest, EveryAcknowledgedWriteWaitsForASyncOfTheLog) {
  std::string dir = plexora::testing::MakeTempDir("plexora-sync");
  std::string log_path = dir + "/syncs.log";
  std::filesystem::create_directory(dir + "/db");
  auto server = DocServerProcess::Start(
      dir + "/db", {}, {{"LD_PRELOAD", Preload()}, {"PLEXORA_SYNC_LOG", log_path}});
  ASSERT_NE(server, nullptr) << "the document server did not start";
  SyncLog log(log_path);
  ASSERT_TRUE(log.ok());
  WireClient c(server->port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Handshake());
  ASSERT_EQ(Count(c.Query(1, R"([1,[60,[[14,["test"]],"t"]]])"), "tables_created"), 1);

  const std::string table = R"([15,[[14,["test"]],"t"]])";
  const auto doc = [&](const std::string& id) { return R"({"id":")" + id + R"("})"; };
  struct Write {
    std::string label;
    std::string query;
    const char* field;
    int64_t count;
  };
  std::vector<Write> writes;
  int64_t token = 2;
  // A few rounds, so that a sync that happens to fall into a write's time
  // (a checkpoint's) does not pass for the write's own.
  for (int round = 0; round < 3; ++round) {
    std::string r = std::to_string(round);
    std::string batch;
    for (int i = 0; i < 100; ++i) batch += (i ? "," : "") + doc("b" + r + "-" + std::to_string(i));
    std::vector<Write> cases = {
        {"an insert, durability hard",
         "[1,[56,[" + table + "," + doc("h" + r) + R"(],{"durability":"hard"}]])", "inserted", 1},
        {"an insert, the table's durability", "[1,[56,[" + table + "," + doc("d" + r) + "]]]",
         "inserted", 1},
        {"an update", "[1,[53,[[16,[" + table + R"(,"h)" + r + R"("]],{"n":)" + r + "}]]]",
         "replaced", 1},
        {"100 documents in one insert", "[1,[56,[" + table + ",[2,[" + batch + "]]]]]", "inserted",
         100},
        {"a delete", "[1,[54,[[16,[" + table + R"(,"d)" + r + R"("]]]]])", "deleted", 1},
    };
    for (auto& w : cases) {
      w.label += " (round " + r + ")";
      log.Mark("sent " + w.label);
      std::string response = c.Query(token++, w.query);
      log.Mark("acked " + w.label);
      ASSERT_EQ(Count(response, w.field), w.count) << w.label << ": " << response;
      writes.push_back(std::move(w));
    }
  }
  // Writes from many clients at once share commits: each commit group, not
  // each write, needs its sync.
  {
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<WireClient>(server->port()));
      ASSERT_TRUE(clients.back()->connected() && clients.back()->Handshake());
    }
    std::string label = "inserts from 8 clients at once";
    log.Mark("sent " + label);
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(clients[i]->SendQuery(
          1, "[1,[56,[" + table + "," + doc("c" + std::to_string(i)) + "]]]"));
    }
    for (auto& client : clients) {
      auto response = client->ReadResponse();
      ASSERT_TRUE(response.has_value()) << label;
      ASSERT_EQ(Count(response->json, "inserted"), 1) << label << ": " << response->json;
    }
    log.Mark("acked " + label);
    writes.push_back(Write{label, "", "", 0});
  }

  for (const auto& w : writes) {
    int syncs = log.LogSyncsBetween("sent " + w.label, "acked " + w.label);
    EXPECT_GE(syncs, 1) << w.label << " was acknowledged before the write-ahead log was synced";
  }
  server.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace plexora::docserver
