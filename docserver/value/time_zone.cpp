#include "docserver/value/time_zone.h"

#include <cstdio>

#include "docserver/value/query_error.h"

namespace plexora::docserver {

namespace {

struct Zone {
  bool negative = false;
  int hours = 0;
  int minutes = 0;
  bool with_minutes = false;
};

enum class ZoneFault { kNone, kNoSign, kShort, kNotDigit, kGarbage };

struct ZoneRead {
  Zone zone;
  ZoneFault fault = ZoneFault::kNone;
  char bad = 0;           // kNotDigit: the character found
  std::string_view rest;  // kGarbage: what follows the zone
};

ZoneRead ReadZone(std::string_view s) {
  ZoneRead r;
  if (s.empty() || (s[0] != '+' && s[0] != '-')) {
    r.fault = ZoneFault::kNoSign;
    return r;
  }
  r.zone.negative = s[0] == '-';
  size_t i = 1;
  auto two = [&](int* out) {
    for (int k = 0; k < 2; ++k, ++i) {
      if (i >= s.size()) {
        r.fault = ZoneFault::kShort;
        return false;
      }
      if (s[i] < '0' || s[i] > '9') {
        r.fault = ZoneFault::kNotDigit;
        r.bad = s[i];
        return false;
      }
      *out = *out * 10 + (s[i] - '0');
    }
    return true;
  };
  if (!two(&r.zone.hours)) return r;
  if (i < s.size()) {
    if (s[i] == ':') ++i;
    r.zone.with_minutes = true;
    if (!two(&r.zone.minutes)) return r;
  }
  if (i < s.size()) {
    r.fault = ZoneFault::kGarbage;
    r.rest = s.substr(i);
  }
  return r;
}

std::string Canonical(const Zone& z) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", z.negative ? '-' : '+', z.hours, z.minutes);
  return buf;
}

bool IsMinusZero(const Zone& z) { return z.negative && z.hours == 0 && z.minutes == 0; }

}  // namespace

std::string CheckedZoneText(std::string_view zone) {
  if (zone == "Z") return "+00:00";
  const std::string text(zone);
  ZoneRead r = ReadZone(zone);
  switch (r.fault) {
    case ZoneFault::kNone:
      break;
    case ZoneFault::kNoSign:
      FailLogic("Timezone `" + text + "` does not start with `-` or `+`.");
    case ZoneFault::kShort:
      FailLogic("Invalid time zone string `" + text +
                "`. Valid time zones are `+hh:mm`, `-hh:mm`, `+hhmm`, `-hhmm`, `+hh`, `-hh` and "
                "`Z`.");
    case ZoneFault::kNotDigit:
      FailLogic("Invalid date string `" + text + "` (got `" + std::string(1, r.bad) +
                "` but expected a digit).");
    case ZoneFault::kGarbage:
      FailLogic("Garbage characters `" + std::string(r.rest) + "` at end of timezone string `" +
                text + "`.");
  }
  // Hours alone are not checked here: `+30` reads as `+30:00`, which only
  // a time itself then refuses.
  if (r.zone.with_minutes && r.zone.hours > 24) FailLogic("Hours out of range in `" + text + "`.");
  if (r.zone.minutes > 59) FailLogic("Minutes out of range in `" + text + "`.");
  if (IsMinusZero(r.zone)) FailLogic("`" + text + "` is not a valid time offset.");
  return Canonical(r.zone);
}

std::optional<std::string> StoredZone(std::string_view zone) {
  if (zone == "Z") return "+00:00";
  ZoneRead r = ReadZone(zone);
  if (r.fault != ZoneFault::kNone || (r.zone.with_minutes && r.zone.hours > 24) ||
      r.zone.minutes > 59 || IsMinusZero(r.zone)) {
    return std::nullopt;
  }
  return Canonical(r.zone);
}

void CheckOffsetInRange(std::string_view canonical) {
  if (canonical.size() != 6) return;
  int hours = (canonical[1] - '0') * 10 + (canonical[2] - '0');
  if (hours < 24) return;
  FailLogic(
      "Error in time logic: Offset out of range: " + std::string(canonical[0] == '-' ? "-" : "") +
      std::string(canonical.substr(1)) + ":00.");
}

}  // namespace plexora::docserver
