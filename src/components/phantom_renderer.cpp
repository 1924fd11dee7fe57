#include "components/phantom_renderer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "components/render_child.h"
#include "components/render_slots.h"
#include "metrics/metrics.h"

namespace plexora::components {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P',  'N',  'G',
                                                        '\r', '\n', 0x1a, '\n'};

// Tells apart the temporary files of concurrent renders of one URL.
std::atomic<uint64_t> temp_counter{0};

// More than the signature: an image, not just the start of one.
bool LooksLikePng(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, kPngSignature.size() + 1> head{};
  in.read(head.data(), head.size());
  if (in.gcount() != static_cast<std::streamsize>(head.size())) return false;
  return std::equal(kPngSignature.begin(), kPngSignature.end(), head.begin(),
                    [](unsigned char s, char c) { return s == static_cast<unsigned char>(c); });
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Puts the child's image in place when the run succeeded; otherwise drops
// it, so whatever stood at `final_path` before stays as it was.
void Publish(const std::string& temp, const std::string& final_path, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && LooksLikePng(temp)) {
    // rename() replaces atomically: a reader sees the old image or the new
    // one, never a mix.
    if (::rename(temp.c_str(), final_path.c_str()) == 0) return;
    log::Error("PhantomRenderer: cannot move the image to %v: %v", final_path,
               std::system_category().message(errno));
  }
  RemoveQuietly(temp);
}

// Marks the image of a URL as asked for: its access time is now, its
// modification time (what clients see as Last-Modified) stays. The render
// stand-in removes images nobody asked for in a long while by this mark,
// so an image that a failed render leaves in place is kept while in use.
void MarkAskedFor(const std::string& path) {
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A killed child that was not reaped within the grace period, with what
// goes away with it.
struct Leftover {
  RenderChild child;
  std::string temp;
  RenderSlots::Slot slot;
};

// Owns the leftover until the child is gone. It takes a plain pointer:
// GCC 12 can lose a coroutine's by-value class parameters (the frame's
// copies end up referring to the caller's dead temporaries), so nothing
// non-trivial travels that way (base/coroutines.h).
asio::awaitable<void> ReapLater(Leftover* raw) {
  std::unique_ptr<Leftover> left(raw);
  for (;;) {
    std::optional<int> status =
        co_await left->child.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    if (status) break;
    (void)left->child.Kill();
  }
  RemoveQuietly(left->temp);
}

}  // namespace

size_t DefaultMaxRunning() {
  size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 2, 8);
}

PhantomRenderer::PhantomRenderer(std::string images_dir, std::string phantom_dir,
                                 RenderLimits limits)
    : ImagesDir(std::move(images_dir)),
      PhantomDir(std::move(phantom_dir)),
      limits_([&] {
        if (limits.max_running == 0) limits.max_running = DefaultMaxRunning();
        return limits;
      }()),
      slots_(RenderSlots::Make(limits_.max_running)) {}

PhantomRenderer::~PhantomRenderer() = default;

// Not a coroutine: the URL moves to the heap before any coroutine frame
// exists.
asio::awaitable<Result<std::string>> PhantomRenderer::RenderToPng(std::string url) const {
  return Render(new std::string(std::move(url)), RenderSize{});
}

asio::awaitable<Result<std::string>> PhantomRenderer::RenderToPng(std::string url,
                                                                  RenderSize size) const {
  return Render(new std::string(std::move(url)), size);
}

asio::awaitable<Result<std::string>> PhantomRenderer::Render(std::string* owned,
                                                             RenderSize size) const {
  const std::unique_ptr<std::string> owner(owned);
  const std::string& url = *owner;
  log::Info("PhantomRenderer::renderToPng url %v", url);
  const auto deadline = std::chrono::steady_clock::now() + limits_.time_limit;
  if (!IsRenderableUrl(url)) co_return Error(std::string(kBadUrlMessage), ErrorCode::kInvalid);

  const std::string bin_path = AbsoluteJoin(PhantomDir, "phantomjs");
  const std::string script_path = AbsoluteJoin(PhantomDir, "render.js");
  const bool default_size = size.width == 100 && size.height == 100;
  if (size.width < 1 || size.height < 1 || size.width > kMaxRenderSide ||
      size.height > kMaxRenderSide) {
    co_return Error("the render size must be 1 to 10000 pixels a side", ErrorCode::kInvalid);
  }
  std::string png_path =
      AbsoluteJoin(ImagesDir, getHash(default_size ? url
                                                   : url + "#" + std::to_string(size.width) + "x" +
                                                         std::to_string(size.height)));
  if (png_path.empty()) {
    // Without a working directory the image would land wherever the child
    // happens to resolve a relative name.
    co_return Error("cannot determine the working directory", ErrorCode::kIo);
  }
  png_path += ".png";

  const auto slot_deadline = deadline - std::min(limits_.min_run, limits_.time_limit);
  metrics::Held waiting(metrics::Render().waiting);
  RenderSlots::Slot slot = co_await slots_->Acquire(slot_deadline);
  waiting.End();
  if (!slot) metrics::Render().refused_busy.Inc();
  if (!slot) co_return Error(std::string(kBusyMessage), ErrorCode::kBusy);

  std::error_code dir_error;
  fs::create_directories(fs::path(png_path).parent_path(), dir_error);
  if (dir_error) {
    log::Error("PhantomRenderer: cannot create %v: %v", fs::path(png_path).parent_path().string(),
               dir_error.message());
  }

  const std::string temp_path = png_path + ".tmp-" + std::to_string(::getpid()) + "-" +
                                std::to_string(temp_counter.fetch_add(1));
  const std::vector<std::string> argv = {
      bin_path,
      script_path,
      "url=" + url,
      "width=" + std::to_string(size.width),
      "height=" + std::to_string(size.height),
      "png=" + temp_path,
  };

  auto ex = co_await asio::this_coro::executor;
  auto started = RenderChild::Start(ex, bin_path, argv);
  if (!started) co_return started.error();
  asio::co_spawn(ex, CopyLinesToStdout(new asio::posix::stream_descriptor(std::move(started->out))),
                 asio::detached);
  asio::co_spawn(ex, CopyLinesToStdout(new asio::posix::stream_descriptor(std::move(started->err))),
                 asio::detached);
  RenderChild child = std::move(started->child);
  auto running = metrics::Render().Run();

  std::optional<int> status = co_await child.WaitUntil(deadline);
  if (!status) {
    metrics::Render().killed.Inc();
    if (auto killed = child.Kill(); !killed) {
      log::Error("failed to kill: %v", killed.error().message());
    }
    status = co_await child.WaitUntil(std::chrono::steady_clock::now() + limits_.kill_grace);
    if (!status) {
      auto* left = new Leftover{std::move(child), temp_path, std::move(slot)};
      asio::co_spawn(ex, ReapLater(left), asio::detached);
      MarkAskedFor(png_path);
      co_return png_path;
    }
  }
  // A killed child's status says so, and its file is dropped.
  Publish(temp_path, png_path, *status);
  MarkAskedFor(png_path);
  co_return png_path;
}

std::string getHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return HexLower(digest, size);
}

std::string AbsoluteJoin(std::string_view dir, std::string_view name) {
  fs::path joined = (fs::path(dir) / fs::path(name)).lexically_normal();
  if (joined.is_relative()) {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return {};
      buf.resize(buf.size() * 2);
    }
    joined = (fs::path(buf.data()) / joined).lexically_normal();
  }
  std::string out = joined.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool IsRenderableUrl(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return false;
  std::string_view scheme = url.substr(0, colon);
  if (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) return false;
  // Browsers end the authority at "\" as well as at "/", "?" and "#"; so
  // does this, so the host judged here is the host the browser will use.
  size_t end = url.find_first_of("/?#\\", colon + 3);
  auto head = boost::urls::parse_uri(url.substr(0, end));
  if (!head) return false;
  return head->has_authority() && !head->encoded_host().empty();
}

}  // namespace plexora::components
