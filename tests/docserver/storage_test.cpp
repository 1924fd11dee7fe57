// The storage's connections as SQLite sees them. A commit that returns
// before its pages are on disk survives a killed process (the page cache
// keeps them) but not a power cut, so no test that kills the server can
// tell it from a durable one: the settings are read back instead.
#include "docserver/storage/storage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/process.h"

namespace plexora::docserver {
namespace {

TEST(StorageTest, CommitsAndCheckpointsWaitForTheDisk) {
  std::string dir = plexora::testing::MakeTempDir("plexora-storage");
  std::string path = dir + "/db.sqlite3";
  auto writer = Storage::Open(path, Storage::Mode::kWriter);
  ASSERT_TRUE(writer.ok()) << writer.error().message();
  auto checkpointer = Storage::Open(path, Storage::Mode::kCheckpointer);
  ASSERT_TRUE(checkpointer.ok()) << checkpointer.error().message();
  struct Case {
    const char* name;
    Storage& storage;
    int least_synchronous;
  } cases[] = {
      // Full: every commit syncs the WAL before it returns (normal syncs only
      // at checkpoints, off never).
      {"writer", **writer, 2},
      // At least normal: a checkpoint syncs the WAL before copying from it
      // and the database file before the WAL is written over.
      {"checkpointer", **checkpointer, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // WAL, so that readers never wait for the writer's commits.
    EXPECT_EQ(c.storage.JournalMode(), "wal");
    EXPECT_GE(c.storage.Synchronous(), c.least_synchronous);
  }
  writer->reset();
  checkpointer->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace plexora::docserver
