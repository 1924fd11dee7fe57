// A point in time with nanosecond precision, wide enough for the records'
// zero time (1 January of year 1, 00:00:00 UTC), which std::chrono's
// nanosecond clock cannot hold. The zero value is that zero time.
#pragma once

#include <compare>
#include <cstdint>

namespace plexora::models {

struct Time {
  // Seconds of 0001-01-01T00:00:00Z counted from the Unix epoch.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t unix_seconds = kZeroSeconds;
  int32_t nanos = 0;  // 0 .. 999'999'999

  static Time Now();
  static Time FromUnix(int64_t seconds, int32_t nanos = 0) { return Time{seconds, nanos}; }
  bool IsZero() const { return unix_seconds == kZeroSeconds && nanos == 0; }

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

}  // namespace plexora::models
