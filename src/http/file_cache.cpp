#include "http/file_cache.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "http/compression.h"
#include "http/static_files.h"

namespace plexora::http {

namespace {

// Anything that changes which file a name stands for, or its bytes, or
// whether it may be read. Opening and reading are left out: the cache's own
// reads must not empty it.
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kDirectoryEvents =
    kFileEvents | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// Watches held by one thread's instance before it starts afresh: each kept
// file and directory costs one, out of a per-user allowance of the system.
constexpr size_t kMaxWatches = 1024;

// Whether the file system at `root` reports every change to inotify: local
// ones do; on a network file system another machine's writes give no
// event, so nothing there is kept.
bool ReportsEveryChange(const std::string& root) {
  struct statfs fs {};
  if (::statfs(root.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlay
    case 0xF2F52010:  // f2fs
      return true;
    default:
      return false;
  }
}

// A mount's root is looked at again this often, as the ordinary way opens
// it again (a root replaced through a symlink gives no event).
constexpr long long kRootCheckMs = 1000;

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mode == b.st_mode;
}

// What an entry counts against the cache's bytes.
size_t Footprint(const std::string& key, const CachedFile& e) {
  return key.size() + e.bytes.size() + e.content_type.size() + e.etag.size() +
         e.last_modified.size() + sizeof(CachedFile);
}

bool ReadWhole(int fd, size_t n, std::string& out) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

FileCache& FileCache::Local() {
  thread_local FileCache cache;
  return cache;
}

FileCache::~FileCache() {
  if (inotify_ >= 0) ::close(inotify_);
}

bool FileCache::Watching() {
  if (inotify_ >= 0) return true;
  if (unavailable_) return false;
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) unavailable_ = true;
  return inotify_ >= 0;
}

void FileCache::Clear() {
  entries_.clear();
  order_.clear();
  watched_paths_.clear();
  bytes_ = 0;
}

// A fresh instance: every watch of the old one goes with it.
void FileCache::Reset() {
  Clear();
  watches_.clear();
  if (inotify_ >= 0) ::close(inotify_);
  inotify_ = -1;
}

bool FileCache::Unchanged() {
  if (inotify_ < 0) return false;
  alignas(struct inotify_event) char buf[4096];
  bool changed = false;
  for (;;) {
    ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN) {
        // The instance itself failed; the next Keep() makes another.
        Reset();
        return false;
      }
      break;
    }
    changed = true;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (e->mask & IN_IGNORED) watches_.erase(e->wd);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
  if (changed) Clear();
  return !changed;
}

bool FileCache::RootUnchanged(const std::string& root) {
  Root& r = roots_[root];
  const long long now = NowMs();
  if (r.checked_at_ms != 0 && now - r.checked_at_ms < kRootCheckMs) return true;
  struct stat st {};
  const bool found = ::stat(root.c_str(), &st) == 0;
  // Nothing can be kept of a root not seen before.
  const bool same =
      r.checked_at_ms == 0 || (found && st.st_dev == r.dev && st.st_ino == r.ino && r.ino != 0);
  if (!same || r.checked_at_ms == 0) r.local = found && ReportsEveryChange(root);
  r.checked_at_ms = now;
  r.dev = found ? st.st_dev : 0;
  r.ino = found ? st.st_ino : 0;
  if (!same) Clear();
  return same;
}

const std::string& FileCache::KeyOf(const std::string& root, std::string_view rel) {
  key_.assign(root);
  key_ += '\0';
  key_.append(rel);
  return key_;
}

const CachedFile* FileCache::Find(const std::string& root, std::string_view rel) {
  if (entries_.empty() || !Unchanged() || !RootUnchanged(root)) return nullptr;
  auto it = entries_.find(KeyOf(root, rel));
  return it == entries_.end() ? nullptr : &it->second;
}

bool FileCache::Watch(const std::string& path, uint32_t events) {
  if (watched_paths_.count(path) != 0) return true;
  int wd = ::inotify_add_watch(inotify_, path.c_str(), events);
  if (wd < 0) return false;
  watches_.insert(wd);
  watched_paths_.insert(path);
  return true;
}

void FileCache::Keep(const std::string& root, int dir, const std::string& rel, int fd,
                     const struct stat& st) {
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kCachedFileLimit || rel.empty())
    return;
  if (!Watching()) return;
  if (watches_.size() > kMaxWatches) {
    Reset();
    if (!Watching()) return;
  }
  // Whatever happened before this point is in the queue now and dropped.
  Unchanged();
  RootUnchanged(root);
  if (!roots_[root].local || entries_.count(KeyOf(root, rel)) != 0) return;

  // The watches first, from the root down, and only then the checks of the
  // path and the reading of the bytes: a change after any of them leaves an
  // event behind, which the next lookup sees.
  // The root may be reached through a symlink, as the mount itself is;
  // below it, a symlink fails the watch (and the path is not kept).
  if (!Watch(root, kDirectoryEvents)) return;
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    if (!Watch(root + "/" + rel.substr(0, slash), kDirectoryEvents | IN_DONT_FOLLOW)) return;
  }
  if (!Watch(root + "/" + rel, kFileEvents | IN_DONT_FOLLOW)) return;

  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long checked = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  if (checked < 0) return;  // a symlink on the way, or the name is gone
  struct stat named {};
  const bool same_file = ::fstat(static_cast<int>(checked), &named) == 0 &&
                         named.st_dev == st.st_dev && named.st_ino == st.st_ino &&
                         static_cast<uint64_t>(named.st_size) <= kCachedFileLimit;
  ::close(static_cast<int>(checked));
  if (!same_file) return;

  CachedFile entry;
  struct stat after {};
  if (!ReadWhole(fd, static_cast<size_t>(named.st_size), entry.bytes) || ::fstat(fd, &after) != 0 ||
      !SameFile(after, named)) {
    return;
  }
  entry.st = after;
  std::string_view name = rel;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  entry.content_type = std::string(ContentTypeByExtension(name));
  if (entry.content_type.empty()) entry.content_type = std::string(SniffContentType(entry.bytes));
  entry.etag = EntityTag(after, {});
  if (after.st_mtim.tv_sec > 0) entry.last_modified = FormatHttpDate(after.st_mtim.tv_sec);
  entry.compressible = CompressibleName(name);

  const size_t size = Footprint(KeyOf(root, rel), entry);
  // The oldest go first.
  while (!order_.empty() && bytes_ + size > kFileCacheBytes) {
    if (auto old = entries_.find(order_.front()); old != entries_.end()) {
      bytes_ -= Footprint(old->first, old->second);
      entries_.erase(old);
    }
    order_.pop_front();
  }
  if (bytes_ + size > kFileCacheBytes) return;
  order_.push_back(key_);
  entries_.emplace(key_, std::move(entry));
  bytes_ += size;
}

}  // namespace plexora::http
