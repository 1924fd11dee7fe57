// The renderer against fake phantomjs executables: small shell scripts that
// the tests write into a temporary PhantomDir, each one standing for a kind
// of child (one that records what it was given, one that hangs, one that
// fails, one that writes slowly, one that waits to be told to finish).
#include "components/phantom_renderer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "components/render_start.h"
#include "fixtures/files.h"
#include "fixtures/process.h"

namespace plexora::components {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using plexora::testing::ReadFile;
using plexora::testing::WriteFile;

// Cuts the text at each zero byte and drops whatever follows the last one. "a\0b c\0" gives "a"
// and "b c", so spaces, quotes and line ends inside an argument survive.
std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

using plexora::testing::Start;

int CountLines(const std::string& path) {
  std::string text = ReadFile(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Waits (without asserting on time) until `path` exists; false after a
// generous cap so a broken run fails instead of hanging.
bool AwaitFile(const std::string& path) {
  // 2000 tries of 10 ms each make a cap of about 20 seconds.
  for (int i = 0; i < 2000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// True when no process with that pid is left, a zombie waiting for init
// included (it can no longer run).
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only tests the pid; ESRCH means that no such process exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain a ')', so the last one is taken.
  // The state letter comes two characters later, as in "12 (sh) Z 1".
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Lines shared by the fakes: note the start, find the png= argument.
constexpr const char* kFakePrelude = R"sh(#!/bin/sh
echo "$$" >> "$ROOT/starts"
for a in "$@"; do case "$a" in png=*) png="${a#png=}";; url=*) url="${a#url=}";; esac; done
)sh";
// The PNG signature comes first because a file without it is not accepted as an image. The URL
// after it lets a test tell which render made the file.
constexpr const char* kWritePng = R"sh(printf '\211PNG\r\n\032\nimage-of %s' "$url" > "$png"
)sh";

// Gives each test a temporary directory with a fake phantomjs of its own. Test and fake talk
// through files in root_: the fake leaves notes such as starts and argv there, and a fake that
// blocks waits for the file go.
class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::MakeTempDir("plexora-renderer");
    // With an empty root_ the paths below would start at the root of the file system, so setup
    // stops here.
    ASSERT_FALSE(root_.empty());
    phantom_dir_ = root_ + "/phantom";
    images_dir_ = root_ + "/png";  // missing on purpose: the renderer makes it
    fs::create_directories(phantom_dir_);
    WriteFile(phantom_dir_ + "/render.js", "// not read by the fakes\n");
  }
  void TearDown() override {
    WriteFile(root_ + "/go", "");  // releases any fake still waiting
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Joins the prelude, a ROOT line and the body into an executable script. The ROOT line goes in
  // after the first line because #! must stay at the very start. A second call replaces the child
  // for later renders, also for a renderer that already exists.
  void WriteFake(const std::string& body) {
    std::string path = phantom_dir_ + "/phantomjs";
    std::string script = kFakePrelude;
    // The fakes find their files through ROOT, baked in so the child needs no
    // special environment.
    script.insert(script.find('\n') + 1, "ROOT='" + root_ + "'\n");
    WriteFile(path, script + body);
    ::chmod(path.c_str(), 0755);
  }

  PhantomRenderer Make(RenderLimits limits = {}) {
    return PhantomRenderer(images_dir_, phantom_dir_, limits);
  }

  // Runs a single render on an io_context of its own. io.run() drives it on this thread until no
  // work is left, and only then is the result taken.
  static Result<std::string> Render(const PhantomRenderer& r, const std::string& url) {
    asio::io_context io;
    auto f = Start(io, r, url);
    io.run();
    return f.get();
  }

  // The name depends on the URL alone, so two renders of one URL share a file, and a test can
  // place an old image there beforehand.
  std::string ImagePath(const std::string& url) const {
    return images_dir_ + "/" + getHash(url) + ".png";
  }

  // Every file left in the image directory.
  std::set<std::string> ImageFiles() const {
    std::set<std::string> names;
    // With an error code, a directory that does not exist yet gives an empty set instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(images_dir_, ec)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  // Each fake adds one line with its pid, so the lines count the children started. If none ran,
  // the file does not exist, which has to count as 0.
  int Starts() const { return CountLines(root_ + "/starts"); }

  std::string root_, phantom_dir_, images_dir_;
};

TEST_F(RendererTest, PassesExactlySixArgumentsWithTheUrlUnchanged) {
  // The fake ends each argument with a zero byte, $0 included. The URLs below hold spaces and
  // quotes, so a visible separator could not be told from their own text.
  WriteFake(std::string("printf '%s\\0' \"$0\" \"$@\" > \"$ROOT/argv\"\n") + kWritePng);
  auto r = Make();
  const std::vector<std::string> urls = {
      "http://example.com/",
      "http://example.com/a b/\"quoted\" 'single';semi?x=1;y=2&z=\"3\"",
      "HTTPS://Example.COM:8443/path#frag",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto got = Render(r, url);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, ImagePath(url));
    std::vector<std::string> argv = SplitNul(ReadFile(root_ + "/argv"));
    // The six include the program itself: program, script, url, width, height and png.
    ASSERT_EQ(argv.size(), 6u);
    EXPECT_EQ(argv[0], phantom_dir_ + "/phantomjs");
    EXPECT_EQ(argv[1], phantom_dir_ + "/render.js");
    EXPECT_EQ(argv[2], "url=" + url);
    EXPECT_EQ(argv[3], "width=100");
    EXPECT_EQ(argv[4], "height=100");
    // The child writes under a temporary name next to the image...
    EXPECT_EQ(argv[5].rfind("png=" + ImagePath(url) + ".tmp-", 0), 0u) << argv[5];
    // ...which becomes the image once the child has succeeded.
    EXPECT_EQ(ReadFile(*got), "\x89PNG\r\n\x1a\nimage-of " + url);
  }
  EXPECT_EQ(ImageFiles().size(), urls.size()) << "no temporary file may be left";
}

TEST_F(RendererTest, NamesImagesByTheMd5OfTheUrl) {
  struct Case {
    std::string text, md5;
  };
  for (const Case& c : std::vector<Case>{
           {"", "d41d8cd98f00b204e9800998ecf8427e"},
           {"abc", "900150983cd24fb0d6963f7d28e17f72"},
           {"http://example.com/", "a6bf1757fff057f266b697df9cf176fd"},
       }) {
    EXPECT_EQ(getHash(c.text), c.md5) << c.text;
  }
  // Three renders of two URLs: the path repeats with the URL, yet the child runs each time, so an
  // image already there does not serve as a cache.
  WriteFake(kWritePng);
  auto r = Make();
  auto a = Render(r, "http://a.example/");
  auto b = Render(r, "http://b.example/");
  auto a_again = Render(r, "http://a.example/");
  ASSERT_TRUE(a.ok() && b.ok() && a_again.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, *a_again);
  EXPECT_EQ(Starts(), 3) << "every call runs the child again";
}

TEST(AbsoluteJoinTest, CleansLexicallyAndAnchorsAtTheWorkingDirectory) {
  std::string cwd = fs::current_path().string();
  std::string parent = fs::current_path().parent_path().string();
  struct Case {
    std::string dir, name, want;
  };
  // A relative or empty directory starts from the working directory. ".." removes the part before
  // it and has nothing to remove at the root, so "/../a" becomes "/a". The test creates none of
  // these directories, so the result comes from the text alone.
  for (const Case& c : std::vector<Case>{
           {"/a//b/./c/", "x", "/a/b/c/x"},
           {"/a/b/../c", "x", "/a/c/x"},
           {"/../a", "x", "/a/x"},
           {"data/png", "f00", cwd + "/data/png/f00"},
           {"./data//png/", "f00", cwd + "/data/png/f00"},
           {"", "phantomjs", cwd + "/phantomjs"},
           {".", "phantomjs", cwd + "/phantomjs"},
           {"../up", "x", parent + "/up/x"},
       }) {
    EXPECT_EQ(AbsoluteJoin(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

TEST_F(RendererTest, RelativeDirectoriesFollowTheWorkingDirectory) {
  WriteFake(std::string("printf '%s\\0' \"$0\" \"$@\" > \"$ROOT/argv\"\n") + kWritePng);
  fs::path saved = fs::current_path();
  fs::current_path(root_);
  // "./png//sub/.." comes down to "png", so the image lands in root_/png although sub is never
  // made.
  PhantomRenderer r("./png//sub/..", "phantom/./");
  auto got = Render(r, "http://example.com/");
  // The working directory belongs to the whole process. It is put back before the first assertion,
  // which could otherwise leave the test early with it changed.
  fs::current_path(saved);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, root_ + "/png/" + getHash("http://example.com/") + ".png");
  std::vector<std::string> argv = SplitNul(ReadFile(root_ + "/argv"));
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], root_ + "/phantom/phantomjs");
  EXPECT_EQ(argv[1], root_ + "/phantom/render.js");
  EXPECT_TRUE(fs::exists(*got));
}

TEST_F(RendererTest, AnUndeterminableWorkingDirectoryStartsNothing) {
  WriteFake(kWritePng);
  fs::path saved = fs::current_path();
  std::string gone = root_ + "/gone";
  fs::create_directories(gone);
  // Linux lets a process remove the directory it is in. After that the working directory cannot be
  // determined, and a relative path has nothing to start from.
  fs::current_path(gone);
  fs::remove(gone);
  std::string relative = AbsoluteJoin("rel", "x");
  std::string absolute = AbsoluteJoin("/abs", "x");
  PhantomRenderer r("png", "phantom");
  auto got = Render(r, "http://example.com/");
  fs::current_path(saved);
  // Only the relative join fails, with an empty result; an absolute directory does not need the
  // working directory.
  EXPECT_EQ(relative, "");
  EXPECT_EQ(absolute, "/abs/x");
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(Starts(), 0);
}

TEST(IsRenderableUrlTest, AcceptsOnlyHttpAndHttpsWithAHost) {
  for (const char* ok :
       {"http://a", "https://a.example:8443/p?q=1#f", "HtTp://x/ y\"z;w", "http://[::1]:3000/",
        "http://127.0.0.1/", "http://user:pw@host/", "http://host?x", "http://host#x"}) {
    EXPECT_TRUE(IsRenderableUrl(ok)) << ok;
  }
  for (const char* bad : {"",
                          "garbage",
                          "file:///etc/passwd",
                          "FILE:///etc/passwd",
                          "data:text/html,<h1>hi</h1>",
                          "javascript:alert(1)",
                          "javascript://%0aalert(1)",
                          "chrome://settings",
                          "about:blank",
                          "ftp://host/",
                          "http://",
                          "http:///etc/passwd",
                          "http:/host",
                          "http:host",
                          " http://host",
                          "http://:80/",
                          "httpx://host",
                          "http//host",
                          "http://a b/",
                          "http://\\evil/"}) {
    EXPECT_FALSE(IsRenderableUrl(bad)) << bad;
  }
}

TEST_F(RendererTest, RefusesOtherSchemesBeforeAnyChildStarts) {
  WriteFake(kWritePng);
  auto r = Make();
  for (const char* url : {"file:///etc/passwd", "data:text/html,x", "javascript:alert(1)",
                          "chrome://settings", "", "not a url at all"}) {
    auto got = Render(r, url);
    ASSERT_FALSE(got.ok()) << url;
    // The code keeps a refused URL apart from kBusy, for no free slot, and kUnavailable, for a
    // child that could not be started.
    EXPECT_EQ(got.error().code(), ErrorCode::kInvalid) << url;
    EXPECT_EQ(got.error().message(), kBadUrlMessage);
  }
  EXPECT_EQ(Starts(), 0);
  EXPECT_FALSE(fs::exists(images_dir_)) << "nothing is prepared for a refused URL";
}

TEST_F(RendererTest, KillsAChildPastTheLimitWithItsGroupAndKeepsTheOldImage) {
  // The fake starts a grandchild, writes a partial file with a correct PNG signature and then
  // waits for the grandchild. The signature matters: the file must be dropped because the child
  // was killed, not because of its first bytes.
  WriteFake(R"sh(sleep 30 &
echo "$!" > "$ROOT/grandchild"
printf '\211PNG\r\n\032\npartial' > "$png"
wait
)sh");
  const std::string url = "http://example.com/slow";
  fs::create_directories(images_dir_);
  WriteFile(ImagePath(url), "old image");

  RenderLimits limits;
  // Far less than the 30 seconds of the sleep, so the child cannot end by itself first.
  limits.time_limit = std::chrono::milliseconds(500);
  auto r = Make(limits);
  bool child_reaped = false;
  bool grandchild_gone = false;
  asio::io_context io;
  // Checked the moment the call returns: later, the helper tasks would have
  // waited for the pipes, which the grandchild holds as long as it lives.
  auto f = Start(io, r, url, [&] {
    pid_t child = std::stoi(ReadFile(root_ + "/starts"));
    pid_t grandchild = std::stoi(ReadFile(root_ + "/grandchild"));
    // ESRCH means that even the pid is gone. A zombie would still answer signal 0, so this holds
    // only once the child has been waited for.
    child_reaped = ::kill(child, 0) != 0 && errno == ESRCH;
    // The grandchild is not the renderer's own child, so nobody here can wait for it. It gets up
    // to about a second to vanish or become a zombie.
    for (int i = 0; i < 100 && !grandchild_gone; ++i) {
      grandchild_gone = ProcessGone(grandchild);
      if (!grandchild_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  io.run();
  auto got = f.get();
  // Running into the limit is no error for the caller: the path comes back as usual, and here it
  // still leads to the old image.
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, ImagePath(url));
  EXPECT_EQ(ReadFile(*got), "old image") << "a killed child's partial file must not replace it";
  EXPECT_EQ(ImageFiles(), std::set<std::string>{getHash(url) + ".png"});
  // The child itself is reaped by the renderer: not even a zombie is left.
  EXPECT_TRUE(child_reaped);
  EXPECT_TRUE(grandchild_gone) << "the kill must reach the child's whole group";
}

// With no grace at all after the kill, the killed child is left to a
// background task to reap; it must still give its slot back exactly once
// and leave no temporary file.
TEST_F(RendererTest, AChildReapedInTheBackgroundGivesItsSlotBackOnce) {
  RenderLimits limits;
  // With a single slot, one that is not given back leaves nothing for the next render, which then
  // fails.
  limits.max_running = 1;
  limits.time_limit = std::chrono::milliseconds(300);
  limits.kill_grace = std::chrono::milliseconds(0);
  auto r = Make(limits);
  for (int round = 0; round < 3; ++round) {
    // exec puts the sleep in the shell's place under the same pid, so the kill has just one
    // process to end.
    WriteFake(R"sh(printf '\211PNG\r\n\032\npartial' > "$png"
exec sleep 30
)sh");
    auto killed = Render(r, "http://example.com/killed");
    ASSERT_TRUE(killed.ok()) << killed.error().message();
    EXPECT_TRUE(ImageFiles().empty()) << "the killed run's file must go";

    WriteFake(kWritePng);
    auto next = Render(r, "http://example.com/next");
    ASSERT_TRUE(next.ok()) << "the one slot must be free again: " << next.error().message();
    EXPECT_TRUE(fs::exists(*next));
    // The next round expects an empty directory after its killed run, so this image has to go.
    fs::remove(*next);
  }
}

TEST_F(RendererTest, AFailedRunWritesNothingAndKeepsTheOldImage) {
  struct Case {
    const char* what;
    const char* body;
  };
  // Exit status and file must both be right: a PNG signature with exit 1 counts as little as exit
  // 0 with other bytes, an empty file or none.
  const std::vector<Case> cases = {
      {"exits at once with a failure", "exit 3\n"},
      {"writes a PNG but fails", "printf '\\211PNG\\r\\n\\032\\nx' > \"$png\"; exit 1\n"},
      {"succeeds with a file that is no PNG", "echo 'not an image' > \"$png\"\n"},
      {"succeeds with an empty file", ": > \"$png\"\n"},
      {"succeeds without writing", "exit 0\n"},
  };
  auto r = Make();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFake(c.body);
    const std::string fresh = "http://example.com/fresh" + std::to_string(n);
    // The increment comes with the second name, so both URLs of a case share one number, such as
    // fresh0 and kept0.
    const std::string kept = "http://example.com/kept" + std::to_string(n++);
    auto none = Render(r, fresh);
    // A failed run still returns the path without an error; the caller sees from the missing file
    // that there is no image.
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_EQ(*none, ImagePath(fresh));
    EXPECT_FALSE(fs::exists(*none)) << "so the endpoint answers 404";

    // The same failing child now runs with an image already in place, which it must not remove or
    // replace.
    WriteFile(ImagePath(kept), "earlier image");
    auto old = Render(r, kept);
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(ReadFile(*old), "earlier image");
  }
  // Only the seeded images remain: no temporary file of any failed run.
  EXPECT_EQ(ImageFiles().size(), cases.size());
}

// The image of a URL counts as asked for on every request, whether its
// render succeeds or fails and leaves the old image; what clients see as
// its Last-Modified changes only with a new image.
TEST_F(RendererTest, EveryRequestMarksItsImageAsAskedFor) {
  auto r = Make();
  struct Case {
    const char* what;
    const char* body;
    bool new_image;
  };
  for (const Case& c : {Case{"a failed render", "exit 1\n", false},
                        Case{"a render that writes", kWritePng, true}}) {
    SCOPED_TRACE(c.what);
    WriteFake(c.body);
    const std::string url = std::string("http://example.com/asked-") + (c.new_image ? "w" : "f");
    fs::create_directories(images_dir_);
    WriteFile(ImagePath(url), "earlier image");
    // Sets both times 40 days back (86400 seconds a day), so a new mark cannot be confused with
    // the old one. The first entry is the access time, the second the modification time.
    const timespec old[2] = {{::time(nullptr) - 40 * 86400, 0}, {::time(nullptr) - 40 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ImagePath(url).c_str(), old, 0), 0);

    // Taken in whole seconds before the render, which may end within the same second; hence the
    // checks with >=.
    const time_t before = ::time(nullptr);
    auto got = Render(r, url);
    ASSERT_TRUE(got.ok()) << got.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(got->c_str(), &st), 0);
    // The access time carries the mark and must move in both cases; the modification time may move
    // only with a new image.
    EXPECT_GE(st.st_atim.tv_sec, before) << "the request left no mark";
    if (c.new_image) {
      EXPECT_GE(st.st_mtim.tv_sec, before);
    } else {
      EXPECT_EQ(st.st_mtim.tv_sec, old[1].tv_sec) << "the old image looks new";
    }
  }
}

TEST_F(RendererTest, AnImageAppearsAtItsNameOnlyWhenComplete) {
  // The fake stops halfway: it creates ready, then waits for go, so the test can look at the
  // directory while the child is still writing.
  WriteFake(R"sh(printf '\211PNG\r\n\032\nfirst half,' > "$png"
: > "$ROOT/ready"
while [ ! -e "$ROOT/go" ]; do sleep 0.01; done
printf ' second half' >> "$png"
)sh");
  const std::string url = "http://example.com/big";
  fs::create_directories(images_dir_);
  WriteFile(ImagePath(url), "old image");
  auto r = Make();

  asio::io_context io;
  auto f = Start(io, r, url);
  // The render needs a thread of its own, because this one has to inspect the files and then
  // create go before the child can end.
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(AwaitFile(root_ + "/ready"));
  // Mid-write: the final name still holds the old image, the new bytes are
  // under a temporary name beside it.
  EXPECT_EQ(ReadFile(ImagePath(url)), "old image");
  std::set<std::string> files = ImageFiles();
  // The old image and one temporary file.
  EXPECT_EQ(files.size(), 2u);
  for (const std::string& name : files) {
    if (name == getHash(url) + ".png") continue;
    EXPECT_EQ(name.rfind(getHash(url) + ".png.tmp-", 0), 0u) << name;
    EXPECT_EQ(ReadFile(images_dir_ + "/" + name), "\x89PNG\r\n\x1a\nfirst half,");
  }
  WriteFile(root_ + "/go", "");
  runner.join();
  auto got = f.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(ReadFile(*got), "\x89PNG\r\n\x1a\nfirst half, second half");
  EXPECT_EQ(ImageFiles().size(), 1u);
}

TEST_F(RendererTest, BoundsRunningChildrenAndRefusesThoseWithoutASlot) {
  WriteFake(std::string(R"sh(while [ ! -e "$ROOT/go" ]; do sleep 0.01; done
)sh") + kWritePng);
  RenderLimits limits;
  limits.max_running = 2;
  // A slot is waited for 200 ms; the running two have 5 s to finish.
  limits.time_limit = std::chrono::milliseconds(5000);
  // min_run is the part of the time limit kept for the run itself, so the wait for a slot gets the
  // rest: 5000 - 4800 = 200 ms.
  limits.min_run = std::chrono::milliseconds(4800);
  auto r = Make(limits);

  asio::io_context io;
  std::vector<std::future<Result<std::string>>> running, refused;
  // These two have to take both slots, so they are started before the other three, and one thread
  // runs them all.
  for (int i = 0; i < 2; ++i) {
    running.push_back(Start(io, r, "http://example.com/" + std::to_string(i)));
  }
  for (int i = 2; i < 5; ++i) {
    refused.push_back(Start(io, r, "http://example.com/" + std::to_string(i)));
  }
  std::thread runner([&] { io.run(); });
  // The two running children block until told to go, so the other three
  // cannot get a slot before their wait runs out.
  for (auto& f : refused) {
    auto got = f.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), ErrorCode::kBusy);
    EXPECT_EQ(got.error().message(), kBusyMessage);
  }
  WriteFile(root_ + "/go", "");
  runner.join();
  for (auto& f : running) {
    auto got = f.get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(fs::exists(*got));
  }
  EXPECT_EQ(Starts(), 2) << "a refused render starts no child";
}

TEST_F(RendererTest, AFreedSlotServesTheNextRender) {
  WriteFake(kWritePng);
  RenderLimits limits;
  limits.max_running = 1;
  auto r = Make(limits);
  asio::io_context io;
  std::vector<std::future<Result<std::string>>> all;
  // With one slot, three of the four renders have to wait. All succeed only if each finished child
  // hands its slot on.
  for (int i = 0; i < 4; ++i) {
    all.push_back(Start(io, r, "http://example.com/" + std::to_string(i)));
  }
  io.run();
  for (auto& f : all) {
    auto got = f.get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(fs::exists(*got));
  }
  EXPECT_EQ(Starts(), 4);
}

TEST_F(RendererTest, AStartFailureIsAnErrorAndFreesItsSlot) {
  RenderLimits limits;
  limits.max_running = 1;
  auto r = Make(limits);
  const std::string bin = phantom_dir_ + "/phantomjs";

  // No fake has been written yet, so there is no program to start.
  auto missing = Render(r, "http://example.com/");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kUnavailable);
  EXPECT_NE(missing.error().message().find(bin), std::string::npos) << missing.error().message();

  // Now the file exists but, with mode 0644, lacks the execute bit, so starting it fails in
  // another way.
  WriteFake(kWritePng);
  ::chmod(bin.c_str(), 0644);
  auto not_executable = Render(r, "http://example.com/");
  ASSERT_FALSE(not_executable.ok());
  EXPECT_EQ(not_executable.error().code(), ErrorCode::kUnavailable);
  // The script notes its start in its first lines, so 0 shows that it never ran.
  EXPECT_EQ(Starts(), 0);

  // Both failures gave their one slot back.
  ::chmod(bin.c_str(), 0755);
  auto works = Render(r, "http://example.com/");
  ASSERT_TRUE(works.ok()) << works.error().message();
  EXPECT_TRUE(fs::exists(*works));
}

TEST_F(RendererTest, TheChildGetsNullInputAndNoneOfOurDescriptors) {
  // A listening socket without close-on-exec, as a server might hold.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // The shell lists its own open descriptors with their targets. In /proc/$$/stat the pid is field
  // 1 and the process group field 5, after name, state and parent. The cat of standard input ends
  // at once only if that input is empty.
  WriteFake(std::string(
                R"sh(for f in /proc/$$/fd/*; do echo "${f##*/} $(readlink "$f")"; done > "$ROOT/fds"
cat > "$ROOT/stdin"
set -- $(cat /proc/$$/stat)
echo "pgid $5 pid $1" > "$ROOT/group"
)sh") + kWritePng);
  auto r = Make();
  auto got = Render(r, "http://example.com/");
  ::close(sock);
  ASSERT_TRUE(got.ok()) << got.error().message();

  std::string fds = ReadFile(root_ + "/fds");
  EXPECT_NE(fds.find("0 /dev/null\n"), std::string::npos) << fds;
  // readlink shows a socket as "socket:[number]", so the listening socket would be found under
  // whatever descriptor it had.
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(ReadFile(root_ + "/stdin"), "");
  // The child leads a process group of its own.
  std::istringstream group(ReadFile(root_ + "/group"));
  std::string w1, w2;
  // The starting values differ on purpose: if the group file is empty, nothing is read and the
  // comparison fails instead of passing by chance.
  pid_t pgid = 0, pid = -1;
  group >> w1 >> pgid >> w2 >> pid;
  EXPECT_EQ(pgid, pid);
}

TEST_F(RendererTest, CopiesTheChildsOutputToStdoutInWholeLines) {
  WriteFake(std::string(R"sh(echo "fake-out line one"
echo "fake-err line" >&2
echo "fake-out line two"
printf 'tail without an end'
)sh") + kWritePng);
  auto r = Make();
  ::testing::internal::CaptureStdout();
  auto got = Render(r, "http://example.com/out");
  // The child's lines go through the log queue, so they must be written out before the capture
  // ends.
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.ok());
  EXPECT_NE(out.find("[INFO] PhantomRenderer::renderToPng url http://example.com/out\n"),
            std::string::npos)
      << out;
  // Each pipe keeps its own order; the two may interleave, by whole lines.
  size_t one = out.find("\nfake-out line one\n");
  size_t two = out.find("\nfake-out line two\n");
  EXPECT_NE(one, std::string::npos) << out;
  EXPECT_NE(two, std::string::npos) << out;
  EXPECT_LT(one, two) << out;
  EXPECT_NE(out.find("\nfake-err line\n"), std::string::npos) << out;
  // The fake printed this last piece without a line end, so the copy has to add one.
  EXPECT_NE(out.find("\ntail without an end\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace plexora::components
