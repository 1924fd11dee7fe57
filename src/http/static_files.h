// File replies and the static directory mounts.
//
// PrepareFileReply() decides what a file reply is before anything is sent:
// the status (200, 206, 304, 404, 412, 416), its headers (Content-Type by
// extension or by sniffing the first bytes, Last-Modified, Accept-Ranges,
// Content-Range) and the byte slice to stream. Context::File() uses it, so
// the access log sees the final status, and the connection only streams the
// slice.
//
// StaticFiles() is the handler of one mount ("/public/*filepath" and the
// like): it serves the "filepath" parameter from its directory and never
// reaches outside it, whatever the spelling of dots and slashes, symlinks
// included. Directories are answered with their index.html or a listing.
//
// Thread safety: every function is pure or reads the file system only; the
// handler keeps no mutable state and may run on many tasks at once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace plexora::http {

class Engine;

// What a file reply is. When `stream` is set the connection sends `slice`
// of the file after the headers (none for HEAD); otherwise `body` is the
// whole body.
struct FileReplyPlan {
  unsigned status = 200;
  bool stream = false;
  FileSlice slice;
  std::string body;
  // PrepareFileReply() only: the open file to stream, the caller's to close.
  int fd = -1;
};

// Fills `response`'s headers for a reply of the file at `path` to `request`.
FileReplyPlan PrepareFileReply(const Request& request, const std::filesystem::path& path,
                               Response& response);
// The same for a regular file already open as `fd` (with its `st`), whose
// type is judged by `name`. The caller keeps and closes `fd`. With a
// `coding`, the reply is to carry the file in that content coding (the
// caller swaps the body of a 200 in): its entity tag is that coding's.
FileReplyPlan PrepareOpenFileReply(const Request& request, int fd, const struct stat& st,
                                   std::string_view name, Response& response,
                                   std::string_view coding = {});

// Versioned addresses. A mount's files are also reachable under
// "<prefix>/~<version>/<path>", where the version stands for the whole
// mounted tree as it is now (names, sizes, modification times): such a reply
// may be kept by the browser for a year without asking again, since any
// change of any file changes the address. An address with another version
// still gets the file, with the ordinary cache header.
inline constexpr std::string_view kVersionedCacheControl = "public, max-age=31536000, immutable";
// The current version of the tree under `root` (12 hex digits); worked out
// at most once a second.
std::string AssetVersion(const std::string& root);
// The form of a mount's directory that AssetVersion() takes: absolute (from
// the working directory now), normalised, without a trailing slash.
std::string MountRoot(const std::filesystem::path& root);

// The entity tag of the file with `st` (its size, modification time and
// inode), or of its copy in a content coding ("br", "gzip").
std::string EntityTag(const struct stat& st, std::string_view coding);

// The slice a file reply streams; nullptr when the context holds no file reply.
const FileSlice* FileSliceOf(Context& c);

// "text/css; charset=utf-8" and the like for a file name's extension (case
// does not matter); empty when the extension is not known.
std::string_view ContentTypeByExtension(std::string_view file_name);

// The content type of data starting with `head` (up to its first 512 bytes):
// HTML, PDF, PostScript, images, audio/video signatures, text/plain for
// text, application/octet-stream for anything with binary bytes.
std::string_view SniffContentType(std::string_view head);

// The IMF-fixdate form of a time ("Tue, 20 Jan 2015 10:00:00 GMT").
std::string FormatHttpDate(std::time_t t);
// Reads IMF-fixdate, RFC 850 and asctime forms; nullopt for anything else.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// A satisfiable byte range of a file of some size.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
// The ranges of a "Range" header for a file of `size` bytes. nullopt when
// the header is malformed or no range overlaps the file (answer 416); an
// empty vector when the header does not ask for bytes (serve the whole).
std::optional<std::vector<ByteRange>> ParseByteRanges(std::string_view header, uint64_t size);

// The handler of a mount of `root`: serves the route's "filepath" parameter.
Handler StaticFiles(std::filesystem::path root);

// Registers GET and HEAD for `prefix` + "/*filepath", served from `root`.
void MountStatic(Engine& engine, const std::string& prefix, std::filesystem::path root);

// Whether a directory without an index.html is answered with a listing
// of its names; otherwise it is not found, like a missing file. Off by
// default (a listing shows what nobody chose to link to); set before
// serving (Listener::Open, from its options).
void SetDirectoryListing(bool on);

// The directory listing page for `names` (directories already carry their
// trailing "/"): names HTML-escaped, link targets URL-escaped.
std::string DirectoryListing(const std::vector<std::string>& names);

}  // namespace plexora::http
