#include "http/compression.h"

#include <brotli/encode.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/ascii.h"
#include "http/run_blocking.h"

namespace plexora::http {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The weight of one Accept-Encoding element's parameters: 1 unless a
// "q=" says otherwise.
double Weight(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      try {
        return std::stod(std::string(p.substr(2)));
      } catch (...) {
        return 0;
      }
    }
  }
  return 1;
}

struct Copy {
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool pending = false;  // a compression of these bytes is under way
  std::shared_ptr<const std::string> br, gz;
};

struct Cache {
  std::mutex mu;
  std::map<std::string, Copy> files;
};

Cache& TheCache() {
  static auto* c = new Cache();
  return *c;
}

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool Same(const Copy& c, const struct stat& st) {
  return c.ino == st.st_ino && c.size == st.st_size && c.mtime_ns == MtimeNs(st);
}

// Reads the open file `fd` (closing it) and stores both copies as those of
// `path`.
void Compress(const std::string& path, int fd) {
  struct stat st {};
  std::string data;
  bool read_all = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  static_cast<size_t>(st.st_size) <= kMaxCompressedFile;
  if (read_all) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    read_all = got == data.size();
  }
  ::close(fd);
  std::shared_ptr<const std::string> br, gz;
  if (read_all) {
    // A copy that is not smaller is not worth sending.
    if (auto b = Brotli(data, BROTLI_MAX_QUALITY); b && b->size() < data.size()) {
      br = std::make_shared<const std::string>(std::move(*b));
    }
    if (auto g = Gzip(data, 9); g && g->size() < data.size()) {
      gz = std::make_shared<const std::string>(std::move(*g));
    }
  }
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mu);
  Copy& c = cache.files[path];
  c.pending = false;
  if (!read_all) return;
  c.ino = st.st_ino;
  c.size = st.st_size;
  c.mtime_ns = MtimeNs(st);
  c.br = std::move(br);
  c.gz = std::move(gz);
}

// Starts a compression of `path` from `fd` unless one is under way, with
// the cache locked; takes `fd` over either way.
void ScheduleLocked(Cache& cache, const std::string& path, int fd) {
  Copy& c = cache.files[path];
  if (c.pending || fd < 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  c.pending = true;
  boost::asio::post(BlockingPool(), [path, fd] { Compress(path, fd); });
}

}  // namespace

bool AcceptsCoding(std::string_view accept, std::string_view coding) {
  std::optional<double> named, any;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view name = Trim(item.substr(0, semi));
    double w = Weight(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    if (EqualFold(name, coding)) named = w;
    if (name == "*") any = w;
  }
  if (named) return *named > 0;
  return any && *any > 0;
}

bool CompressibleName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext;
  for (char ch : name.substr(dot + 1)) ext += AsciiLower(ch);
  for (const char* e : {"js", "mjs", "css", "html", "htm", "svg", "json", "map", "txt", "xml"}) {
    if (ext == e) return true;
  }
  return false;
}

std::shared_ptr<const std::string> CompressedFile(const std::string& path, int fd,
                                                  const struct stat& st, std::string_view coding) {
  if (static_cast<size_t>(st.st_size) > kMaxCompressedFile) return nullptr;
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mu);
  auto it = cache.files.find(path);
  if (it != cache.files.end() && Same(it->second, st)) {
    return coding == "br" ? it->second.br : it->second.gz;
  }
  if (it == cache.files.end() || !it->second.pending) {
    ScheduleLocked(cache, path, ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  }
  return nullptr;
}

std::optional<std::shared_ptr<const std::string>> CurrentCompressedFile(const std::string& path,
                                                                        const struct stat& st,
                                                                        std::string_view coding) {
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mu);
  auto it = cache.files.find(path);
  if (it == cache.files.end() || !Same(it->second, st)) return std::nullopt;
  return coding == "br" ? it->second.br : it->second.gz;
}

void WarmCompressedFiles(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  Cache& cache = TheCache();
  size_t seen = 0;
  for (const auto& entry : it) {
    // A mount of a huge tree is not worth walking at start.
    if (++seen > 10000) break;
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec) ||
        !CompressibleName(entry.path().filename().native())) {
      continue;
    }
    if (entry.file_size(ec) > kMaxCompressedFile) continue;
    std::string path = entry.path().lexically_normal().string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    std::lock_guard lock(cache.mu);
    ScheduleLocked(cache, path, fd);
  }
}

std::optional<std::string> Gzip(std::string_view data, int level) {
  z_stream z{};
  // 16 + 15: a gzip wrapper around a full-size window.
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> Brotli(std::string_view data, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) return std::nullopt;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace plexora::http
