// The limits every request to a data source runs under, read once at start
// from the environment (see the settings table):
//
//   PLEXORA_DATASOURCE_DENY             addresses no data source may resolve to
//   PLEXORA_DATASOURCE_CONNECT_TIMEOUT  seconds for resolution and connect (3)
//   PLEXORA_DATASOURCE_TIMEOUT          seconds for the whole exchange (30)
//   PLEXORA_DATASOURCE_MAX_BYTES        the largest answer (32M)
//   PLEXORA_DATASOURCE_MAX_POINTS       the most points of one series (11000)
//   PLEXORA_DATASOURCE_QUERIES          queries running at once in the process (32)
//
// Thread safety: immutable once read.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/result.h"
#include "datasources/deny_list.h"

namespace plexora::datasources {

struct ProxySettings {
  DenyList deny;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds total_timeout{30000};
  uint64_t max_bytes = 32ull << 20;
  uint64_t max_points = 11000;
  int max_running = 32;
};

// The settings from the environment; the error names the variable.
Result<ProxySettings> ProxySettingsFromEnvironment();

}  // namespace plexora::datasources
