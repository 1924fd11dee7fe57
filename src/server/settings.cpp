#include "server/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace plexora::server {

namespace {

namespace fs = std::filesystem;

struct Row {
  const char* name;
  const char* fallback;
  const char* meaning;
};

constexpr Row kSettings[] = {
    {"PORT", "3838",
     "TCP port, on all interfaces; empty counts as unset; a service name such as http stands "
     "for its port"},
    {"PLEXORA_HOME", "the working directory",
     "where public/, views/ and _vendor/ stand; the server runs there"},
    {"PLEXORA_DATA", "data",
     "where the images (png/) and the session key (session.key) go; relative to the starting "
     "directory"},
    {"PLEXORA_SESSION_KEY", "unset",
     "the cookie signing key, its bytes, at least 32; when unset it is read from "
     "$PLEXORA_DATA/session.key, made on first start; never logged"},
    {"PLEXORA_DB_ADDRESS", "localhost:28015",
     "the RethinkDB server (host:port), or a comma-separated list of a cluster's nodes"},
    {"PLEXORA_DB_TIMEOUT", "5",
     "seconds (fractions allowed) a query, or each further batch of its answer, may take"},
    {"PLEXORA_DB_CONNECT_TIMEOUT", "2",
     "seconds opening a connection to the database (connect and handshake) may take"},
    {"PLEXORA_DB_REPLICAS", "1", "replicas of each table the start creates (1 to 64)"},
    {"PLEXORA_DB_SHARDS", "1", "shards of each table the start creates (1 to 64)"},
    {"PLEXORA_DB_AUTH_KEY", "empty",
     "the authorisation key sent in the handshake (the admin password); never logged"},
    {"PLEXORA_CHROMIUM", "chromium on PATH", "the headless browser behind _vendor/phantomjs"},
    {"PLEXORA_RENDER_DENY", "169.254.0.0/16,fe80::/10,fd00:ec2::254",
     "addresses and CIDR ranges no request of a rendered page may reach; none denies nothing"},
    {"PLEXORA_RENDER_USER", "nobody", "the account the browser runs as when the server is root"},
    {"PLEXORA_RENDER_KEEP_DAYS", "30",
     "images nobody asked for in this many days are removed; 0 keeps them"},
    {"PLEXORA_RENDER_DIR", "$PLEXORA_DATA/render", "the warm browser's socket, pid file and log"},
    {"PLEXORA_BODY_MEMORY", "64M",
     "bytes all connections together may hold for request bodies (K, M or G suffix)"},
    {"PLEXORA_METRICS_TOKEN", "unset",
     "when set, GET /metrics needs the header Authorization: Bearer <token>; set but empty "
     "stops the start; never logged"},
    {"PLEXORA_TRUSTED_PROXIES", "none",
     "proxies (addresses, CIDR ranges) whose X-Real-IP and X-Forwarded-For name the client"},
    {"PLEXORA_COOKIE_SECURE", "off",
     "on marks the session cookie Secure (only sent over HTTPS), for a server behind TLS"},
    {"PLEXORA_DIRECTORY_LISTING", "off",
     "on lists the files of a directory under /public, /app or /img that has no index.html"},
    {"PLEXORA_RENDER_MEMORY", "1G",
     "data bytes each browser process may hold (K, M or G suffix, at least 256M; 0: no limit)"},
    {"PLEXORA_DATASOURCE_DENY", "169.254.0.0/16,fe80::/10,fd00:ec2::254",
     "addresses and CIDR ranges no data source may resolve to; none denies nothing"},
    {"PLEXORA_DATASOURCE_CONNECT_TIMEOUT", "3",
     "seconds a data source's name resolution and connect may take"},
    {"PLEXORA_DATASOURCE_TIMEOUT", "30", "seconds one call to a data source may take in all"},
    {"PLEXORA_DATASOURCE_MAX_BYTES", "32M",
     "the largest answer taken from a data source (K, M or G suffix)"},
    {"PLEXORA_DATASOURCE_MAX_POINTS", "11000", "the most points one series of a query may have"},
    {"PLEXORA_DATASOURCE_QUERIES", "32",
     "calls to data sources running at once in the process; more are refused"},
};

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string HelpText() {
  std::string out =
      "Usage: plexora [--help | --version]\n"
      "\n"
      "Serves the Plexora-Pro dashboard application. Without arguments it starts; it takes\n"
      "its settings from the environment:\n"
      "\n";
  size_t name_w = 0, fallback_w = 0;
  for (const Row& r : kSettings) {
    name_w = std::max(name_w, std::strlen(r.name));
    fallback_w = std::max(fallback_w, std::strlen(r.fallback));
  }
  auto pad = [](std::string s, size_t w) {
    s.resize(std::max(w, s.size()), ' ');
    return s;
  };
  out += "  " + pad("variable", name_w) + "  " + pad("default", fallback_w) + "  meaning\n";
  for (const Row& r : kSettings) {
    out +=
        "  " + pad(r.name, name_w) + "  " + pad(r.fallback, fallback_w) + "  " + r.meaning + "\n";
  }
  out +=
      "\n"
      "GET /api/health answers 200 {\"database\":\"ok\"} or 503 {\"database\":\"failing\"};\n"
      "GET /metrics answers Prometheus's text format.\n";
  return out;
}

Result<void> CheckSettings() {
  const char* token = std::getenv("PLEXORA_METRICS_TOKEN");
  if (token != nullptr && *token == '\0') {
    return Error(
        "PLEXORA_METRICS_TOKEN is set but empty: give it a token, or unset it to leave /metrics "
        "open",
        ErrorCode::kInvalid);
  }
  return Ok();
}

Result<Directories> EnterDirectories() {
  std::error_code ec;
  fs::path start = fs::current_path(ec);
  if (ec) return Error("cannot determine the working directory: " + ec.message(), ErrorCode::kIo);

  std::string data = Getenv("PLEXORA_DATA");
  if (data.empty()) data = "data";
  fs::path data_dir = (start / data).lexically_normal();
  fs::create_directories(data_dir, ec);
  if (ec) {
    return Error("PLEXORA_DATA: cannot make " + data_dir.string() + ": " + ec.message(),
                 ErrorCode::kIo);
  }

  // The renderer's children run in the home directory too; their state
  // belongs with the rest of the data.
  if (Getenv("PLEXORA_RENDER_DIR").empty()) {
    ::setenv("PLEXORA_RENDER_DIR", (data_dir / "render").c_str(), 1);
  }

  std::string home = Getenv("PLEXORA_HOME");
  fs::path home_dir = home.empty() ? start : (start / home).lexically_normal();
  if (::chdir(home_dir.c_str()) != 0) {
    return Error("PLEXORA_HOME: cannot enter " + home_dir.string() + ": " + std::strerror(errno),
                 ErrorCode::kIo);
  }
  std::string data_text = data_dir.string();
  while (data_text.size() > 1 && data_text.back() == '/') data_text.pop_back();
  return Directories{home_dir.string(), data_text};
}

}  // namespace plexora::server
