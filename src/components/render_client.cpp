#include "components/render_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace plexora::components {

namespace json = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

// The stand-in's own figures (standin.js): the page's time plus the grace
// it gives the browser, within the renderer's 10 seconds; and how long a
// browser that is there takes at most to answer a ping.
constexpr std::chrono::milliseconds kJobTime{5000 + 3500};
constexpr std::chrono::milliseconds kPingTime{1500};
constexpr auto kSweepEvery = std::chrono::hours(1);
constexpr size_t kMaxAnswer = 64 << 20;
constexpr size_t kLogTail = 4096;

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P',  'N',  'G',
                                                        '\r', '\n', 0x1a, '\n'};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool PrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// render.js's rule for a side: one to five digits, 1 to 10000.
std::optional<int> Side(const std::string* text) {
  if (!text || text->size() > 5 || !AllDigits(*text)) return std::nullopt;
  int n = std::atoi(text->c_str());
  if (n < 1 || n > 10000) return std::nullopt;
  return n;
}

uint32_t BigEndian32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::string ErrnoText(int err) { return std::system_category().message(err); }

std::string Trimmed(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(begin, end - begin + 1));
}

// ---- The socket: one exchange per connection, as the browser has it.

class Connection {
 public:
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False when nothing listens there (or the name is too long for a socket).
  bool Open(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  // Sends `line` and reads the answer up to the browser's end of it; nullopt
  // when `deadline` comes first.
  std::optional<std::string> Ask(const std::string& line, Clock::time_point deadline) {
    size_t sent = 0;
    std::string got;
    char buf[16384];
    for (;;) {
      short events = sent < line.size() ? POLLOUT : POLLIN;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, events, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return ready == 0 ? std::nullopt : std::optional<std::string>(got);
      if (sent < line.size()) {
        ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return got;  // closed on us: what came (nothing) is the answer
        sent += static_cast<size_t>(n);
        continue;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
      if (got.size() > kMaxAnswer) return got;
    }
  }

 private:
  int fd_ = -1;
};

// The socket's directory as the stand-in finds it: PLEXORA_RENDER_DIR or
// data/render, against the working directory.
std::optional<std::string> RenderDir() {
  const char* set = std::getenv("PLEXORA_RENDER_DIR");
  std::string dir = set && *set ? set : "data/render";
  if (dir.front() == '/') return dir;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
  return std::string(cwd) + "/" + dir;
}

// Ends a browser that took a job and never answered, with its whole group,
// and clears its names, so the next render starts a new one (as the
// stand-in does).
void KillBrowser(const std::string& socket_path) {
  const std::string pid_file = socket_path + ".pid";
  int fd = ::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[32] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    pid_t pid = n > 0 ? static_cast<pid_t>(std::atol(buf)) : 0;
    if (pid > 1 && ::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  }
  ::unlink(socket_path.c_str());
  ::unlink(pid_file.c_str());
}

// The last of the browser's log, for a failure that may be the browser's.
std::string BrowserLogTail(const std::string& socket_path) {
  int fd = ::open((socket_path + ".log").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 4 * kLogTail) text.erase(0, text.size() - kLogTail);
  }
  ::close(fd);
  if (text.size() > kLogTail) text.erase(0, text.size() - kLogTail);
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

}  // namespace

std::optional<RenderJob> FastRenderJob(const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> seen;
  auto find = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : seen) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  for (const std::string& arg : args) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = arg.substr(0, eq);
    if (!find(key)) seen.emplace_back(std::move(key), arg.substr(eq + 1));
  }
  const std::string* url = find("url");
  if (!url || !PrintableAscii(*url)) return std::nullopt;
  if (!StartsWithIgnoreCase(*url, "http://") && !StartsWithIgnoreCase(*url, "https://")) {
    return std::nullopt;
  }
  auto width = Side(find("width"));
  auto height = Side(find("height"));
  const std::string* png = find("png");
  if (!width || !height || !png || png->empty()) return std::nullopt;
  return RenderJob{*url, *width, *height, *png};
}

std::string JobLine(const RenderJob& job, const char* deny) {
  json::object o;
  o["url"] = job.url;
  o["width"] = job.width;
  o["height"] = job.height;
  if (deny) o["deny"] = deny;
  return json::serialize(o) + "\n";
}

BrowserAnswer ReadAnswer(std::string_view text, const RenderJob& job) {
  BrowserAnswer out;
  json::error_code ec;
  json::value v = json::parse(text, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  if (!o) {
    out.error = "the browser ended the job without an answer";
    return out;
  }
  auto flag = [&](std::string_view key) {
    const json::value* f = o->if_contains(key);
    return f && f->is_bool() && f->get_bool();
  };
  if (flag("retry") || flag("invalid")) {
    out.kind = BrowserAnswer::Kind::kHandBack;
    return out;
  }
  if (!flag("ok")) {
    const json::value* e = o->if_contains("error");
    out.error = e && e->is_string() ? std::string(e->get_string()) : "the browser gave no reason";
    return out;
  }
  const json::value* png = o->if_contains("png");
  auto bytes = png && png->is_string() ? DecodeBase64(png->get_string()) : std::nullopt;
  if (!bytes || bytes->size() < 33 ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes->begin(),
                  [](unsigned char s, char c) { return s == static_cast<unsigned char>(c); }) ||
      bytes->compare(12, 4, "IHDR") != 0) {
    out.error = "the screenshot is not a PNG";
    return out;
  }
  uint32_t width = BigEndian32(*bytes, 16);
  uint32_t height = BigEndian32(*bytes, 20);
  if (width != static_cast<uint32_t>(job.width) || height != static_cast<uint32_t>(job.height)) {
    out.error = "the screenshot is " + std::to_string(width) + "x" + std::to_string(height) +
                ", not " + std::to_string(job.width) + "x" + std::to_string(job.height);
    return out;
  }
  out.kind = BrowserAnswer::Kind::kImage;
  out.png = std::move(*bytes);
  return out;
}

bool PingAnswered(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const json::value* ok = v.get_object().if_contains("ok");
  return ok && ok->is_bool() && ok->get_bool();
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k >= 4 - pad ? 0 : value(text[i + k]);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

bool SweepDue(const char* keep_days, const std::string& images_dir,
              std::chrono::system_clock::time_point now) {
  if (keep_days) {
    std::string text = Trimmed(keep_days);
    if (!text.empty()) {
      // The stand-in's syntax: digits, optionally a point and more digits.
      size_t point = text.find('.');
      bool plain = AllDigits(text.substr(0, point)) &&
                   (point == std::string::npos || AllDigits(text.substr(point + 1)));
      if (!plain) return true;
      if (std::strtod(text.c_str(), nullptr) == 0) return false;
    }
  }
  struct stat st {};
  if (::stat((images_dir + "/.swept").c_str(), &st) != 0) return true;
  auto swept = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return now - swept >= kSweepEvery;
}

namespace {

std::optional<std::string> WriteImage(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return "cannot write " + path + ": " + ErrnoText(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return "cannot write " + path + ": " + ErrnoText(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return "cannot write " + path + ": " + ErrnoText(errno);
  return std::nullopt;
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int Fail(const RenderJob& job, const std::string& why) {
  std::string line = "render.js: cannot render " + job.url + ": " + why + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

}  // namespace

int RunRenderClient(int argc, char** argv) {
  const auto started = Clock::now();
  const auto started_wall = std::chrono::system_clock::now();
  if (argc < 2) {
    std::fputs("usage: plexora-render <standin.js> <script> [arguments...]\n", stderr);
    return 2;
  }
  // The stand-in's, as signals end it: the status says which.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction sa {};
    sa.sa_handler = [](int s) { ::_exit(128 + s); };
    ::sigaction(sig, &sa, nullptr);
  }
  // The stand-in in this process's place: its deadline still counts from
  // this start.
  auto hand_back = [&]() -> int {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(started_wall.time_since_epoch());
    ::setenv("PLEXORA_RENDER_STARTED_MS", std::to_string(ms.count()).c_str(), 1);
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "phantomjs: cannot run %s: %s\n", argv[1], ErrnoText(errno).c_str());
    return 127;
  };

  if (argc < 3) return hand_back();
  std::string_view script = argv[2];
  if (script != "render.js" && !script.ends_with("/render.js")) return hand_back();
  const auto job = FastRenderJob(std::vector<std::string>(argv + 3, argv + argc));
  if (!job) return hand_back();
  const char* deny = std::getenv("PLEXORA_RENDER_DENY");
  if (deny && !PrintableAscii(deny)) return hand_back();
  if (SweepDue(std::getenv("PLEXORA_RENDER_KEEP_DAYS"), DirName(job->png), started_wall)) {
    return hand_back();
  }
  auto dir = RenderDir();
  if (!dir) return hand_back();
  // One browser per server: the one of the process that started this one.
  const std::string socket_path = *dir + "/browser-" + std::to_string(::getppid()) + ".sock";

  {
    Connection ping;
    if (!ping.Open(socket_path)) return hand_back();
    auto answer = ping.Ask("{\"ping\":true}\n", started + kPingTime);
    const RenderJob none;
    // A browser still starting has its stand-in answer for it.
    if (answer && ReadAnswer(*answer, none).kind == BrowserAnswer::Kind::kHandBack) {
      return hand_back();
    }
    if (!answer || !PingAnswered(*answer)) {
      // Hung, or not a browser at all: gone, and the stand-in starts anew.
      KillBrowser(socket_path);
      return hand_back();
    }
  }

  Connection conn;
  if (!conn.Open(socket_path)) return hand_back();
  auto text = conn.Ask(JobLine(*job, deny), started + kJobTime);
  if (!text) {
    KillBrowser(socket_path);
    return Fail(*job, "the browser did not answer in time; it is replaced on the next render");
  }
  BrowserAnswer answer = ReadAnswer(*text, *job);
  switch (answer.kind) {
    case BrowserAnswer::Kind::kHandBack:
      return hand_back();
    case BrowserAnswer::Kind::kFailed: {
      std::string why = answer.error;
      if (why.find("browser") != std::string::npos || why.find("Chromium") != std::string::npos) {
        why += "\n" + BrowserLogTail(socket_path);
      }
      return Fail(*job, why);
    }
    case BrowserAnswer::Kind::kImage:
      break;
  }
  if (auto failed = WriteImage(job->png, answer.png)) return Fail(*job, *failed);
  return 0;
}

}  // namespace plexora::components
