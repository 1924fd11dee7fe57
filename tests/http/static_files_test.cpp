#include "http/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fixtures/process.h"
#include "http/engine_test_support.h"
#include "http/router.h"

namespace plexora::http {
namespace {

namespace fs = std::filesystem;
using http::verb;
using testing::HeaderOf;
using testing::ServeOnce;

// Begins with the PNG signature, so files without a telling extension can be recognised by their
// content.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

// The temporary stream closes at the end of the statement, so the file is complete when the
// function returns.
void Write(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

// A copy of tests/fixtures/www under a temporary directory, with the cases
// a repository cannot hold well: binary files, odd names, symlinks, a
// secret one level above the mount, and one in a sibling folder whose name
// begins with the mount's own ("www-private"), which a check of the path's
// prefix alone would take for inside.
class StaticFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    top_ = new fs::path(plexora::testing::MakeTempDir("plexora-www"));
    fs::path www = *top_ / "www";
    fs::copy(fs::path(PLEXORA_SOURCE_DIR) / "tests/fixtures/www", www, fs::copy_options::recursive);
    Write(*top_ / "secret.txt", "TOP SECRET");
    fs::create_directory(*top_ / "www-private");
    Write(*top_ / "www-private" / "secret.txt", "TOP SECRET");
    Write(www / "image", std::string(kPng) + "rest of the image");
    Write(www / "bin", std::string("\x01\x02\x03\x00binary", 10));
    fs::create_directory(www / "odd");
    for (const char* name : {"a&b <c>.txt", "q\"'.txt", "sp ace#?.txt", "x:y.txt"}) {
      Write(www / "odd" / name, "odd");
    }
    fs::create_directory(www / "odd" / "dir with space");
    fs::create_directory(www / "dir with space");
    fs::create_symlink(*top_, www / "link-out");
    fs::create_symlink(*top_ / "secret.txt", www / "link-file");
    fs::create_symlink(www / "hello.txt", www / "alias.txt");
    fs::create_symlink("../secret.txt", www / "rel-out");
    fs::create_symlink("docs/../hello.txt", www / "rel-alias.txt");
    fs::create_symlink("../www-private/secret.txt", www / "sibling-file");
    fs::create_symlink("../www-private", www / "sibling-dir");
    fs::create_symlink(*top_ / "www-private" / "secret.txt", www / "sibling-abs");
    engine_ = new Engine();
    MountStatic(*engine_, "/public", www);
    SetDirectoryListing(true);  // as a deployment that asks for listings
  }
  static void TearDownTestSuite() {
    SetDirectoryListing(false);
    delete engine_;
    fs::remove_all(*top_);
    delete top_;
  }
  static std::unique_ptr<Context> Get(std::string target, const testing::Headers& h = {},
                                      verb method = verb::get) {
    return ServeOnce(*engine_, method, std::move(target), h);
  }
  static std::time_t ModifiedOf(const char* name) {
    struct stat st {};
    ::stat((*top_ / "www" / name).c_str(), &st);
    return st.st_mtime;
  }
  static fs::path* top_;
  static Engine* engine_;
};
fs::path* StaticFiles::top_ = nullptr;
Engine* StaticFiles::engine_ = nullptr;

// The extension decides first, whatever its case, as STYLE.CSS shows. Names without one, such as
// "page" or "image", are judged by their content, and a directory with an index page answers with
// that page.
TEST_F(StaticFiles, ContentTypeByExtensionElseBySniffing) {
  struct {
    const char* target;
    const char* type;
  } cases[] = {
      {"/public/hello.txt", "text/plain; charset=utf-8"},
      {"/public/STYLE.CSS", "text/css; charset=utf-8"},
      {"/public/plain", "text/plain; charset=utf-8"},
      {"/public/page", "text/html; charset=utf-8"},
      {"/public/image", "image/png"},
      {"/public/bin", "application/octet-stream"},
      {"/public/sub/", "text/html; charset=utf-8"},
      {"/public/alias.txt", "text/plain; charset=utf-8"},  // symlinks inside the mount
      {"/public/rel-alias.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r->status(), 200u) << c.target;
    EXPECT_EQ(HeaderOf(*r, "Content-Type"), c.type) << c.target;
    EXPECT_FALSE(HeaderOf(*r, "Last-Modified").empty()) << c.target;
  }
  EXPECT_EQ(Get("/public/hello.txt")->response().body(), "Hello, world!\n");
  EXPECT_EQ(Get("/public/sub/")->response().body(), "<p>sub index</p>\n");
}

TEST_F(StaticFiles, RangesGive206Or416) {
  struct {
    const char* range;
    unsigned status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-4", 206, "Hello", "bytes 0-4/14"},
      {"bytes=7-", 206, "world!\n", "bytes 7-13/14"},
      {"bytes=7-1000", 206, "world!\n", "bytes 7-13/14"},
      {"bytes=-6", 206, "orld!\n", "bytes 8-13/14"},
      {"bytes=-100", 206, "Hello, world!\n", "bytes 0-13/14"},
      {"bytes= 1-1", 206, "e", "bytes 1-1/14"},
      {"bytes=14-", 416, nullptr, "bytes */14"},
      {"bytes=-0", 416, nullptr, "bytes */14"},
      {"bytes=5-2", 416, nullptr, "bytes */14"},
      {"bytes=x-y", 416, nullptr, "bytes */14"},
      {"bytes=", 416, nullptr, "bytes */14"},
      {"bytes=0-1,3-4", 200, "Hello, world!\n", ""},  // several ranges: the whole file
      {"bytes=0-,0-,0-", 200, "Hello, world!\n", ""},
      {"items=0-4", 200, "Hello, world!\n", ""},  // not our unit
  };
  for (const auto& c : cases) {
    auto r = Get("/public/hello.txt", {{"Range", c.range}});
    EXPECT_EQ(r->status(), c.status) << c.range;
    if (c.body) {
      EXPECT_EQ(r->response().body(), c.body) << c.range;
    }
    EXPECT_EQ(HeaderOf(*r, "Content-Range"), c.content_range) << c.range;
  }
  // If-Range with another date: the file changed, so the whole of it.
  auto stale = Get("/public/hello.txt",
                   {{"Range", "bytes=0-4"}, {"If-Range", "Tue, 20 Jan 2015 10:00:00 GMT"}});
  EXPECT_EQ(stale->status(), 200u);
  auto fresh = Get("/public/hello.txt",
                   {{"Range", "bytes=0-4"}, {"If-Range", FormatHttpDate(ModifiedOf("hello.txt"))}});
  EXPECT_EQ(fresh->status(), 206u);
  const std::string etag = HeaderOf(*Get("/public/hello.txt"), "ETag");
  EXPECT_EQ(Get("/public/hello.txt", {{"Range", "bytes=0-4"}, {"If-Range", etag}})->status(), 206u);
  EXPECT_EQ(Get("/public/hello.txt", {{"Range", "bytes=0-4"}, {"If-Range", "\"old\""}})->status(),
            200u);
}

// An equal date counts as unchanged, for both headers. One second earlier already counts as
// changed, and a date that cannot be parsed is ignored.
TEST_F(StaticFiles, ConditionalRequests) {
  std::time_t m = ModifiedOf("hello.txt");
  struct {
    const char* header;
    std::string value;
    unsigned status;
  } cases[] = {
      {"If-Modified-Since", FormatHttpDate(m), 304},
      {"If-Modified-Since", FormatHttpDate(m + 3600), 304},
      {"If-Modified-Since", FormatHttpDate(m - 1), 200},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", FormatHttpDate(m - 1), 412},
      {"If-Unmodified-Since", FormatHttpDate(m), 200},
  };
  for (const auto& c : cases) {
    auto r = Get("/public/hello.txt", {{c.header, c.value}});
    EXPECT_EQ(r->status(), c.status) << c.header << ": " << c.value;
    // A 304 describes no content, so body and type are absent, but Last-Modified remains for the
    // client's cache.
    if (c.status == 304) {
      EXPECT_EQ(r->response().body(), "");
      EXPECT_EQ(HeaderOf(*r, "Content-Type"), "");
      EXPECT_EQ(HeaderOf(*r, "Last-Modified"), FormatHttpDate(m));
    }
  }
}

TEST_F(StaticFiles, EntityTagsAnswerIfNoneMatch) {
  const std::string etag = HeaderOf(*Get("/public/hello.txt"), "ETag");
  ASSERT_GE(etag.size(), 3u);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');
  EXPECT_NE(HeaderOf(*Get("/public/STYLE.CSS"), "ETag"), etag);
  std::time_t m = ModifiedOf("hello.txt");
  struct {
    std::string if_none_match;
    std::string if_modified_since;
    verb method;
    unsigned status;
  } cases[] = {
      {etag, "", verb::get, 304},
      {etag, "", verb::head, 304},
      {"*", "", verb::get, 304},
      {"W/" + etag, "", verb::get, 304},
      {"\"other\" , " + etag, "", verb::get, 304},
      {"\"other\"", "", verb::get, 200},
      {"W/\"other\", \"more\"", "", verb::get, 200},
      // The tag decides over the date when both are sent.
      {"\"other\"", FormatHttpDate(m + 3600), verb::get, 200},
  };
  for (const auto& c : cases) {
    testing::Headers h = {{"If-None-Match", c.if_none_match}};
    if (!c.if_modified_since.empty()) h.push_back({"If-Modified-Since", c.if_modified_since});
    auto r = Get("/public/hello.txt", h, c.method);
    EXPECT_EQ(r->status(), c.status) << c.if_none_match;
    EXPECT_EQ(HeaderOf(*r, "ETag"), etag) << c.if_none_match;
    if (c.status == 304) {
      EXPECT_EQ(HeaderOf(*r, "Content-Type"), "") << c.if_none_match;
    }
  }
  // New bytes, a new tag: the old one no longer matches.
  const fs::path file = *top_ / "www" / "changing.txt";
  Write(file, "one");
  const std::string first = HeaderOf(*Get("/public/changing.txt"), "ETag");
  Write(file, "two!");
  EXPECT_NE(HeaderOf(*Get("/public/changing.txt"), "ETag"), first);
  EXPECT_EQ(Get("/public/changing.txt", {{"If-None-Match", first}})->status(), 200u);
  fs::remove(file);
}

TEST_F(StaticFiles, VersionedAddressesAreKeptForAYearWhileTheTreeIsUnchanged) {
  const std::string root = MountRoot(*top_ / "www");
  const std::string version = AssetVersion(root);
  ASSERT_EQ(version.size(), 12u);
  auto current = Get("/public/~" + version + "/hello.txt");
  EXPECT_EQ(current->status(), 200u);
  EXPECT_EQ(HeaderOf(*current, "Cache-Control"), kVersionedCacheControl);
  EXPECT_EQ(HeaderOf(*current, "ETag"), HeaderOf(*Get("/public/hello.txt"), "ETag"));
  // Another version's address: the file as it is now, without the promise.
  auto stale = Get("/public/~000000000000/hello.txt");
  EXPECT_EQ(stale->status(), 200u);
  EXPECT_NE(HeaderOf(*stale, "Cache-Control"), kVersionedCacheControl);
  // Not a version: an ordinary (missing) path.
  EXPECT_EQ(Get("/public/~" + version.substr(0, 11) + "/hello.txt")->status(), 404u);
  EXPECT_EQ(Get("/public/~" + version + "/../secret.txt")->status(), 404u);
  // Any change of any file moves the version on, once a second has passed.
  Write(*top_ / "www" / "added.txt", "new");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (AssetVersion(root) == version && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(AssetVersion(root), version);
  EXPECT_NE(HeaderOf(*Get("/public/~" + version + "/hello.txt"), "Cache-Control"),
            kVersionedCacheControl);
  fs::remove(*top_ / "www" / "added.txt");
}

// Each resource ends up at a single address: directories gain a slash, files lose theirs, and
// index.html becomes its directory. That slash matters because the relative links in a listing
// resolve against it. The query is kept and the path is escaped.
TEST_F(StaticFiles, RedirectsForDirectoriesFilesAndIndexHtml) {
  struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/public/sub", "/public/sub/"},
      {"/public/sub?x=1", "/public/sub/?x=1"},
      {"/public/docs/b", "/public/docs/b/"},
      {"/public/hello.txt/", "/public/hello.txt"},
      {"/public/hello.txt//", "/public/hello.txt"},
      {"/public/sub/index.html", "/public/sub/"},
      {"/public/index.html", "/public/"},
      {"/public/dir%20with%20space", "/public/dir%20with%20space/"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r->status(), 301u) << c.target;
    EXPECT_EQ(HeaderOf(*r, "Location"), c.location) << c.target;
  }
}

TEST_F(StaticFiles, WithoutListingsADirectoryIsNotFoundButItsIndexIsServed) {
  SetDirectoryListing(false);
  auto docs = Get("/public/docs/");
  auto index = Get("/public/sub/");
  auto head = Get("/public/odd/", {}, verb::head);
  SetDirectoryListing(true);
  EXPECT_EQ(docs->status(), 404u);
  EXPECT_EQ(docs->response().body(), "404 page not found");
  EXPECT_EQ(head->status(), 404u);
  EXPECT_EQ(index->status(), 200u);
  EXPECT_EQ(Get("/public/docs")->status(), 301u) << "the redirect to the slash is kept";
}

// Entries are sorted by name, and directories end in a slash.
TEST_F(StaticFiles, DirectoryListingEscapesNamesAndLinks) {
  auto docs = Get("/public/docs/");
  EXPECT_EQ(docs->status(), 200u);
  EXPECT_EQ(HeaderOf(*docs, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(docs->response().body(),
            "<pre>\n<a href=\"a.txt\">a.txt</a>\n<a href=\"b/\">b/</a>\n</pre>\n");

  // The visible text is escaped for HTML only, the link first for the URL and then for HTML. So a
  // double quote is "&#34;" in the text but "%22" in the link, and "&", which a path may hold,
  // becomes "&amp;" in both. "x:y.txt" gets a leading "./" because a browser would otherwise take
  // "x" for a scheme.
  auto odd = Get("/public/odd/");
  EXPECT_EQ(odd->response().body(),
            "<pre>\n"
            "<a href=\"a&amp;b%20%3Cc%3E.txt\">a&amp;b &lt;c&gt;.txt</a>\n"
            "<a href=\"dir%20with%20space/\">dir with space/</a>\n"
            "<a href=\"q%22&#39;.txt\">q&#34;&#39;.txt</a>\n"
            "<a href=\"sp%20ace%23%3F.txt\">sp ace#?.txt</a>\n"
            "<a href=\"./x:y.txt\">x:y.txt</a>\n"
            "</pre>\n");

  auto root = Get("/public/");
  const std::string& body = root->response().body();
  // rfind with position 0 looks at the start alone, so this is a prefix test.
  EXPECT_EQ(body.rfind("<pre>\n", 0), 0u);
  for (const char* entry : {"<a href=\"docs/\">docs/</a>", "<a href=\"hello.txt\">hello.txt</a>"}) {
    EXPECT_NE(body.find(entry), std::string::npos) << body;
  }
}

TEST_F(StaticFiles, NothingOutsideTheMountWhateverTheSpelling) {
  const char* cases[] = {
      "/public/../secret.txt",
      "/public/%2e%2e/secret.txt",
      "/public/%2E%2E%2fsecret.txt",
      "/public/..%2fsecret.txt",
      "/public/..%2F..%2Fsecret.txt",
      "/public/sub/../../secret.txt",
      "/public/%252e%252e/secret.txt",
      "/public/%252e%252e%252fsecret.txt",
      "/public/..\\secret.txt",
      "/public/%5c..%5csecret.txt",
      "/public/.%2e/secret.txt",
      "/public/link-out/secret.txt",
      "/public/link-file",
      "/public/rel-out",
      "/public/link-out/www/../secret.txt",
      "/public/sibling-file",
      "/public/sibling-dir/secret.txt",
      "/public/sibling-abs",
      "/public/link-out/www-private/secret.txt",
      "/public/%00../secret.txt",
      "/public/hello.txt%00.png",
  };
  for (const char* target : cases) {
    auto r = Get(target);
    EXPECT_TRUE(r->status() == 404 || r->status() == 301 || r->status() == 400) << target;
    EXPECT_EQ(r->response().body().find("TOP SECRET"), std::string::npos) << target;
    EXPECT_TRUE(r->file() == std::nullopt) << target;
    if (r->status() == 301) {
      // A redirect may only lead back into the mount.
      EXPECT_EQ(HeaderOf(*r, "Location").rfind("/public/", 0), 0u) << target;
    }
  }
  EXPECT_EQ(Get("/public/missing.txt")->response().body(), "404 page not found");
  EXPECT_EQ(Get("/public/missing.txt")->status(), 404u);
}

TEST_F(StaticFiles, HeadIsAnsweredLikeGet) {
  // The connection drops the body of a HEAD reply and keeps its length.
  auto head = Get("/public/hello.txt", {}, verb::head);
  auto get = Get("/public/hello.txt");
  EXPECT_EQ(head->status(), 200u);
  // The body is still present at this stage, as it is for GET.
  EXPECT_EQ(head->response().body(), get->response().body());
  EXPECT_EQ(HeaderOf(*head, "Content-Type"), HeaderOf(*get, "Content-Type"));
  EXPECT_EQ(HeaderOf(*head, "Last-Modified"), HeaderOf(*get, "Last-Modified"));
}

TEST_F(StaticFiles, OnlyRegularFilesAndDirectoriesAreServed) {
  // A FIFO with no writer would hold open() (and with it an I/O thread)
  // for as long as nobody writes; a socket cannot be read at all.
  fs::path www = *top_ / "www";
  ASSERT_EQ(::mkfifo((www / "pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((www / "docs" / "pipe.txt").c_str(), 0644), 0);
  for (const char* target : {"/public/pipe", "/public/docs/pipe.txt"}) {
    // Asked for on another thread with a time limit, so a blocking open() fails the test instead
    // of hanging it.
    auto served = std::async(std::launch::async, [&] { return Get(target); });
    if (served.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << target << ": still waiting in open()";
      // Let the blocked open() go, so the test can end.
      std::string fifo =
          (www / std::string(target).substr(std::string("/public/").size())).string();
      // On Linux opening a FIFO for reading and writing does not block, and it counts as the
      // writer the stuck open() is waiting for.
      int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      // The descriptor stays open until the request has ended, so the reader does not lose its
      // writer too early.
      served.wait();
      ::close(unblock);
      continue;
    }
    auto c = served.get();
    EXPECT_EQ(c->status(), 404u) << target;
    EXPECT_EQ(c->response().body(), "404 page not found") << target;
  }
  // The directory listing still names the FIFO; it is just not served.
  EXPECT_NE(Get("/public/docs/")->response().body().find("pipe.txt"), std::string::npos);
  // The tree is shared, and the listing test compares docs/ byte for byte, so a leftover FIFO
  // would break it.
  fs::remove(www / "pipe");
  fs::remove(www / "docs" / "pipe.txt");
}

TEST(FileReply, LargeFilesAreStreamedAndStatusIsSetAtOnce) {
  fs::path dir = plexora::testing::MakeTempDir("plexora-file");
  std::string big(200000, 'x');
  // Overwrites as many bytes as it inserts, so the file stays 200000 bytes long.
  big.replace(0, kPng.size(), kPng);
  Write(dir / "render.bin", big);

  Context c(testing::MakeRequest(verb::get, "/api/render?url=x", {{"Range", "bytes=100000-"}}),
            "127.0.0.1:1");
  // Called without an engine or a connection, which shows that status, headers and slice are
  // settled when File returns, before a byte is sent.
  c.File(dir / "render.bin");
  EXPECT_EQ(c.status(), 206u);
  EXPECT_TRUE(c.written());
  ASSERT_TRUE(c.file());
  const FileSlice* slice = FileSliceOf(c);
  ASSERT_NE(slice, nullptr);
  // From offset 100000 to the end of 200000 bytes leaves a slice of 100000.
  EXPECT_EQ(slice->offset, 100000u);
  EXPECT_EQ(slice->length, 100000u);
  EXPECT_EQ(c.response().body(), "") << "a large file was read into memory";
  // The type is sniffed from the start of the file, although the requested range begins far behind
  // the signature.
  EXPECT_EQ(HeaderOf(c, "Content-Type"), "image/png");

  Context missing(testing::MakeRequest(verb::get, "/x"), "127.0.0.1:1");
  missing.File(dir / "nope.png");
  EXPECT_EQ(missing.status(), 404u);
  EXPECT_FALSE(missing.file());
  fs::remove_all(dir);
}

// The three spellings of one instant are the usual HTTP form, the older one with a two-digit year
// (94 is read as 1994), and the asctime form, which pads the day with a blank. Parsing is strict:
// a zone other than GMT, a one-digit day in the first form, an unknown month or an hour of 25 is
// refused.
TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHttpDate(text), std::optional<std::time_t>(784111777)) << text;
  }
  for (const char* bad :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(bad)) << bad;
  }
}

// Leading blanks before a tag are skipped. "<pre" begins like "<p", but the next character
// continues the name, so it is plain text. A NUL byte marks the data as binary, while empty
// content counts as text.
TEST(Sniff, WhatwgSignatures) {
  struct {
    // A std::string rather than a C string, since some of the samples contain NUL bytes and need
    // an explicit length.
    std::string head;
    const char* type;
  } cases[] = {
      {"  <!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<html><body>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre", "text/plain; charset=utf-8"},  // the tag name must end
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {std::string(kPng), "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("a\0b", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.head), c.type) << c.head;
}

}  // namespace
}  // namespace plexora::http
