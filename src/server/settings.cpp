#include "server/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace plexora::server {

namespace {

namespace fs = std::filesystem;

// README's settings table is this list, in this order (a test keeps the
// two equal); the renderer's rows are read by _vendor/phantomjs itself.
constexpr SettingRow kSettings[] = {
    {"PORT", "3838", "",
     "TCP port, on all interfaces; empty counts as unset; a service name such as `http` stands for "
     "its port"},
    {"PLEXORA_SESSION_KEY", "", "unset",
     "the cookie signing key, its bytes, at least 32; when unset the key is read from "
     "`$PLEXORA_DATA/session.key`, which is created (32 random bytes, mode 0600) on first start; "
     "never logged"},
    {"PLEXORA_DB_ADDRESS", "localhost:28015", "",
     "the RethinkDB server (host:port), or a comma-separated list of the nodes of a cluster: each "
     "new connection goes to the first one that answers, starting after the last one that failed; "
     "the start fails (exit 2) only when none answers"},
    {"PLEXORA_DB_TIMEOUT", "5", "",
     "seconds (fractions allowed) that a query, or each further batch of its answer, may take; "
     "past it the query fails as on a lost connection, and that connection is closed"},
    {"PLEXORA_DB_CONNECT_TIMEOUT", "2", "",
     "seconds that opening a connection to the database (TCP connect and handshake) may take"},
    {"PLEXORA_DB_REPLICAS", "1", "",
     "replicas of each table that the start creates (1 to 64); existing tables are left as they "
     "are; the document server accepts any value and ignores it"},
    {"PLEXORA_DB_SHARDS", "1", "",
     "shards of each table that the start creates (1 to 64), as above"},
    {"PLEXORA_DB_AUTH_KEY", "", "empty",
     "the authorisation key sent in the handshake: the `admin` password on a real RethinkDB 2.4; "
     "never logged"},
    {"PLEXORA_CHROMIUM", "", "`chromium` on `PATH`",
     "the headless browser behind `_vendor/phantomjs/phantomjs`"},
    {"PLEXORA_HOME", "", "the working directory",
     "where `public/`, `views/` and `_vendor/` stand; the server moves there at start"},
    {"PLEXORA_DATA", "data", "",
     "where the images (`png/`), the session key (`session.key`) and the renderer's state "
     "(`render/`, unless `PLEXORA_RENDER_DIR` says otherwise) go; made when missing; a relative "
     "path is taken from the starting directory, not from `PLEXORA_HOME`. The installed units also "
     "keep the document server's directory under it (`db/`)"},
    {"PLEXORA_METRICS_TOKEN", "", "unset",
     "when set, `GET /metrics` needs `Authorization: Bearer <token>` (compared in constant time) "
     "and answers 401 otherwise; set but empty stops the start (exit 2), as it would otherwise "
     "leave `/metrics` open; never logged"},
    {"PLEXORA_RENDER_DENY", datasources::kDefaultDeny, "",
     "addresses and CIDR ranges (commas or blanks between) that no request of a rendered page may "
     "reach: the page, its redirects, its sub-resources, judged after name resolution; empty "
     "counts as unset, `none` denies nothing; a bad entry fails every render with a message naming "
     "it"},
    {"PLEXORA_RENDER_USER", "nobody", "",
     "the account the browser runs as when the server runs as root (with Chromium's sandbox on "
     "wherever the kernel allows it)"},
    {"PLEXORA_RENDER_KEEP_DAYS", "30", "",
     "images under `$PLEXORA_DATA/png` nobody asked for in this many days are removed (checked at "
     "most once an hour, on a render); `0` keeps them for ever"},
    {"PLEXORA_RENDER_DIR", "", "`$PLEXORA_DATA/render`",
     "where the warm browser's socket, pid file and log stand"},
    {"PLEXORA_BODY_MEMORY", "64M", "",
     "the bytes all connections together may hold for request bodies (digits, optionally followed "
     "by `K`, `M` or `G`); a body that would take the total over it is answered 503 before any of "
     "it is read. A body is read only for a route that takes one, after its guard"},
    {"PLEXORA_TRUSTED_PROXIES", "", "none",
     "the reverse proxies (addresses and CIDR ranges, commas or blanks between) whose `X-Real-IP` "
     "and `X-Forwarded-For` headers name the client, for the access log and the login throttle; "
     "from any other peer those headers are ignored and the peer's address counts; a bad entry "
     "stops the start"},
    {"PLEXORA_COOKIE_SECURE", "off", "",
     "`on` marks the session cookie `Secure`, so browsers send it back only over HTTPS: for a "
     "server behind a TLS proxy; anything but `on`, `off` or empty stops the start"},
    {"PLEXORA_DIRECTORY_LISTING", "off", "",
     "`on` answers a directory under `/public`, `/app` or `/img` that holds no `index.html` with a "
     "listing of its files; otherwise such a directory is not found (404), like a missing file; "
     "anything but `on`, `off` or empty stops the start"},
    {"PLEXORA_RENDER_MEMORY", "1G", "",
     "the data (heap) bytes each process of the render browser may hold (digits, optionally "
     "followed by `K`, `M` or `G`; at least `256M`; `0` for no limit), set as its `RLIMIT_DATA` "
     "through `prlimit`: a page's allocations past it are refused, and a page that ends its "
     "renderer fails its render (no image) and has its browser replaced; a bad value fails every "
     "render with a message naming it"},
    {"PLEXORA_DATASOURCE_DENY", datasources::kDefaultDeny, "",
     "addresses and CIDR ranges that no data source may resolve to, in the syntax of "
     "`PLEXORA_RENDER_DENY` (judged after name resolution, every address of the name; an IPv4 "
     "address written as IPv6 counts as the IPv4 one); empty counts as unset, `none` denies "
     "nothing; a bad entry stops the start (exit 2) with a message naming it"},
    {"PLEXORA_DATASOURCE_CONNECT_TIMEOUT", "3", "",
     "seconds (fractions allowed) that resolving a data source's name and connecting to it may "
     "take"},
    {"PLEXORA_DATASOURCE_TIMEOUT", "30", "",
     "seconds that one call to a data source may take in all, from the start of its resolution to "
     "the last byte of its answer"},
    {"PLEXORA_DATASOURCE_MAX_BYTES", "32M", "",
     "the largest answer taken from a data source (digits, optionally followed by `K`, `M` or "
     "`G`); a larger one fails that query with a message"},
    {"PLEXORA_DATASOURCE_MAX_POINTS", "11000", "",
     "the most points one series of a query may have; a range and step that ask for more are "
     "refused before the call, and an answer with more fails that query"},
    {"PLEXORA_DATASOURCE_QUERIES", "32", "",
     "calls to data sources (queries, tests, autocomplete) running at once in the process; one "
     "more is refused at once with a message rather than queued"},
};

const SettingRow& Row(std::string_view name) {
  for (const SettingRow& r : kSettings) {
    if (r.name == name) return r;
  }
  // A name missing from the list is a fault of this file, which every
  // start and every test of it would meet at once.
  std::abort();
}

// The value as given, set but empty included; null when unset.
const std::string* Given(const Environment& env, std::string_view name) {
  (void)Row(name);
  auto it = env.find(name);
  return it != env.end() ? &it->second : nullptr;
}

// The value, or the list's fallback when it is unset or empty.
std::string Text(const Environment& env, std::string_view name) {
  const std::string* v = Given(env, name);
  return v != nullptr && !v->empty() ? *v : std::string(Row(name).fallback);
}

// A duration in seconds, fractions allowed ("5", "0.25"), to the
// millisecond; more than nothing and at most `most` seconds.
Result<std::chrono::milliseconds> Seconds(const Environment& env, std::string_view name,
                                          double most) {
  const std::string text = Text(env, name);
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds >= 0.001) ||
      seconds > most) {
    return Error(std::string(name) + " must be a number of seconds from 0.001 to " +
                     std::to_string(static_cast<int64_t>(most)) + ", not \"" + text + "\"",
                 ErrorCode::kInvalid);
  }
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
}

// A whole number from 1 to `most`.
template <class Int>
Result<Int> Count(const Environment& env, std::string_view name, Int most) {
  const std::string text = Text(env, name);
  Int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > most) {
    return Error(std::string(name) + " must be a whole number from 1 to " + std::to_string(most) +
                     ", not \"" + text + "\"",
                 ErrorCode::kInvalid);
  }
  return n;
}

// A switch: "on" or "off"; unset or empty gives the fallback.
Result<bool> OnOff(const Environment& env, std::string_view name) {
  const std::string text = Text(env, name);
  if (text == "on") return true;
  if (text == "off") return false;
  return Error(std::string(name) + ": neither on nor off: " + text, ErrorCode::kInvalid);
}

// "host:port" or a comma-separated list of them, blanks around each allowed.
Result<std::vector<reql::Address>> AddressList(const std::string& text) {
  std::vector<reql::Address> out;
  std::string_view rest = text;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    auto address = reql::ParseAddress(item);
    if (!address) return address.error();
    out.push_back(std::move(address).value());
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<std::string> ReadMetricsToken(const Environment& env) {
  const std::string* token = Given(env, "PLEXORA_METRICS_TOKEN");
  if (token != nullptr && token->empty()) {
    return Error(
        "PLEXORA_METRICS_TOKEN is set but empty: give it a token, or unset it to leave /metrics "
        "open",
        ErrorCode::kInvalid);
  }
  return token != nullptr ? *token : std::string();
}

Result<auth::SessionOptions> ReadSession(const Environment& env) {
  auth::SessionOptions o;
  auto secure = OnOff(env, "PLEXORA_COOKIE_SECURE");
  if (!secure) return secure.error();
  o.cookie_secure = *secure;
  // Set but empty is a key too short, not a missing one.
  if (const std::string* key = Given(env, "PLEXORA_SESSION_KEY")) o.key = *key;
  return o;
}

Result<stores::RethinkOptions> ReadDatabase(const Environment& env) {
  stores::RethinkOptions o;
  auto addresses = AddressList(Text(env, "PLEXORA_DB_ADDRESS"));
  if (!addresses) return addresses.error();
  o.addresses = std::move(addresses).value();
  auto query = Seconds(env, "PLEXORA_DB_TIMEOUT", 86400);
  if (!query) return query.error();
  o.timeouts.query = *query;
  auto connect = Seconds(env, "PLEXORA_DB_CONNECT_TIMEOUT", 86400);
  if (!connect) return connect.error();
  o.timeouts.connect = *connect;
  o.auth_key = Text(env, "PLEXORA_DB_AUTH_KEY");
  // RethinkDB's own limits: 64 shards, and no more replicas than servers,
  // which only the cluster can check.
  auto replicas = Count(env, "PLEXORA_DB_REPLICAS", 64);
  if (!replicas) return replicas.error();
  o.shape.replicas = *replicas;
  auto shards = Count(env, "PLEXORA_DB_SHARDS", 64);
  if (!shards) return shards.error();
  o.shape.shards = *shards;
  return o;
}

Result<http::ListenerOptions> ReadListener(const Environment& env) {
  http::ListenerOptions o;
  auto bytes = http::ParseByteCount(Text(env, "PLEXORA_BODY_MEMORY"));
  if (!bytes) {
    return Error("PLEXORA_BODY_MEMORY: " + bytes.error().message(), ErrorCode::kInvalid);
  }
  o.body_memory = *bytes;
  auto listing = OnOff(env, "PLEXORA_DIRECTORY_LISTING");
  if (!listing) return listing.error();
  o.directory_listing = *listing;
  o.trusted_proxies = Text(env, "PLEXORA_TRUSTED_PROXIES");
  return o;
}

Result<datasources::ProxySettings> ReadDataSources(const Environment& env) {
  datasources::ProxySettings o;
  auto deny =
      datasources::DenyList::Parse(Text(env, "PLEXORA_DATASOURCE_DENY"), "PLEXORA_DATASOURCE_DENY");
  if (!deny) return deny.error();
  o.deny = std::move(deny).value();
  auto connect = Seconds(env, "PLEXORA_DATASOURCE_CONNECT_TIMEOUT", 3600);
  if (!connect) return connect.error();
  o.connect_timeout = *connect;
  auto total = Seconds(env, "PLEXORA_DATASOURCE_TIMEOUT", 3600);
  if (!total) return total.error();
  o.total_timeout = *total;
  const std::string bytes = Text(env, "PLEXORA_DATASOURCE_MAX_BYTES");
  auto n = http::ParseByteCount(bytes);
  if (!n || *n == 0) {
    return Error(
        "PLEXORA_DATASOURCE_MAX_BYTES must be a number of bytes (K, M or G suffix), not \"" +
            bytes + "\"",
        ErrorCode::kInvalid);
  }
  o.max_bytes = *n;
  auto points = Count<uint64_t>(env, "PLEXORA_DATASOURCE_MAX_POINTS", 10'000'000);
  if (!points) return points.error();
  o.max_points = *points;
  auto running = Count(env, "PLEXORA_DATASOURCE_QUERIES", 100000);
  if (!running) return running.error();
  o.max_running = *running;
  return o;
}

// The default column: `fallback` as code unless the row says otherwise.
std::string Shown(const SettingRow& r) {
  return r.shown.empty() ? "`" + std::string(r.fallback) + "`" : std::string(r.shown);
}

std::string Plain(std::string_view markdown) {
  std::string out;
  for (char c : markdown) {
    if (c != '`') out += c;
  }
  return out;
}

// `text` in lines of at most `width` columns after `indent` blanks, broken
// at blanks (a word longer than the width stands alone on its line).
std::string Wrapped(std::string_view text, size_t indent, size_t width) {
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

}  // namespace

std::span<const SettingRow> SettingRows() { return kSettings; }

std::string HelpText() {
  std::string out =
      "Usage: plexora [--help | --version]\n"
      "\n"
      "Serves the Plexora-Pro dashboard application. Without arguments it starts; it takes\n"
      "its settings from the environment:\n"
      "\n";
  for (const SettingRow& r : kSettings) {
    out += "  " + std::string(r.name) + "  (default: " + Plain(Shown(r)) + ")\n";
    out += Wrapped(Plain(r.meaning), 6, 88);
  }
  out +=
      "\n"
      "GET /api/health answers 200 {\"database\":\"ok\"} or 503 {\"database\":\"failing\"};\n"
      "GET /metrics answers Prometheus's text format.\n";
  return out;
}

std::string SettingsTable() {
  std::string out = "| variable | default | meaning |\n|---|---|---|\n";
  for (const SettingRow& r : kSettings) {
    out +=
        "| `" + std::string(r.name) + "` | " + Shown(r) + " | " + std::string(r.meaning) + " |\n";
  }
  return out;
}

Environment ReadEnvironment() {
  Environment env;
  for (const SettingRow& r : kSettings) {
    const std::string name(r.name);
    if (const char* v = std::getenv(name.c_str()); v != nullptr) env.emplace(name, v);
  }
  return env;
}

Settings ParseSettings(const Environment& env) {
  Settings s;
  s.port = Text(env, "PORT");
  s.home = Text(env, "PLEXORA_HOME");
  s.data = Text(env, "PLEXORA_DATA");
  s.render_dir_set = !Text(env, "PLEXORA_RENDER_DIR").empty();
  s.metrics_token = ReadMetricsToken(env);
  s.session = ReadSession(env);
  s.database = ReadDatabase(env);
  s.listener = ReadListener(env);
  s.datasources = ReadDataSources(env);
  return s;
}

Result<void> CheckSettings(const Settings& settings) {
  if (!settings.metrics_token) return settings.metrics_token.error();
  return Ok();
}

Result<Directories> EnterDirectories(const Settings& settings) {
  std::error_code ec;
  fs::path start = fs::current_path(ec);
  if (ec) return Error("cannot determine the working directory: " + ec.message(), ErrorCode::kIo);

  fs::path data_dir = (start / settings.data).lexically_normal();
  fs::create_directories(data_dir, ec);
  if (ec) {
    return Error("PLEXORA_DATA: cannot make " + data_dir.string() + ": " + ec.message(),
                 ErrorCode::kIo);
  }

  // The renderer's children run in the home directory too; their state
  // belongs with the rest of the data.
  if (!settings.render_dir_set) {
    ::setenv("PLEXORA_RENDER_DIR", (data_dir / "render").c_str(), 1);
  }

  fs::path home_dir = settings.home.empty() ? start : (start / settings.home).lexically_normal();
  if (::chdir(home_dir.c_str()) != 0) {
    return Error("PLEXORA_HOME: cannot enter " + home_dir.string() + ": " + std::strerror(errno),
                 ErrorCode::kIo);
  }
  std::string data_text = data_dir.string();
  while (data_text.size() > 1 && data_text.back() == '/') data_text.pop_back();
  return Directories{home_dir.string(), data_text};
}

}  // namespace plexora::server
