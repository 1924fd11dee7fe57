// The small-file cache of the static mounts: a kept file is never stale,
// never reached through a path that now leads outside the mount, answers
// exactly as the file on disk would, and holds a bounded number of bytes.
#include "http/file_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures/process.h"
#include "http/engine_test_support.h"
#include "http/router.h"
#include "http/static_files.h"

namespace plexora::http {
namespace {

namespace fs = std::filesystem;
using http::verb;
using testing::HeaderOf;

void Write(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

class KeptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = plexora::testing::MakeTempDir("plexora-kept");
    www_ = top_ / "www";
    fs::create_directories(www_ / "d");
    Write(top_ / "secret.txt", "TOP SECRET");
    MountStatic(engine_, "/public", www_);
  }
  void TearDown() override { fs::remove_all(top_); }

  std::unique_ptr<Context> Get(const std::string& target, const testing::Headers& h = {},
                               verb method = verb::get) {
    return testing::ServeOnce(engine_, method, target, h);
  }
  // Asks twice, so that the second answer comes from the cache when the
  // file is kept at all.
  std::unique_ptr<Context> GetTwice(const std::string& target) {
    Get(target);
    return Get(target);
  }
  // Anything that changes under the mount empties the cache.
  void Unsettle() {
    Write(www_ / "unsettle", "x");
    fs::remove(www_ / "unsettle");
  }

  FileCache& cache_ = FileCache::Local();
  fs::path top_, www_;
  Engine engine_;
};

TEST_F(KeptFiles, EveryKindOfChangeOnDiskIsServedAtOnce) {
  struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    unsigned status;
    const char* body;
  } cases[] = {
      // Same size and, within the clock's tick, the same time: only the
      // bytes differ.
      {"written in place", [](const fs::path& f) { Write(f, "two"); }, 200, "two"},
      {"grown", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "+more"; }, 200,
       "one+more"},
      {"replaced by a rename",
       [](const fs::path& f) {
         Write(f.string() + ".new", "new bytes");
         fs::rename(f.string() + ".new", f);
       },
       200, "new bytes"},
      {"removed", [](const fs::path& f) { fs::remove(f); }, 404, "404 page not found"},
      {"written through a hard link outside the mount",
       [this](const fs::path& f) {
         const fs::path outside = top_ / "outside-link";
         fs::remove(outside);
         fs::create_hard_link(f, outside);
         std::ofstream(outside, std::ios::binary | std::ios::in) << "ONE";
       },
       200, "ONE"},
      {"its directory replaced",
       [this](const fs::path&) {
         fs::rename(www_ / "d", top_ / "old-d");
         fs::create_directory(www_ / "d");
         Write(www_ / "d" / "file.txt", "other directory");
       },
       200, "other directory"},
  };
  for (const auto& c : cases) {
    fs::remove_all(www_ / "d");
    fs::remove_all(top_ / "old-d");
    fs::create_directory(www_ / "d");
    const fs::path file = www_ / "d" / "file.txt";
    Write(file, "one");
    auto before = GetTwice("/public/d/file.txt");
    ASSERT_EQ(before->response().body(), "one") << c.name;
    ASSERT_EQ(cache_.files(), 1u) << c.name << ": the file was not kept";
    c.change(file);
    auto after = Get("/public/d/file.txt");
    EXPECT_EQ(after->status(), c.status) << c.name;
    EXPECT_EQ(after->response().body(), c.body) << c.name;
    if (c.status == 200) {
      EXPECT_NE(HeaderOf(*after, "ETag"), HeaderOf(*before, "ETag")) << c.name;
      EXPECT_EQ(Get("/public/d/file.txt", {{"If-None-Match", HeaderOf(*before, "ETag")}})->status(),
                200u)
          << c.name;
    }
  }
}

TEST_F(KeptFiles, NoPathThatLeadsOutsideIsServedFromTheCache) {
  // A kept file whose directory is moved out of the mount, with a symlink
  // put in its place: the same file, unchanged, now outside.
  Write(www_ / "d" / "file.txt", "inside");
  ASSERT_EQ(GetTwice("/public/d/file.txt")->response().body(), "inside");
  ASSERT_EQ(cache_.files(), 1u);
  fs::rename(www_ / "d", top_ / "moved-out");
  fs::create_directory_symlink(top_ / "moved-out", www_ / "d");
  EXPECT_EQ(Get("/public/d/file.txt")->status(), 404u);

  // A kept file replaced by a symlink to a secret outside.
  Write(www_ / "f.txt", "public");
  ASSERT_EQ(GetTwice("/public/f.txt")->response().body(), "public");
  fs::create_symlink(top_ / "secret.txt", www_ / "f.txt.new");
  fs::rename(www_ / "f.txt.new", www_ / "f.txt");
  auto swapped = Get("/public/f.txt");
  EXPECT_EQ(swapped->status(), 404u);
  EXPECT_EQ(swapped->response().body().find("TOP SECRET"), std::string::npos);

  // A symlink that stays inside is served, but never kept: its target could
  // change without a word to the directories on the path asked for.
  Write(www_ / "target.txt", "target");
  fs::create_symlink("target.txt", www_ / "alias.txt");
  Unsettle();
  EXPECT_EQ(GetTwice("/public/alias.txt")->response().body(), "target");
  EXPECT_EQ(cache_.files(), 0u);
}

TEST_F(KeptFiles, KeptRepliesAreTheRepliesFromDisk) {
  std::string page;
  for (int i = 0; i < 50; ++i) page += "<p>Hello, kept world " + std::to_string(i) + ".</p>\n";
  Write(www_ / "d" / "page.html", page);
  Write(www_ / "sniffed", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // The compressed copies are made in the background; both replies of the
  // case that asks for one should find it.
  for (int i = 0; i < 2000; ++i) {
    if (HeaderOf(*Get("/public/d/page.html", {{"Accept-Encoding", "br"}}), "Content-Encoding") ==
        "br") {
      break;
    }
    ::usleep(10000);
  }
  const std::string etag = HeaderOf(*Get("/public/d/page.html"), "ETag");
  const std::string date = HeaderOf(*Get("/public/d/page.html"), "Last-Modified");
  struct {
    const char* target;
    testing::Headers headers;
    verb method;
  } cases[] = {
      {"/public/d/page.html", {}, verb::get},
      {"/public/d/page.html", {}, verb::head},
      {"/public/d/page.html", {{"If-None-Match", etag}}, verb::get},
      {"/public/d/page.html", {{"If-None-Match", "\"other\""}}, verb::get},
      {"/public/d/page.html", {{"If-Modified-Since", date}}, verb::get},
      {"/public/d/page.html",
       {{"If-Unmodified-Since", "Tue, 20 Jan 2015 10:00:00 GMT"}},
       verb::get},
      {"/public/d/page.html", {{"Range", "bytes=3-7"}}, verb::get},
      {"/public/d/page.html", {{"Range", "bytes=5000-"}}, verb::get},
      {"/public/d/page.html", {{"Range", "bytes=3-7"}, {"If-Range", "\"old\""}}, verb::get},
      {"/public/d/page.html", {{"Accept-Encoding", "br, gzip"}}, verb::get},
      {"/public/sniffed", {}, verb::get},
  };
  for (const auto& c : cases) {
    Unsettle();
    auto from_disk = Get(c.target, c.headers, c.method);
    ASSERT_EQ(cache_.files(), 1u) << c.target;
    auto kept = Get(c.target, c.headers, c.method);
    EXPECT_EQ(kept->status(), from_disk->status()) << c.target;
    EXPECT_EQ(kept->response().body(), from_disk->response().body()) << c.target;
    std::vector<std::string> disk_headers, kept_headers;
    for (const auto& f : from_disk->response()) {
      disk_headers.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    }
    for (const auto& f : kept->response()) {
      kept_headers.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    }
    EXPECT_EQ(kept_headers, disk_headers) << c.target;
  }
}

TEST_F(KeptFiles, HoldsBoundedBytesAndOnlySmallFiles) {
  const std::string big(kCachedFileLimit + 1, 'b');
  Write(www_ / "big.txt", big);
  EXPECT_EQ(GetTwice("/public/big.txt")->response().body(), big);
  EXPECT_EQ(cache_.files(), 0u);

  const std::string small(kCachedFileLimit - 100, 's');
  const size_t count = 2 * kFileCacheBytes / small.size();
  for (size_t i = 0; i < count; ++i) Write(www_ / ("f" + std::to_string(i)), small);
  Unsettle();
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < count; ++i) {
      auto r = Get("/public/f" + std::to_string(i));
      ASSERT_EQ(r->response().body(), small) << i;
      EXPECT_LE(cache_.bytes(), kFileCacheBytes);
    }
  }
  EXPECT_GT(cache_.files(), count / 4);
  EXPECT_LT(cache_.files(), count);
}

}  // namespace
}  // namespace plexora::http
