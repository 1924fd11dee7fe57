#include "http/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/ascii.h"
#include "http/compression.h"
#include "http/file_cache.h"
#include "http/path_repair.h"
#include "http/router.h"

namespace plexora::http {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> directory_listing{false};

constexpr std::string_view kNotFound = "404 page not found";

// A FIFO or a device inside a mount would block an I/O thread in open():
// nothing is opened waiting, and only regular files and directories are
// served (O_NONBLOCK changes nothing for those).
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// Files up to this size go out in one write with their headers.
constexpr uint64_t kInlineLimit = 64 * 1024;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
bool ReadAt(int fd, uint64_t offset, size_t n, std::string& out) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return true;
}

void NotFound(FileReplyPlan& plan, Response& response) {
  plan.status = 404;
  plan.stream = false;
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  plan.body = std::string(kNotFound);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

std::optional<uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string_view ContentTypeByExtension(std::string_view file_name) {
  size_t slash = file_name.find_last_of('/');
  if (slash != std::string_view::npos) file_name = file_name.substr(slash + 1);
  size_t dot = file_name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = LowerCopy(file_name.substr(dot + 1));
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"css", "text/css; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"gif", "image/gif"},
      {"gz", "application/gzip"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"md", "text/markdown; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"ogg", "audio/ogg"},
      {"otf", "font/otf"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"wav", "audio/wav"},
      {"webm", "video/webm"},
      {"webmanifest", "application/manifest+json"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"xml", "text/xml; charset=utf-8"},
      {"zip", "application/zip"},
  };
  for (const Entry& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

std::string_view SniffContentType(std::string_view head) {
  if (head.size() > 512) head = head.substr(0, 512);

  // Markup may follow white space; the signature must end the tag name.
  std::string_view body = head;
  while (!body.empty() && (body.front() == '\t' || body.front() == '\n' || body.front() == '\x0c' ||
                           body.front() == '\r' || body.front() == ' ')) {
    body.remove_prefix(1);
  }
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view sig : kHtml) {
    if (StartsWithFold(body, sig) && body.size() > sig.size() &&
        (body[sig.size()] == ' ' || body[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (StartsWith(body, "<?xml")) return "text/xml; charset=utf-8";

  struct Signature {
    std::string_view prefix, type;
  };
  static constexpr Signature kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {"ID3", "audio/mpeg"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const Signature& s : kExact) {
    if (StartsWith(head, s.prefix)) return s.type;
  }
  if (head.size() >= 14 && StartsWith(head, "RIFF") && head.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (head.size() >= 12 && StartsWith(head, "RIFF") && head.substr(8, 4) == "WAVE") {
    return "audio/wave";
  }
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "video/mp4";

  for (char ch : head) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  // A tiny scanner over the three forms HTTP/1.1 allows.
  size_t pos = 0;
  auto number = [&](size_t min_digits, size_t max_digits) -> std::optional<int> {
    size_t start = pos;
    int v = 0;
    while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
      v = v * 10 + (text[pos++] - '0');
    }
    if (pos - start < min_digits) return std::nullopt;
    return v;
  };
  auto literal = [&](std::string_view s) {
    if (text.substr(pos, s.size()) != s) return false;
    pos += s.size();
    return true;
  };
  auto month = [&]() -> std::optional<int> {
    for (int m = 0; m < 12; ++m) {
      if (literal(kMonths[m])) return m;
    }
    return std::nullopt;
  };
  auto clock = [&](std::tm& tm) {
    auto h = number(2, 2);
    if (!h || !literal(":")) return false;
    auto mi = number(2, 2);
    if (!mi || !literal(":")) return false;
    auto s = number(2, 2);
    if (!s) return false;
    tm.tm_hour = *h, tm.tm_min = *mi, tm.tm_sec = *s;
    return *h < 24 && *mi < 60 && *s < 61;
  };

  std::tm tm{};
  size_t comma = text.find(',');
  if (comma == 3) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    pos = 4;
    if (!literal(" ")) return std::nullopt;
    auto d = number(2, 2);
    if (!d || !literal(" ")) return std::nullopt;
    auto m = month();
    if (!m || !literal(" ")) return std::nullopt;
    auto y = number(4, 4);
    if (!y || !literal(" ") || !clock(tm) || !literal(" GMT") || pos != text.size()) {
      return std::nullopt;
    }
    tm.tm_mday = *d, tm.tm_mon = *m, tm.tm_year = *y - 1900;
  } else if (comma != std::string_view::npos) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    pos = comma + 1;
    if (!literal(" ")) return std::nullopt;
    auto d = number(2, 2);
    if (!d || !literal("-")) return std::nullopt;
    auto m = month();
    if (!m || !literal("-")) return std::nullopt;
    auto y = number(2, 2);
    if (!y || !literal(" ") || !clock(tm) || !literal(" GMT") || pos != text.size()) {
      return std::nullopt;
    }
    tm.tm_mday = *d, tm.tm_mon = *m, tm.tm_year = *y < 70 ? *y + 100 : *y;
  } else {
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (text.size() < 4) return std::nullopt;
    pos = 4;
    auto m = month();
    if (!m || !literal(" ")) return std::nullopt;
    if (pos < text.size() && text[pos] == ' ') ++pos;
    auto d = number(1, 2);
    if (!d || !literal(" ") || !clock(tm) || !literal(" ")) return std::nullopt;
    auto y = number(4, 4);
    if (!y || pos != text.size()) return std::nullopt;
    tm.tm_mday = *d, tm.tm_mon = *m, tm.tm_year = *y - 1900;
  }
  if (tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  return timegm(&tm);
}

std::optional<std::vector<ByteRange>> ParseByteRanges(std::string_view header, uint64_t size) {
  std::vector<ByteRange> ranges;
  header = Trim(header);
  if (header.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  // Another unit is not ours to honour; the whole file is the answer.
  if (!StartsWith(header, kUnit)) return ranges;
  std::string_view specs = header.substr(kUnit.size());
  bool no_overlap = false;
  size_t i = 0;
  while (i <= specs.size()) {
    size_t j = specs.find(',', i);
    if (j == std::string_view::npos) j = specs.size();
    std::string_view spec = Trim(specs.substr(i, j - i));
    i = j + 1;
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = Trim(spec.substr(0, dash));
    std::string_view last = Trim(spec.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // "-N": the last N bytes.
      auto n = ParseDigits(last);
      if (!n) return std::nullopt;
      if (*n == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      uint64_t take = std::min(*n, size);
      r.start = size - take;
      r.length = take;
    } else {
      auto start = ParseDigits(first);
      if (!start) return std::nullopt;
      if (*start >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *start;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto end = ParseDigits(last);
        if (!end || *end < r.start) return std::nullopt;
        r.length = std::min(*end, size - 1) - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (ranges.empty()) {
    if (no_overlap) return std::nullopt;
    return std::nullopt;  // "bytes=" with nothing in it
  }
  return ranges;
}

FileReplyPlan PrepareFileReply(const Request& request, const fs::path& path, Response& response) {
  Fd file;
  file.fd = ::open(path.c_str(), kOpenFlags);
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    FileReplyPlan plan;
    NotFound(plan, response);
    return plan;
  }
  FileReplyPlan plan =
      PrepareOpenFileReply(request, file.fd, st, path.filename().native(), response);
  if (plan.stream) {
    plan.fd = file.fd;
    file.fd = -1;
  }
  return plan;
}

// The file's entity tag: its size, modification time (to the nanosecond)
// and inode, which change together with its bytes on any ordinary write or
// replacement.
// A copy in a content coding is other bytes, so it has a tag of its own.
std::string EntityTag(const struct stat& st, std::string_view coding) {
  char tag[80];
  std::snprintf(tag, sizeof tag, "%llx-%llx-%llx", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                static_cast<unsigned long long>(st.st_ino));
  std::string out = "\"";
  out += tag;
  if (!coding.empty()) {
    out += '-';
    out += coding;
  }
  out += '"';
  return out;
}

namespace {

// True when an If-None-Match list names `etag` (compared weakly, as that
// header asks) or is "*".
bool NoneMatchHits(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == etag) return true;
  }
  return false;
}

// The reply of the file with `st`, its bytes read from `fd` or, when
// `kept` is set, taken from there with the texts of its headers.
FileReplyPlan PrepareReply(const Request& request, int fd, const CachedFile* kept,
                           const struct stat& st, std::string_view name, Response& response,
                           std::string_view coding) {
  FileReplyPlan plan;
  const auto size = static_cast<uint64_t>(st.st_size);
  const std::time_t modified = st.st_mtim.tv_sec;
  const bool get_or_head =
      request.method() == http::verb::get || request.method() == http::verb::head;

  // Preconditions, in the order RFC 7232 gives them.
  if (auto ius = request.find(http::field::if_unmodified_since); ius != request.end()) {
    if (auto t = ParseHttpDate(ius->value()); t && modified > *t) {
      plan.status = 412;
      return plan;
    }
  }
  if (kept != nullptr) {
    if (!kept->last_modified.empty()) response.set(http::field::last_modified, kept->last_modified);
  } else if (modified > 0) {
    // Most requests ask for the few files a page is made of: each thread
    // keeps the text of the last few modification times.
    struct Cached {
      std::time_t at = 0;
      std::string text;
    };
    thread_local std::array<Cached, 8> dates;
    Cached& slot = dates[static_cast<size_t>(modified) % dates.size()];
    if (slot.at != modified || slot.text.empty()) {
      slot.at = modified;
      slot.text = FormatHttpDate(modified);
    }
    response.set(http::field::last_modified, slot.text);
  }
  std::string own_tag;
  if (kept == nullptr || !coding.empty()) own_tag = EntityTag(st, coding);
  const std::string_view etag = own_tag.empty() ? std::string_view(kept->etag) : own_tag;
  response.set(http::field::etag, etag);
  if (auto inm = request.find(http::field::if_none_match); inm != request.end()) {
    if (NoneMatchHits(inm->value(), etag)) {
      plan.status = get_or_head ? 304 : 412;
      response.erase(http::field::content_type);
      return plan;
    }
  }
  if (get_or_head && request.find(http::field::if_none_match) == request.end()) {
    if (auto ims = request.find(http::field::if_modified_since); ims != request.end()) {
      if (auto t = ParseHttpDate(ims->value()); t && modified <= *t) {
        plan.status = 304;
        response.erase(http::field::content_type);
        return plan;
      }
    }
  }

  if (response.find(http::field::content_type) == response.end()) {
    std::string_view type = kept != nullptr ? kept->content_type : ContentTypeByExtension(name);
    std::string head;
    if (type.empty()) {
      if (!ReadAt(fd, 0, 512, head)) {
        NotFound(plan, response);
        return plan;
      }
      type = SniffContentType(head);
    }
    response.set(http::field::content_type, type);
  }
  response.set(http::field::accept_ranges, "bytes");

  plan.status = 200;
  plan.slice = {0, size};
  auto range = request.find(http::field::range);
  bool use_range = get_or_head && range != request.end();
  if (use_range) {
    // If-Range with the file's tag or its date: ranges only while the file
    // is unchanged.
    if (auto if_range = request.find(http::field::if_range); if_range != request.end()) {
      if (if_range->value().starts_with("\"")) {
        use_range = if_range->value() == etag;
      } else {
        auto t = ParseHttpDate(if_range->value());
        use_range = t && *t == modified;
      }
    }
  }
  if (use_range) {
    auto ranges = ParseByteRanges(range->value(), size);
    if (!ranges) {
      plan.status = 416;
      response.set(http::field::content_range, "bytes */" + std::to_string(size));
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      plan.body = "invalid range: failed to overlap";
      return plan;
    }
    uint64_t total = 0;
    for (const ByteRange& r : *ranges) total += r.length;
    // One range is answered as asked. Several ranges, or ranges that add
    // up to more than the file (a cheap way to make a server send a lot),
    // get the whole file.
    if (ranges->size() == 1 && total <= size) {
      const ByteRange& r = ranges->front();
      plan.status = 206;
      plan.slice = {r.start, r.length};
      response.set(http::field::content_range, "bytes " + std::to_string(r.start) + "-" +
                                                   std::to_string(r.start + r.length - 1) + "/" +
                                                   std::to_string(size));
    }
  }

  // Small files are read now, so they go out with their headers in one
  // write (a HEAD reply takes its length from the body it does not send).
  if (kept != nullptr) {
    plan.body.assign(kept->bytes, static_cast<size_t>(plan.slice.offset),
                     static_cast<size_t>(plan.slice.length));
    return plan;
  }
  if (plan.slice.length <= kInlineLimit) {
    if (!ReadAt(fd, plan.slice.offset, plan.slice.length, plan.body)) {
      NotFound(plan, response);
      return plan;
    }
    // A file that shrank under us is sent as it now is, consistently.
    plan.slice.length = plan.body.size();
    return plan;
  }
  plan.stream = true;
  return plan;
}

}  // namespace

FileReplyPlan PrepareOpenFileReply(const Request& request, int fd, const struct stat& st,
                                   std::string_view name, Response& response,
                                   std::string_view coding) {
  return PrepareReply(request, fd, nullptr, st, name, response, coding);
}

const FileSlice* FileSliceOf(Context& c) { return c.file_slice(); }

std::string DirectoryListing(const std::vector<std::string>& names) {
  std::string out = "<pre>\n";
  for (const std::string& name : names) {
    std::string href = EscapePath(name);
    // A name such as "a:b" would read as a URL scheme.
    if (href.find(':') != std::string::npos) href = "./" + href;
    std::string text;
    for (char c : name) {
      switch (c) {
        case '&':
          text += "&amp;";
          break;
        case '<':
          text += "&lt;";
          break;
        case '>':
          text += "&gt;";
          break;
        case '"':
          text += "&#34;";
          break;
        case '\'':
          text += "&#39;";
          break;
        default:
          text += c;
      }
    }
    // The href is escaped: it holds no quote, "<" or "&" left to break out.
    std::string safe_href;
    for (char c : href) {
      if (c == '&') {
        safe_href += "&amp;";
      } else if (c == '\'') {
        safe_href += "&#39;";
      } else {
        safe_href += c;
      }
    }
    out += "<a href=\"" + safe_href + "\">" + text + "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

namespace {

// The canonical form of `p` (symlinks resolved); nullopt when it does not exist.
std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool Inside(const std::string& real, const std::string& root) {
  if (real == root) return true;
  if (root == "/") return true;
  return real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
         real[root.size()] == '/';
}

// A descriptor of the directory `root`, opened again at most once a second
// per thread: a mount that appears, or is replaced, is seen within that time.
int RootDirectory(const std::string& root) {
  struct Cached {
    Fd dir;
    std::chrono::steady_clock::time_point opened;
  };
  thread_local std::map<std::string, Cached, std::less<>> cache;
  auto now = std::chrono::steady_clock::now();
  Cached& c = cache[root];
  if (c.dir.fd < 0 || now - c.opened > std::chrono::seconds(1)) {
    if (c.dir.fd >= 0) ::close(c.dir.fd);
    c.dir.fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    c.opened = now;
  }
  return c.dir.fd;
}

// Opens `rel` (relative, already cleaned) under the directory `root` such
// that neither ".." nor a symlink leads outside it; -1 when there is no such
// file inside. The kernel checks every step itself where it can (openat2
// with RESOLVE_BENEATH); where it cannot, or refuses a step such as an
// absolute symlink, the canonical path must lie inside the root.
int OpenBeneath(const std::string& root, const std::string& rel) {
  static std::atomic<bool> have_openat2{true};
  if (have_openat2.load(std::memory_order_relaxed)) {
    int dir = RootDirectory(root);
    if (dir < 0) return -1;
    struct open_how how {};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS || errno == EPERM) {
      have_openat2.store(false, std::memory_order_relaxed);
    } else if (errno != EXDEV) {
      return -1;
    }
    // EXDEV: the walk would leave the directory, or meets an absolute
    // symlink; the canonical path decides whether it ends inside after all.
  }
  auto real_root = RealPath(root);
  if (!real_root) return -1;
  auto real = RealPath(root + "/" + rel);
  if (!real || !Inside(*real, *real_root)) return -1;
  return ::open(real->c_str(), kOpenFlags);
}

void ReplyNotFound(Context& c) { c.Data(404, "text/plain; charset=utf-8", std::string(kNotFound)); }

// A 301 to `location` (a decoded path, escaped here), with the query kept.
void LocalRedirect(Context& c, std::string location) {
  std::string target = EscapePath(location);
  if (!c.query().empty()) {
    target += '?';
    target += c.query();
  }
  c.Redirect(301, target);
}

// Answers with the open regular file `fd`; a large one is streamed from it,
// and the context then owns it (`fd` becomes -1).
void ReplyWithFile(Context& c, int& fd, const struct stat& st, std::string_view name,
                   std::string path) {
  FileReplyPlan plan = PrepareOpenFileReply(c.request(), fd, st, name, c.response());
  c.Data(plan.status, {}, std::move(plan.body));
  if (plan.stream) {
    c.StreamFile(fd, plan.slice, std::move(path));
    fd = -1;
  }
}

// "/~<12 hex digits>" at the start of a mount's path: the version's text.
std::string_view VersionSegment(std::string_view upath) {
  constexpr size_t kLength = 12;
  if (upath.size() < 3 + kLength || upath.substr(0, 2) != "/~" || upath[2 + kLength] != '/')
    return {};
  std::string_view v = upath.substr(2, kLength);
  for (char ch : v) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return {};
  }
  return v;
}

// Answers from the kept copy of the file `name` under `root` as the
// ordinary way would from the file itself; false, with nothing written, when
// the reply needs the file (a compressed copy not made yet).
bool ReplyWithKeptFile(Context& c, const std::string& root, const std::string& name,
                       const CachedFile& kept, bool versioned) {
  std::string_view coding;
  std::shared_ptr<const std::string> copy;
  if (kept.compressible && c.header("Range").empty()) {
    std::string_view accept = c.header("Accept-Encoding");
    for (std::string_view wanted : {"br", "gzip"}) {
      if (!AcceptsCoding(accept, wanted)) continue;
      auto current = CurrentCompressedFile(root + name, kept.st, wanted);
      if (!current) return false;
      if (*current == nullptr) continue;
      coding = wanted;
      copy = std::move(*current);
      break;
    }
  }
  if (versioned) c.SetHeader("Cache-Control", kVersionedCacheControl);
  if (kept.compressible) c.AddHeader("Vary", "Accept-Encoding");
  FileReplyPlan plan = PrepareReply(c.request(), -1, &kept, kept.st, name, c.response(), coding);
  if (copy != nullptr && plan.status == 200) {
    c.response().erase(boost::beast::http::field::accept_ranges);
    c.SetHeader("Content-Encoding", coding);
    plan.body = *copy;
  }
  c.Data(plan.status, {}, std::move(plan.body));
  return true;
}

void ServeStatic(Context& c, const std::string& root, std::string_view upath) {
  bool versioned = false;
  if (std::string_view v = VersionSegment(upath); !v.empty()) {
    versioned = v == AssetVersion(root);
    upath.remove_prefix(2 + v.size());
  }
  // The router hands over the decoded rest of the path. A NUL or a backslash
  // has no business in a public file name; refusing them keeps every
  // spelling of a path to one meaning.
  if (upath.empty() || upath.front() != '/' ||
      upath.find_first_of(std::string_view("\0\\", 2)) != std::string_view::npos) {
    ReplyNotFound(c);
    return;
  }
  // Only redirects need it.
  auto request_path = [&c] { return DecodePath(c.path()).value_or(std::string(c.path())); };

  constexpr std::string_view kIndex = "/index.html";
  if (upath.size() >= kIndex.size() && upath.substr(upath.size() - kIndex.size()) == kIndex) {
    if (std::string asked = request_path(); asked.size() >= kIndex.size()) {
      LocalRedirect(c, asked.substr(0, asked.size() - kIndex.size() + 1));
      return;
    }
  }

  std::string name = CleanPath(upath);  // rooted; ".." can no longer climb
  std::string rel = name.substr(1);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  const bool wants_dir = upath.back() == '/';
  FileCache& cache = FileCache::Local();
  if (!wants_dir) {
    if (const CachedFile* kept = cache.Find(root, rel);
        kept != nullptr && ReplyWithKeptFile(c, root, name, *kept, versioned)) {
      return;
    }
  }
  Fd file;
  file.fd = OpenBeneath(root, rel);
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
    ReplyNotFound(c);
    return;
  }

  if (S_ISDIR(st.st_mode)) {
    if (!wants_dir) {
      LocalRedirect(c, request_path() + "/");
      return;
    }
    Fd index;
    index.fd = OpenBeneath(root, rel.empty() ? "index.html" : rel + "/index.html");
    struct stat ist {};
    if (index.fd >= 0 && ::fstat(index.fd, &ist) == 0 && S_ISREG(ist.st_mode)) {
      c.SetHeader("Content-Type", "text/html; charset=utf-8");
      ReplyWithFile(c, index.fd, ist, "index.html",
                    root + "/" + (rel.empty() ? "index.html" : rel + "/index.html"));
      return;
    }
    if (!directory_listing.load(std::memory_order_relaxed)) {
      ReplyNotFound(c);
      return;
    }
    DIR* dir = ::fdopendir(file.fd);
    if (dir == nullptr) {
      ReplyNotFound(c);
      return;
    }
    file.fd = -1;  // the DIR owns it now
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      std::string entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
        struct stat est {};
        is_dir = ::fstatat(::dirfd(dir), e->d_name, &est, 0) == 0 && S_ISDIR(est.st_mode);
      }
      if (is_dir) entry += '/';
      names.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    c.Data(200, "text/html; charset=utf-8", DirectoryListing(names));
    return;
  }

  if (!S_ISREG(st.st_mode)) {
    ReplyNotFound(c);
    return;
  }
  if (wants_dir) {
    std::string trimmed = request_path();
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    LocalRedirect(c, trimmed);
    return;
  }
  // The file at this version's address does not change.
  if (versioned) c.SetHeader("Cache-Control", kVersionedCacheControl);
  if (CompressibleName(name)) {
    c.AddHeader("Vary", "Accept-Encoding");
    // A range is of the file's own bytes.
    if (c.header("Range").empty()) {
      std::string_view accept = c.header("Accept-Encoding");
      for (std::string_view coding : {"br", "gzip"}) {
        if (!AcceptsCoding(accept, coding)) continue;
        auto copy = CompressedFile(root + name, file.fd, st, coding);
        if (!copy) continue;
        FileReplyPlan plan =
            PrepareOpenFileReply(c.request(), file.fd, st, name, c.response(), coding);
        if (plan.status == 200) {
          c.response().erase(boost::beast::http::field::accept_ranges);
          c.SetHeader("Content-Encoding", coding);
          plan.body = *copy;
        }
        c.Data(plan.status, {}, std::move(plan.body));
        cache.Keep(root, RootDirectory(root), rel, file.fd, st);
        return;
      }
    }
  }
  // The type follows the name that was asked for, even through a symlink.
  ReplyWithFile(c, file.fd, st, name, root + name);
  if (file.fd >= 0) cache.Keep(root, RootDirectory(root), rel, file.fd, st);
}

}  // namespace

std::string AssetVersion(const std::string& root) {
  struct Known {
    std::chrono::steady_clock::time_point at;
    std::string version;
  };
  static std::mutex mu;
  static std::map<std::string, Known> known;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    auto it = known.find(root);
    if (it != known.end() && now - it->second.at < std::chrono::seconds(1))
      return it->second.version;
  }
  // FNV-1a over every file's name, size and modification time, in name
  // order.
  std::vector<std::string> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (entries.size() >= 10000) break;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    char line[96];
    std::snprintf(line, sizeof line, " %llx %lld.%09ld",
                  static_cast<unsigned long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    entries.push_back(it->path().lexically_relative(root).string() + line);
  }
  std::sort(entries.begin(), entries.end());
  uint64_t h = 1469598103934665603ull;
  for (const auto& e : entries) {
    for (unsigned char ch : e) h = (h ^ ch) * 1099511628211ull;
    h = (h ^ '\n') * 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  std::string version(hex, 12);
  std::lock_guard lock(mu);
  known[root] = {now, version};
  return version;
}

std::string MountRoot(const fs::path& root) {
  std::string absolute = fs::absolute(root).lexically_normal().string();
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return absolute;
}

void SetDirectoryListing(bool on) { directory_listing.store(on, std::memory_order_relaxed); }

Handler StaticFiles(fs::path root) {
  // Relative mounts are taken from the working directory at mount time;
  // the directory itself is looked up on each request, so it may appear,
  // or be replaced, while the server runs.
  std::string absolute = MountRoot(root);
  WarmCompressedFiles(absolute);
  return [absolute](Context& c) -> boost::asio::awaitable<void> {
    ServeStatic(c, absolute, c.param("filepath"));
    co_return;
  };
}

void MountStatic(Engine& engine, const std::string& prefix, fs::path root) {
  Handler h = StaticFiles(std::move(root));
  std::string pattern = prefix + "/*filepath";
  engine.GET(pattern, {h});
  engine.HEAD(pattern, {h});
}

}  // namespace plexora::http
