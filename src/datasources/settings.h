// The limits every request to a data source runs under, set once at start
// from the deployment's settings (see the settings table):
//
//   deny             addresses no data source may resolve to
//   connect_timeout  resolution and connect (3 s)
//   total_timeout    the whole exchange (30 s)
//   max_bytes        the largest answer (32 MiB)
//   max_points       the most points of one series (11000)
//   max_running      queries running at once in the process (32)
//
// Thread safety: immutable once read.
#pragma once

#include <chrono>
#include <cstdint>

#include "datasources/deny_list.h"

namespace plexora::datasources {

struct ProxySettings {
  DenyList deny;  // a default-made list denies nothing: parse kDefaultDeny for the default
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds total_timeout{30000};
  uint64_t max_bytes = 32ull << 20;
  uint64_t max_points = 11000;
  int max_running = 32;
};

}  // namespace plexora::datasources
