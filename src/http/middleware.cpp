#include "http/middleware.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/log.h"

namespace plexora::http {

namespace {

constexpr std::string_view kCacheControl = "max-age=0, public, must-revalidate, proxy-revalidate";

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Pads on the left to `width` characters (code points, so "µ" counts once).
std::string PadLeft(std::string_view s, size_t width) {
  size_t chars = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  std::string out;
  if (chars < width) out.assign(width - chars, ' ');
  out += s;
  return out;
}

// Header values reach the log; a control byte there could forge lines or
// colours on the operator's terminal.
std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? '?' : c;
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The digits of `v` before `w` in buf (writing backwards); returns the new w.
size_t PutInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The `prec` low decimal digits of v as a fraction, trailing zeros dropped
// (no "." when all are zero); v loses those digits.
size_t PutFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::string CurrentExceptionType() {
  std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown exception";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type->name();
  std::free(name);
  return out;
}

void WritePanic(std::string_view what) {
  std::time_t now = std::time(nullptr);
  std::tm tm = LocalTime(now);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = stamp;
  out += "PANIC: ";
  out += what;
  out += '\n';
  void* frames[64];
  int n = ::backtrace(frames, 64);
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      out += "\t";
      out += symbols[i];
      out += '\n';
    }
    std::free(symbols);
  }
  // One write, so traces of requests failing at once do not mix.
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" in UTF-8: C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = PutFrac(buf, w, u, prec);
    w = PutInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = PutFrac(buf, w, u, 9);
    w = PutInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = PutInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = PutInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

struct Network {
  boost::asio::ip::address base;
  unsigned prefix = 0;
};

std::vector<Network>& TrustedNetworks() {
  static std::vector<Network> networks;
  return networks;
}

bool InNetwork(const boost::asio::ip::address& a, const Network& n) {
  if (a.is_v4() != n.base.is_v4()) return false;
  auto bytes_of = [](const boost::asio::ip::address& x) {
    std::array<unsigned char, 16> out{};
    if (x.is_v4()) {
      auto b = x.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), out.begin());
    } else {
      out = x.to_v6().to_bytes();
    }
    return out;
  };
  const auto x = bytes_of(a), y = bytes_of(n.base);
  for (unsigned bit = 0; bit < n.prefix; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((x[bit / 8] & mask) != (y[bit / 8] & mask)) return false;
  }
  return true;
}

// The address in "host:port", "[v6]:port" or a bare address; IPv4-mapped
// IPv6 counts as IPv4.
std::optional<boost::asio::ip::address> AddressIn(std::string_view text) {
  text = TrimBlanks(text);
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    text = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    text = text.substr(0, text.find(':'));
  }
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool Trusted(std::string_view peer) {
  const auto& networks = TrustedNetworks();
  if (networks.empty()) return false;
  auto a = AddressIn(peer);
  if (!a) return false;
  return std::any_of(networks.begin(), networks.end(),
                     [&](const Network& n) { return InNetwork(*a, n); });
}

// The client a trusted proxy names; empty when it names none.
std::string_view ForwardedClient(const Context& c) {
  std::string_view real_ip = TrimBlanks(c.header("X-Real-IP"));
  if (!real_ip.empty()) return real_ip;
  // Each proxy appends the peer it saw, so the entries on the right are the
  // ones our own proxies wrote; the first from outside them is the client.
  std::string_view forwarded = c.header("X-Forwarded-For");
  while (!forwarded.empty()) {
    size_t comma = forwarded.rfind(',');
    std::string_view entry =
        TrimBlanks(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
    forwarded = comma == std::string_view::npos ? std::string_view() : forwarded.substr(0, comma);
    if (entry.empty()) continue;
    if (forwarded.empty() || !Trusted(entry)) return entry;
  }
  return {};
}

}  // namespace

Result<void> SetTrustedProxies(std::string_view list) {
  std::vector<Network> networks;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(", \t", at);
    if (end == std::string_view::npos) end = list.size();
    std::string entry(list.substr(at, end - at));
    at = end + 1;
    if (entry.empty()) continue;
    Network n;
    std::string host = entry;
    int prefix = -1;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      host = entry.substr(0, slash);
      const std::string bits = entry.substr(slash + 1);
      if (bits.empty() || bits.size() > 3 ||
          !std::all_of(bits.begin(), bits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return Error(std::string(kTrustedProxiesVariable) + ": not an address or range: " + entry,
                     ErrorCode::kInvalid);
      }
      prefix = std::stoi(bits);
    }
    boost::system::error_code ec;
    n.base = boost::asio::ip::make_address(host, ec);
    const int width = n.base.is_v4() ? 32 : 128;
    if (ec || prefix > width) {
      return Error(std::string(kTrustedProxiesVariable) + ": not an address or range: " + entry,
                   ErrorCode::kInvalid);
    }
    n.prefix = static_cast<unsigned>(prefix < 0 ? width : prefix);
    networks.push_back(n);
  }
  TrustedNetworks() = std::move(networks);
  return Ok();
}

std::string ClientAddress(const Context& c) {
  if (Trusted(c.peer_address())) {
    if (std::string_view named = ForwardedClient(c); !named.empty()) return Printable(named);
  }
  return c.peer_address();
}

std::string ClientHost(const Context& c) {
  if (Trusted(c.peer_address())) {
    if (std::string_view named = ForwardedClient(c); !named.empty()) return Printable(named);
  }
  if (auto a = AddressIn(c.peer_address())) return a->to_string();
  return c.peer_address();
}

namespace {
std::atomic<bool> access_log_colours{true};
}  // namespace

void SetAccessLogColours(bool on) { access_log_colours.store(on, std::memory_order_relaxed); }

std::string_view StatusColour(unsigned status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[97;43m";
  return "\x1b[97;41m";
}

namespace {

// "[PLEXORA] YYYY/MM/DD - HH:MM:SS |" for `t`. The local time needs a lock
// inside the C library; every I/O thread asks for it on every request, so
// each keeps the text of its last second.
const std::string& EntryHead(std::time_t t) {
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  if (t != cached_at) {
    std::tm tm = LocalTime(t);
    char head[96];
    std::snprintf(head, sizeof head, "[PLEXORA] %04d/%02d/%02d - %02d:%02d:%02d |",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = head;
    cached_at = t;
  }
  return cached;
}

}  // namespace

std::string FormatAccessEntry(const AccessEntry& e) {
  // " %3u " without printf, which is a measurable part of a small request.
  char status[16];
  if (e.status <= 999) {
    const unsigned s = e.status;
    status[0] = ' ';
    status[1] = s >= 100 ? static_cast<char>('0' + s / 100) : ' ';
    status[2] = s >= 10 ? static_cast<char>('0' + s / 10 % 10) : ' ';
    status[3] = static_cast<char>('0' + s % 10);
    status[4] = ' ';
    status[5] = '\0';
  } else {
    std::snprintf(status, sizeof status, " %3u ", e.status);
  }
  std::string out;
  out.reserve(128 + e.client.size() + e.path.size());
  out += EntryHead(e.end);
  const bool colours = access_log_colours.load(std::memory_order_relaxed);
  if (colours) out += StatusColour(e.status);
  out += status;
  out += colours ? "\x1b[0m| " : "| ";
  out += PadLeft(FormatDuration(e.latency), 12);
  out += " | ";
  out += e.client;
  out += ' ';
  out += PadLeft(e.method, 4);
  out += ' ';
  out += e.path;
  out += '\n';
  for (size_t i = 0; i < e.errors.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "Error #%02zu: ", i + 1);
    out += number;
    out += e.errors[i].text;
    out += " \n     Meta: ";
    out += e.errors[i].meta;
    out += '\n';
  }
  return out;
}

namespace {

// The access-log entries of one I/O context (one I/O thread) not yet handed
// to the logger. Under load a hand-over per entry makes the logger's queue
// the server's bottleneck (every I/O thread contends for its lock and wakes
// its writer), so entries gather here and go over together: a millisecond
// after the first of them, or at once from log::Flush(). Each entry stays
// whole. A service of its context, so that its timer lives and dies with
// the context like any I/O object.
class EntryBatch final : public boost::asio::execution_context::service {
 public:
  // More than this waiting (the logger cannot keep up) and the request
  // that adds to it hands the lot over itself, waiting as it does so.
  static constexpr size_t kMaxPending = 256 * 1024;
  static constexpr auto kGather = std::chrono::milliseconds(1);

  static inline boost::asio::execution_context::id id;

  explicit EntryBatch(boost::asio::execution_context& ctx)
      : service(ctx), timer_(static_cast<boost::asio::io_context&>(ctx)) {
    static const bool hooked = [] {
      log::AddFlushHook(&EntryBatch::FlushAll);
      return true;
    }();
    (void)hooked;
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().push_back(this);
  }

  ~EntryBatch() override {
    {
      std::lock_guard<std::mutex> lock(RegistryMutex());
      auto& r = Registry();
      r.erase(std::remove(r.begin(), r.end(), this), r.end());
    }
    Epoch().fetch_add(1);
    if (!text_.empty()) log::Raw(std::move(text_));
  }

  // The batch of the I/O context behind `ex`; nullptr when that is not an
  // io_context. Each thread remembers the last one it used until any batch
  // is destroyed.
  static EntryBatch* Of(const boost::asio::any_io_executor& ex) {
    // Connections run on an io_context's executor, tracked or not.
    using Plain = boost::asio::io_context::executor_type;
    using Tracked = boost::asio::io_context::basic_executor_type<std::allocator<void>, 4>;
    boost::asio::io_context* io = nullptr;
    if (const auto* plain = ex.target<Plain>()) io = &plain->context();
    if (const auto* tracked = ex.target<Tracked>()) io = &tracked->context();
    if (io == nullptr) return nullptr;
    struct Last {
      boost::asio::io_context* ctx = nullptr;
      EntryBatch* batch = nullptr;
      uint64_t epoch = 0;
    };
    thread_local Last last;
    const uint64_t epoch = Epoch().load();
    if (last.ctx == io && last.epoch == epoch) return last.batch;
    EntryBatch* batch = &boost::asio::use_service<EntryBatch>(*io);
    last = {io, batch, epoch};
    return batch;
  }

  // Adds `entry`. Returns what the caller must now hand over itself
  // (empty unless too much is waiting).
  std::string Add(std::string& entry) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += entry;
    if (text_.size() > kMaxPending) return std::exchange(text_, {});
    if (!armed_ && !shut_) {
      armed_ = true;
      timer_.expires_after(kGather);
      timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) FlushSoon();
      });
    }
    return {};
  }

  // From log::Flush(), on any thread: every context's entries, now, and
  // those already on their way through a blocking worker.
  static void FlushAll() {
    {
      std::lock_guard<std::mutex> lock(RegistryMutex());
      for (EntryBatch* b : Registry()) {
        std::string text;
        {
          std::lock_guard<std::mutex> own(b->mu_);
          text.swap(b->text_);
        }
        if (!text.empty()) log::Raw(std::move(text));
      }
    }
    for (int n = InFlight().load(); n != 0; n = InFlight().load()) InFlight().wait(n);
  }

 private:
  void shutdown() override {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(mu_);
      shut_ = true;
      text.swap(text_);
    }
    if (!text.empty()) log::Raw(std::move(text));
  }

  // On the context's thread, when the gathering time is up. A logger queue
  // that is full (or a writer not started yet) is waited for by a blocking
  // worker, not here, where every connection of the thread would wait.
  void FlushSoon() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
    if (text_.empty() || log::TryRaw(text_)) {
      text_.clear();
      return;
    }
    // The worker holds nothing of the I/O context, which may be gone before
    // the text is out; log::Flush() waits for it instead.
    InFlight().fetch_add(1);
    boost::asio::post(BlockingPool(), [text = std::exchange(text_, {})]() mutable {
      log::Raw(std::move(text));
      InFlight().fetch_sub(1);
      InFlight().notify_all();
    });
  }

  // Batches handed to a blocking worker and not yet written.
  static std::atomic<int>& InFlight() {
    static std::atomic<int> n{0};
    return n;
  }

  static std::mutex& RegistryMutex() {
    static auto* mu = new std::mutex();
    return *mu;
  }
  static std::vector<EntryBatch*>& Registry() {
    static auto* r = new std::vector<EntryBatch*>();
    return *r;
  }
  static std::atomic<uint64_t>& Epoch() {
    static std::atomic<uint64_t> epoch{0};
    return epoch;
  }

  std::mutex mu_;  // the context's thread, and log::Flush() from any thread
  std::string text_;
  bool armed_ = false;
  bool shut_ = false;
  boost::asio::steady_timer timer_;
};

}  // namespace

Handler Recovery() {
  return [](Context& c) -> boost::asio::awaitable<void> {
    std::string what;
    try {
      co_await c.Next();
      co_return;
    } catch (const BodyRefused&) {
      throw;  // the connection's to answer; not a fault of any step
    } catch (const std::exception& e) {
      what = CurrentExceptionType() + ": " + e.what();
    } catch (...) {
      what = CurrentExceptionType();
    }
    WritePanic(what);
    if (c.written()) {
      // The reply is already settled; it stands, and nothing runs after.
      c.Abort();
      co_return;
    }
    c.response().body().clear();
    c.response().erase(http::field::content_type);
    c.AbortWithStatus(500);
  };
}

Handler AccessLog() {
  return [](Context& c) -> boost::asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    co_await c.Next();
    AccessEntry e;
    e.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    e.end = std::time(nullptr);
    e.status = c.status();
    e.client = ClientAddress(c);
    e.method = std::string(c.request().method_string());
    e.path = std::string(c.logged_path());
    e.errors = c.errors();
    std::string entry = FormatAccessEntry(e);
    auto ex = co_await boost::asio::this_coro::executor;
    EntryBatch* batch = EntryBatch::Of(ex);
    std::string overflow = batch != nullptr ? batch->Add(entry) : std::exchange(entry, {});
    // A logger that cannot keep up makes this request wait, on a blocking
    // worker, but not the other connections of this I/O thread.
    if (!overflow.empty()) {
      auto put = [text = std::move(overflow)]() mutable { log::Raw(std::move(text)); };
      co_await RunBlocking(std::move(put));
    }
  };
}

Handler CacheHeadersMiddleware() {
  return [](Context& c) -> boost::asio::awaitable<void> {
    c.AddHeader("Cache-Control", kCacheControl);
    co_await c.Next();
  };
}

}  // namespace plexora::http
