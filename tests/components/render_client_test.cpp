// The render client's judgements: which renders it takes from render.js
// and which answers of the browser mean what. Its runs against a real
// browser are in tests/render/browser.test.mjs.
#include "components/render_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fixtures/process.h"

namespace plexora::components {
namespace {

namespace fs = std::filesystem;

TEST(RenderClientTest, TakesOnlyArgumentsRenderJsTakesWithoutAWord) {
  const std::string ok_url = "url=http://127.0.0.1:8080/a b;c?d=\"e\"";
  struct Case {
    std::vector<std::string> args;
    bool taken;
  };
  const std::vector<Case> cases = {
      {{ok_url, "width=100", "height=100", "png=/x.png"}, true},
      {{"url=HTTPS://h/", "width=1", "height=10000", "png=x.png"}, true},
      // The first occurrence counts; arguments without a key are skipped.
      {{"url=https://h/", "url=file:///etc/passwd", "=x", "junk", "width=5", "width=0", "height=7",
        "png=p"},
       true},
      {{"url=file:///etc/passwd", "width=100", "height=100", "png=p"}, false},
      {{"url=javascript:alert(1)", "width=100", "height=100", "png=p"}, false},
      {{"url=http://h/\xc3\xa9", "width=100", "height=100", "png=p"}, false},
      {{"url=http://h/\t", "width=100", "height=100", "png=p"}, false},
      {{"width=100", "height=100", "png=p"}, false},
      {{"url=http://h/", "width=0", "height=100", "png=p"}, false},
      {{"url=http://h/", "width=10001", "height=100", "png=p"}, false},
      {{"url=http://h/", "width=100", "height=1e3", "png=p"}, false},
      {{"url=http://h/", "width=+5", "height=100", "png=p"}, false},
      {{"url=http://h/", "width=000100", "height=100", "png=p"}, false},
      {{"url=http://h/", "width=100", "height=100"}, false},
      {{"url=http://h/", "width=100", "height=100", "png="}, false},
  };
  for (const Case& c : cases) {
    auto job = FastRenderJob(c.args);
    EXPECT_EQ(job.has_value(), c.taken) << c.args[0] << " " << c.args[1];
  }
  auto job = FastRenderJob({"url=https://h/", "url=x", "width=5", "width=0", "height=7", "png=p"});
  ASSERT_TRUE(job);
  EXPECT_EQ(job->url, "https://h/");
  EXPECT_EQ(job->width, 5);
  EXPECT_EQ(job->height, 7);
  EXPECT_EQ(job->png, "p");
}

TEST(RenderClientTest, TheJobLineIsOneLineOfJson) {
  RenderJob job{"http://h/\"q\"\\", 120, 80, "/p.png"};
  EXPECT_EQ(JobLine(job, nullptr),
            "{\"url\":\"http://h/\\\"q\\\"\\\\\",\"width\":120,\"height\":80}\n");
  EXPECT_EQ(JobLine(job, ""),
            "{\"url\":\"http://h/\\\"q\\\"\\\\\",\"width\":120,\"height\":80,"
            "\"deny\":\"\"}\n");
}

// A PNG's signature and header for `width` x `height`, in base64.
std::string PngHeadBase64(uint32_t width, uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((v >> shift) & 0xff);
  }
  png += std::string("\x08\x06\0\0\0", 5);
  png += std::string(4, '\0');  // the CRC, not checked here
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < png.size(); i += 3) {
    uint32_t bits = static_cast<unsigned char>(png[i]) << 16;
    if (i + 1 < png.size()) bits |= static_cast<unsigned char>(png[i + 1]) << 8;
    if (i + 2 < png.size()) bits |= static_cast<unsigned char>(png[i + 2]);
    out += digits[(bits >> 18) & 63];
    out += digits[(bits >> 12) & 63];
    out += i + 1 < png.size() ? digits[(bits >> 6) & 63] : '=';
    out += i + 2 < png.size() ? digits[bits & 63] : '=';
  }
  return out;
}

TEST(RenderClientTest, ReadsTheBrowsersAnswers) {
  using Kind = BrowserAnswer::Kind;
  const RenderJob job{"http://h/", 120, 80, "p"};
  struct Case {
    std::string text;
    Kind kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"ok\":true,\"png\":\"" + PngHeadBase64(120, 80) + "\",\"denied\":[]}\n", Kind::kImage,
       ""},
      {"{\"ok\":true,\"png\":\"" + PngHeadBase64(80, 120) + "\"}", Kind::kFailed,
       "the screenshot is 80x120, not 120x80"},
      {"{\"ok\":true,\"png\":\"aGVsbG8gd29ybGQsIG5vdCBhIFBORyBhdCBhbGwsIG5vIHNpciE=\"}",
       Kind::kFailed, "the screenshot is not a PNG"},
      {"{\"ok\":true,\"png\":\"not base64!\"}", Kind::kFailed, "the screenshot is not a PNG"},
      {"{\"ok\":false,\"error\":\"refused: h (10.0.0.1) is a denied address\",\"denied\":[\"h\"]}",
       Kind::kFailed, "refused: h (10.0.0.1) is a denied address"},
      {"{\"retry\":true}\n", Kind::kHandBack, ""},
      {"{\"ok\":false,\"invalid\":true,\"error\":\"url must be an http or https URL\"}",
       Kind::kHandBack, ""},
      // The connection ended before a whole answer.
      {"", Kind::kFailed, "the browser ended the job without an answer"},
      {"{\"ok\":true,\"png\":\"iVBO", Kind::kFailed, "the browser ended the job without an answer"},
  };
  for (const Case& c : cases) {
    BrowserAnswer got = ReadAnswer(c.text, job);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.error, c.error) << c.text;
  }
  BrowserAnswer image = ReadAnswer("{\"ok\":true,\"png\":\"" + PngHeadBase64(120, 80) + "\"}", job);
  EXPECT_EQ(image.png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(image.png.size(), 33u);

  EXPECT_TRUE(PingAnswered("{\"ok\":true,\"pid\":12}\n"));
  EXPECT_FALSE(PingAnswered("{\"retry\":true}\n"));
  EXPECT_FALSE(PingAnswered(""));
}

TEST(RenderClientTest, DecodesStandardBase64Only) {
  EXPECT_EQ(DecodeBase64(""), "");
  EXPECT_EQ(DecodeBase64("Zg=="), "f");
  EXPECT_EQ(DecodeBase64("Zm8="), "fo");
  EXPECT_EQ(DecodeBase64("Zm9v"), "foo");
  EXPECT_EQ(DecodeBase64("+/8A"), std::string("\xfb\xff\x00", 3));
  for (const char* bad : {"Zg=", "Zg==Zg==", "Z===", "Zm9v\n", "-_8A", "Zm=v"}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
}

TEST(RenderClientTest, ASweepIsDueUnlessKeptForEverOrSweptWithinTheHour) {
  const std::string dir = testing::MakeTempDir("plexora-render-client");
  ASSERT_FALSE(dir.empty());
  const auto now = std::chrono::system_clock::now();
  const std::string mark = dir + "/.swept";
  EXPECT_TRUE(SweepDue(nullptr, dir, now)) << "never swept";
  EXPECT_FALSE(SweepDue("0", dir, now));
  EXPECT_FALSE(SweepDue(" 0.0 ", dir, now));
  std::ofstream(mark).put('\n');
  struct Case {
    const char* keep;
    bool due;
  };
  for (Case c : {Case{nullptr, false}, Case{"", false}, Case{" 30 ", false}, Case{"1.5", false},
                 Case{"soon", true}, Case{"-1", true}, Case{"1.", true}, Case{"1e3", true}}) {
    EXPECT_EQ(SweepDue(c.keep, dir, now), c.due) << (c.keep ? c.keep : "(unset)");
  }
  EXPECT_TRUE(SweepDue(nullptr, dir, now + std::chrono::minutes(61)));
  EXPECT_FALSE(SweepDue("0", dir, now + std::chrono::minutes(61)));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace plexora::components
