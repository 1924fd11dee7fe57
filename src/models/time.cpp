/*
 * Reads the system clock, which may step back, and splits its count into whole seconds and
 * leftover nanoseconds.
 */
#include "models/time.h"

#include <chrono>

namespace plexora::models {

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Time{ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000)};
}

}  // namespace plexora::models
