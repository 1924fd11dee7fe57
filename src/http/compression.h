// Compressed replies. Text files under the static mounts are compressed
// once (gzip and brotli, at the highest settings) into a cache that the
// mounts fill at start, off the I/O threads, and later whenever a file
// changes; a file is served compressed only while the copy in the cache was
// made from exactly the bytes on disk (same inode, size and modification
// time), so a changed file is served as it is until its new copy is ready.
// JSON replies above kJsonCompressAt bytes are gzipped on the fly.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plexora::http {

inline constexpr size_t kJsonCompressAt = 1024;
// Files above this size are not cached (nor worth the start-up time).
inline constexpr size_t kMaxCompressedFile = size_t{4} << 20;

// Whether the Accept-Encoding header `accept` takes `coding` ("gzip",
// "br"): named (or "*") with a weight above zero.
bool AcceptsCoding(std::string_view accept, std::string_view coding);

// Whether a file of this name is text worth compressing (scripts, styles,
// markup, SVG, JSON, source maps, plain text).
bool CompressibleName(std::string_view name);

// The copy of the file at `path`, open as `fd` (with its `st`), in
// `coding` ("br" or "gzip"); null when there is none for these bytes yet,
// in which case one is made in the background from `fd`.
std::shared_ptr<const std::string> CompressedFile(const std::string& path, int fd,
                                                  const struct stat& st, std::string_view coding);

// The copy of the file at `path` with `st` in `coding` when the cache
// holds copies of exactly those bytes: null when that coding did not make
// them smaller. nullopt when it holds none (CompressedFile() starts them).
std::optional<std::shared_ptr<const std::string>> CurrentCompressedFile(const std::string& path,
                                                                        const struct stat& st,
                                                                        std::string_view coding);

// Schedules the compressed copies of the compressible files under `root`
// (symbolic links left out: a request makes their copies, once its path was
// found to stay inside the mount).
void WarmCompressedFiles(const std::string& root);

// `data` gzipped at `level` (1 to 9); nullopt when zlib fails.
std::optional<std::string> Gzip(std::string_view data, int level);
// `data` in brotli at `quality` (0 to 11); nullopt when the encoder fails.
std::optional<std::string> Brotli(std::string_view data, int quality);

}  // namespace plexora::http
