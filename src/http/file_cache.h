// Small files of the static mounts, kept in memory with the texts of their
// reply headers, so that asking for one again costs no open, stat, read or
// close: most requests a page makes are for the same few small files.
//
// A kept file is always the file on disk as it is now. Each thread's cache
// has an inotify instance watching every directory on a kept file's path,
// from the mount's root down, and the file itself, for anything that changes
// a name or bytes (writes, renames, links, deletions, attribute changes).
// Every lookup first reads that instance's queue without waiting, and any
// event drops the whole cache: the kernel queues an event before the
// change's system call returns, so a change made before a request arrived is
// seen by that request. Only files whose path holds no symlink are kept (the
// kernel resolves it beneath the root with symlinks refused), so a path that
// leads outside the mount, or that comes to, always takes the ordinary way
// with its confinement check. Nothing is kept from a network file system,
// where another machine's writes give no event. A mount's root is also
// looked at again once a second, as the ordinary way does, for a root that
// is replaced whole.
//
// Thread safety: one cache per thread (Local()); nothing is shared.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace plexora::http {

// The largest file kept, and the bytes one thread's cache may hold in all
// (names, bytes and header texts): with one cache per I/O thread, the
// process holds at most this times its I/O threads.
inline constexpr size_t kCachedFileLimit = 16 * 1024;
inline constexpr size_t kFileCacheBytes = size_t{1} << 20;

struct CachedFile {
  struct stat st {};
  std::string bytes;
  std::string content_type;   // by the name's extension, else by the bytes
  std::string etag;           // of the bytes as they are (no content coding)
  std::string last_modified;  // empty for a file dated at or before 1970
  bool compressible = false;  // CompressibleName() of the name
};

class FileCache {
 public:
  // The calling thread's cache.
  static FileCache& Local();

  FileCache() = default;
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The kept copy of `rel` (relative, cleaned, no trailing "/") under the
  // mount `root`; nullptr when there is none that is still current.
  const CachedFile* Find(const std::string& root, std::string_view rel);

  // Keeps the file just served from `fd` (open, regular, with `st`) as `rel`
  // under `root`, whose directory is open as `dir`, when it is small enough
  // and its path holds no symlink. Changes nothing served.
  void Keep(const std::string& root, int dir, const std::string& rel, int fd,
            const struct stat& st);

  // What the cache holds now: the bytes counted against kFileCacheBytes,
  // and the files.
  size_t bytes() const { return bytes_; }
  size_t files() const { return entries_.size(); }

 private:
  struct Root {
    dev_t dev = 0;
    ino_t ino = 0;
    long long checked_at_ms = 0;
    bool local = false;  // its file system reports every change
  };
  bool Watching();
  // Reads the watch queue; false (the cache emptied) when anything changed.
  bool Unchanged();
  bool RootUnchanged(const std::string& root);
  bool Watch(const std::string& path, uint32_t events);
  void Clear();
  void Reset();
  const std::string& KeyOf(const std::string& root, std::string_view rel);

  int inotify_ = -1;
  bool unavailable_ = false;  // no inotify instance to be had: nothing kept
  std::unordered_set<int> watches_;
  std::unordered_set<std::string> watched_paths_;  // since the last change
  std::unordered_map<std::string, CachedFile> entries_;
  std::deque<std::string> order_;  // keys, oldest first, for eviction
  std::unordered_map<std::string, Root> roots_;
  size_t bytes_ = 0;
  std::string key_;  // the last lookup's key, its capacity kept
};

}  // namespace plexora::http
