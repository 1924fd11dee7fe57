// Compressed replies: the static mounts' gzip and brotli copies, chosen by
// Accept-Encoding, never stale; JSON gzipped above a size.
#include "http/compression.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/process.h"
#include "http/engine_test_support.h"
#include "http/router.h"
#include "http/static_files.h"

namespace plexora::http {
namespace {

namespace fs = std::filesystem;
using boost::beast::http::verb;
using testing::HeaderOf;

std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 16 + 15);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "not gzip";
}

std::string Unbrotli(const std::string& in) {
  std::string out(1 << 20, '\0');
  size_t size = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return "not brotli";
  }
  out.resize(size);
  return out;
}

void Write(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

TEST(AcceptsCoding, ReadsNamesWeightsAndTheWildcard) {
  struct {
    const char* accept;
    const char* coding;
    bool takes;
  } cases[] = {
      {"gzip, deflate, br", "br", true},
      {"gzip, deflate, br", "gzip", true},
      {"GZIP", "gzip", true},
      {"br;q=0", "br", false},
      {"br;q=0.0, gzip", "br", false},
      {"br; q=0.5", "br", true},
      {"*", "br", true},
      {"*;q=0, gzip", "br", false},
      {"*, br;q=0", "br", false},
      {"identity", "gzip", false},
      {"", "gzip", false},
      {"x-gzip", "gzip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsCoding(c.accept, c.coding), c.takes) << c.accept << " / " << c.coding;
  }
}

class CompressedStatic : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plexora::testing::MakeTempDir("plexora-compressed");
    for (int i = 0; i < 400; ++i) script_ += "export const value" + std::to_string(i) + " = 1;\n";
    Write(dir_ / "app.js", script_);
    Write(dir_ / "image.png", std::string(3000, 'x'));
    MountStatic(engine_, "/public", dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Context> Get(const std::string& target, const testing::Headers& h) {
    return testing::ServeOnce(engine_, verb::get, target, h);
  }
  // Asks until the reply comes in `coding`: the copies are made in the
  // background.
  std::unique_ptr<Context> GetIn(const std::string& target, const std::string& coding) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto r = Get(target, {{"Accept-Encoding", coding}});
      if (HeaderOf(*r, "Content-Encoding") == coding || std::chrono::steady_clock::now() > until) {
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  fs::path dir_;
  std::string script_;
  Engine engine_;
};

TEST_F(CompressedStatic, ChoosesTheCodingTheClientTakesAndNeverAStaleCopy) {
  auto br = GetIn("/public/app.js", "br");
  ASSERT_EQ(HeaderOf(*br, "Content-Encoding"), "br");
  EXPECT_EQ(br->status(), 200u);
  EXPECT_EQ(Unbrotli(br->response().body()), script_);
  EXPECT_LT(br->response().body().size(), script_.size() / 4);
  EXPECT_EQ(HeaderOf(*br, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(HeaderOf(*br, "Vary"), "Accept-Encoding");
  auto gz = GetIn("/public/app.js", "gzip");
  ASSERT_EQ(HeaderOf(*gz, "Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(gz->response().body()), script_);
  // Each coding has its own tag, and each answers its own If-None-Match.
  const std::string br_tag = HeaderOf(*br, "ETag"), gz_tag = HeaderOf(*gz, "ETag");
  auto plain = Get("/public/app.js", {});
  EXPECT_EQ(HeaderOf(*plain, "Content-Encoding"), "");
  EXPECT_EQ(HeaderOf(*plain, "Vary"), "Accept-Encoding");
  const std::string plain_tag = HeaderOf(*plain, "ETag");
  EXPECT_NE(br_tag, gz_tag);
  EXPECT_NE(br_tag, plain_tag);
  EXPECT_EQ(Get("/public/app.js", {{"Accept-Encoding", "br"}, {"If-None-Match", br_tag}})->status(),
            304u);
  EXPECT_EQ(
      Get("/public/app.js", {{"Accept-Encoding", "br"}, {"If-None-Match", plain_tag}})->status(),
      200u);
  // Preference: brotli over gzip; neither for a range or a refusal.
  EXPECT_EQ(HeaderOf(*Get("/public/app.js", {{"Accept-Encoding", "gzip, br"}}), "Content-Encoding"),
            "br");
  EXPECT_EQ(
      HeaderOf(*Get("/public/app.js", {{"Accept-Encoding", "br;q=0, gzip"}}), "Content-Encoding"),
      "gzip");
  auto range = Get("/public/app.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-5"}});
  EXPECT_EQ(range->status(), 206u);
  EXPECT_EQ(HeaderOf(*range, "Content-Encoding"), "");
  // Not text: never compressed, no Vary.
  auto png = Get("/public/image.png", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(HeaderOf(*png, "Content-Encoding"), "");
  EXPECT_EQ(HeaderOf(*png, "Vary"), "");

  // A changed file is served as it now is, and compressed again soon after.
  const std::string changed = script_ + "export const added = 2;\n";
  Write(dir_ / "app.js", changed);
  auto fresh = Get("/public/app.js", {{"Accept-Encoding", "br"}});
  if (HeaderOf(*fresh, "Content-Encoding") == "br") {
    EXPECT_EQ(Unbrotli(fresh->response().body()), changed);
  }
  auto again = GetIn("/public/app.js", "br");
  ASSERT_EQ(HeaderOf(*again, "Content-Encoding"), "br");
  EXPECT_EQ(Unbrotli(again->response().body()), changed);
}

TEST(CompressedJson, LargeRepliesAreGzippedForClientsThatTakeIt) {
  boost::json::array big;
  for (int i = 0; i < 200; ++i) big.push_back(boost::json::object{{"id", i}, {"title", "Board"}});
  const std::string text = boost::json::serialize(big) + "\n";
  auto reply = [&](const testing::Headers& h, const boost::json::value& v) {
    auto c = std::make_unique<Context>(testing::MakeRequest(verb::get, "/api/search/", h),
                                       "127.0.0.1:9");
    c->JSON(200, v);
    return c;
  };
  auto packed = reply({{"Accept-Encoding", "gzip, br"}}, big);
  EXPECT_EQ(HeaderOf(*packed, "Content-Encoding"), "gzip");
  EXPECT_EQ(HeaderOf(*packed, "Vary"), "Accept-Encoding");
  EXPECT_EQ(Gunzip(packed->response().body()), text);
  auto plain = reply({}, big);
  EXPECT_EQ(HeaderOf(*plain, "Content-Encoding"), "");
  EXPECT_EQ(plain->response().body(), text);
  auto small = reply({{"Accept-Encoding", "gzip"}}, boost::json::object{{"status", "ok"}});
  EXPECT_EQ(HeaderOf(*small, "Content-Encoding"), "");
  EXPECT_EQ(small->response().body(), "{\"status\":\"ok\"}\n");
}

}  // namespace
}  // namespace plexora::http
