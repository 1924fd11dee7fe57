#include "datasources/settings.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "http/connection.h"

namespace plexora::datasources {

namespace {

std::string Setting(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

Result<std::chrono::milliseconds> Seconds(const char* name, std::chrono::milliseconds fallback) {
  std::string text = Setting(name);
  if (text.empty()) return fallback;
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds >= 0.001) ||
      seconds > 3600) {
    return Error(
        std::string(name) + " must be a number of seconds from 0.001 to 3600, not \"" + text + "\"",
        ErrorCode::kInvalid);
  }
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
}

Result<uint64_t> Count(const char* name, uint64_t fallback, uint64_t most) {
  std::string text = Setting(name);
  if (text.empty()) return fallback;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > most) {
    return Error(std::string(name) + " must be a whole number from 1 to " + std::to_string(most) +
                     ", not \"" + text + "\"",
                 ErrorCode::kInvalid);
  }
  return n;
}

}  // namespace

Result<ProxySettings> ProxySettingsFromEnvironment() {
  ProxySettings s;
  auto deny = DenyList::Parse(Setting("PLEXORA_DATASOURCE_DENY"), "PLEXORA_DATASOURCE_DENY");
  if (!deny) return deny.error();
  s.deny = std::move(deny).value();
  auto connect = Seconds("PLEXORA_DATASOURCE_CONNECT_TIMEOUT", s.connect_timeout);
  if (!connect) return connect.error();
  s.connect_timeout = *connect;
  auto total = Seconds("PLEXORA_DATASOURCE_TIMEOUT", s.total_timeout);
  if (!total) return total.error();
  s.total_timeout = *total;
  if (std::string bytes = Setting("PLEXORA_DATASOURCE_MAX_BYTES"); !bytes.empty()) {
    auto n = http::ParseByteCount(bytes);
    if (!n || *n == 0) {
      return Error(
          "PLEXORA_DATASOURCE_MAX_BYTES must be a number of bytes (K, M or G suffix), "
          "not \"" +
              bytes + "\"",
          ErrorCode::kInvalid);
    }
    s.max_bytes = *n;
  }
  auto points = Count("PLEXORA_DATASOURCE_MAX_POINTS", s.max_points, 10'000'000);
  if (!points) return points.error();
  s.max_points = *points;
  auto running = Count("PLEXORA_DATASOURCE_QUERIES", s.max_running, 100000);
  if (!running) return running.error();
  s.max_running = static_cast<int>(*running);
  return s;
}

}  // namespace plexora::datasources
