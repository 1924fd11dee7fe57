// PhantomRenderer: turns a URL into a PNG file by running the phantomjs
// executable under PhantomDir with render.js, within a 10-second limit.
//
// One call runs one child, directly (no shell, no PATH search), in a process
// group of its own, with standard input on /dev/null and its standard output
// and error copied line by line to ours through the logger's queue:
//
//   <PhantomDir>/phantomjs <PhantomDir>/render.js url=<url> width=100 height=100
//       png=<ImagesDir>/<md5(url)>.png.tmp-<pid>-<n>
//
// The child writes under a temporary name; the image is renamed to
// <md5(url)>.png only when the child exits with success and left a PNG, so a
// failed or killed run never replaces a good image with a partial one, and
// two runs for one URL never interleave their bytes. Only http and https
// URLs are rendered (a file: URL would show the server's own files), and the
// number of children running at once is bounded: a call beyond the bound
// waits for a slot within the same time limit and is refused as busy when
// none frees up.
//
// Names: `getHash` and the fields `PhantomDir` and `ImagesDir`: they are fixed
// from outside (callers, stored fields, messages) and keep their spelling;
// everything else here follows Google style.
//
// Thread safety: the two directories are set at assembly and only read
// afterwards; RenderToPng may run from many request tasks, on any executors,
// at once (the slot bound is shared and internally synchronised).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace plexora::components {

class RenderSlots;

// The texts of the two refusals, as sent to clients.
inline constexpr std::string_view kBadUrlMessage = "url must be an http or https URL";
inline constexpr std::string_view kBusyMessage = "renderer busy";

struct RenderLimits {
  // The whole call: the wait for a slot and the child's run share it.
  std::chrono::milliseconds time_limit{10000};
  // Children running at once; 0 picks the default (DefaultMaxRunning()).
  size_t max_running = 0;
  // The least time a render must have left when it gets its slot. A call
  // that would get one later is refused as busy instead, rather than start a
  // child only to kill it at once; so a slot is waited for at most
  // time_limit - min_run.
  std::chrono::milliseconds min_run{1000};
  // After the kill at the time limit, how long the call waits for the child
  // to be reaped before leaving that to a background task.
  std::chrono::milliseconds kill_grace{2000};
};

// The bound used when RenderLimits leaves it open: the core count, within
// [2, 8], since each Chromium costs a few hundred megabytes.
size_t DefaultMaxRunning();

// The page size a render is taken at; the render endpoint's is 100 × 100.
struct RenderSize {
  int width = 100;
  int height = 100;
};
inline constexpr int kMaxRenderSide = 10000;  // what render.js accepts

class PhantomRenderer {
 public:
  PhantomRenderer(std::string images_dir, std::string phantom_dir, RenderLimits limits = {});
  ~PhantomRenderer();
  PhantomRenderer(const PhantomRenderer&) = delete;
  PhantomRenderer& operator=(const PhantomRenderer&) = delete;

  // The absolute path of the image for `url`, once the child has exited or
  // been killed at the time limit; whether a file stands there is for the
  // caller to see. Errors: kInvalid (kBadUrlMessage) for a URL that is not
  // http or https, kBusy (kBusyMessage) when no slot freed up in time, and
  // kUnavailable when the child could not be started. The wait is
  // asynchronous: no thread is held while the child runs.
  boost::asio::awaitable<Result<std::string>> RenderToPng(std::string url) const;
  // The same at another size (each side 1 to kMaxRenderSide). The image's
  // name is the digest of the URL and the size, so sizes never share a file.
  boost::asio::awaitable<Result<std::string>> RenderToPng(std::string url, RenderSize size) const;

  const RenderLimits& limits() const { return limits_; }

  const std::string ImagesDir;
  const std::string PhantomDir;

 private:
  // The coroutine behind RenderToPng; it owns `url`, taken as a plain pointer
  // because GCC 12 can lose a coroutine's by-value class parameters
  // (base/coroutines.h).
  boost::asio::awaitable<Result<std::string>> Render(std::string* url, RenderSize size) const;

  const RenderLimits limits_;
  const std::shared_ptr<RenderSlots> slots_;
};

// The MD5 digest of `text` in 32 lower-case hexadecimal digits.
std::string getHash(std::string_view text);

// `dir` joined with `name` and cleaned lexically (no doubled separators, no
// "." elements, ".." resolved), then made absolute against the current
// working directory; empty when a relative result meets an undeterminable
// working directory.
std::string AbsoluteJoin(std::string_view dir, std::string_view name);

// True for an absolute http or https URL (scheme in any letter case) with a
// non-empty host. Only the scheme and authority are judged; the rest is left
// to the browser, which copes with blanks and quotes in paths and queries.
bool IsRenderableUrl(std::string_view url);

}  // namespace plexora::components
