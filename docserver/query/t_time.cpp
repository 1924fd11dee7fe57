// Times: NOW, EPOCH_TIME, TO_EPOCH_TIME, ISO8601, TO_ISO8601, IN_TIMEZONE.
// A time is the TIME pseudo-type: seconds since the epoch (milliseconds
// kept) and the zone it was made in, which only changes how it prints.
#include <cmath>
#include <cstdio>

#include "docserver/query/terms.h"

namespace plexora::docserver {

namespace {

// Builds, parses, prints and takes apart time values. A time is an instant in epoch seconds plus a
// zone text, so input functions subtract the zone's offset from the local reading, and output
// functions add it back before splitting into date and clock parts. DaysFromCivil and
// CivilFromDays convert between calendar dates and day numbers for both directions. ParseZone
// brings zone texts to one spelling; it stops after the zone, so its callers must check that
// nothing follows.
const Datum& AsTime(const Datum& d) {
  if (TypeOf(d) != DatumType::kTime) FailType("PTYPE<TIME>", d);
  return d;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last and keeps the month lengths before
  // it regular. January and February therefore belong to the year before. For 1970-01-01 this
  // gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division in C++ rounds toward zero, so negative years are shifted first to round down. Year -1
  // falls in era -1 with yoe 399, which keeps yoe within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, working in the same March-based years. Day 0 gives era 4, doe
// 135080, yoe 369, doy 306 and mp 10, which turns back into January 1 and, with the year moved on
// by one, 1970.
void CivilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp + (mp < 10 ? 3 : -9);
  *y = yoe + era * 400 + (*m <= 2);
}

// The month must already be known to lie in 1 to 12, as it indexes the table unchecked. Callers
// test it earlier in the same condition.
int DaysInMonth(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A reader over the text of an ISO 8601 date.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool Done() const { return i >= s.size(); }
  bool Peek(char c) const { return i < s.size() && s[i] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i;
    return true;
  }
  bool Digits(int n, int64_t* out) {
    // The length is tested before any character is read, so a text that is too short fails without
    // reading past its end.
    if (i + static_cast<size_t>(n) > s.size()) return false;
    int64_t v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + static_cast<size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<size_t>(n);
    *out = v;
    return true;
  }
};

// The zone of an ISO 8601 text: Z, +HH, +HHMM or +HH:MM. Returns the
// canonical "+HH:MM" form and its offset.
bool ParseZone(Cursor& c, std::string* zone, int* offset) {
  if (c.Take('Z')) {
    *zone = "+00:00";
    *offset = 0;
    return true;
  }
  char sign = c.Peek('+') ? '+' : (c.Peek('-') ? '-' : 0);
  if (!sign) return false;
  ++c.i;
  int64_t h = 0, m = 0;
  if (!c.Digits(2, &h)) return false;
  if (c.Take(':')) {
    if (!c.Digits(2, &m)) return false;
  } else if (!c.Done()) {
    // Without a colon, whatever follows the hours must begin with two minute digits: +05 and +0530
    // pass, +053 does not.
    if (!c.Digits(2, &m)) return false;
  }
  if (h > 23 || m > 59) return false;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(h), static_cast<int>(m));
  *zone = buf;
  // A zero offset has one accepted sign, so -00:00 and -00 are refused while +00:00 and Z pass.
  if (*zone == "-00:00") return false;
  *offset = static_cast<int>((h * 3600 + m * 60) * (sign == '-' ? -1 : 1));
  return true;
}

[[noreturn]] void BadIso(std::string_view text) {
  FailLogic("Invalid ISO 8601 date `" + std::string(text) + "`.");
}

Datum ParseIso8601(std::string_view text, const std::optional<Datum>& default_zone) {
  Cursor c{text};
  int64_t y = 0, mo = 1, d = 1, h = 0, mi = 0, sec = 0;
  double frac = 0;
  if (!c.Digits(4, &y)) BadIso(text);
  // The first dash decides the form: 2024-01-05 needs the second dash as well, while 20240105 has
  // none.
  bool extended = c.Take('-');
  if (!c.Digits(2, &mo)) BadIso(text);
  if (extended ? !c.Take('-') : false) BadIso(text);
  if (!c.Digits(2, &d)) BadIso(text);
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) BadIso(text);
  bool has_time = c.Take('T');
  if (has_time) {
    if (!c.Digits(2, &h)) BadIso(text);
    bool colons = c.Take(':');
    // After the hour, a digit means minutes written without colons, and anything else is left for
    // the zone. The choice then holds for the seconds too, so the two forms cannot be mixed within
    // a time.
    if (colons || (!c.Done() && c.s[c.i] >= '0' && c.s[c.i] <= '9')) {
      if (!c.Digits(2, &mi)) BadIso(text);
      if (colons ? c.Take(':') : (!c.Done() && c.s[c.i] >= '0' && c.s[c.i] <= '9')) {
        if (!c.Digits(2, &sec)) BadIso(text);
        if (c.Take('.') || c.Take(',')) {
          double scale = 0.1;
          size_t start = c.i;
          while (!c.Done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
            frac += (c.s[c.i] - '0') * scale;
            scale /= 10;
            ++c.i;
          }
          if (c.i == start) BadIso(text);
        }
      }
    }
    // Second 60 and 24:00:00 are let through and roll over in the sum below: 24:00:00 becomes
    // midnight of the next day. Any minutes, seconds or fraction after hour 24 are refused.
    if (h > 24 || mi > 59 || sec > 60 || (h == 24 && (mi || sec || frac))) BadIso(text);
  }
  std::string zone;
  int offset = 0;
  if (!c.Done()) {
    // A zone in the text wins over the default, which is then not even looked at. Without either
    // the parse fails, because the local reading alone names no instant.
    if (!ParseZone(c, &zone, &offset) || !c.Done()) BadIso(text);
  } else if (default_zone) {
    const auto& z = AsString(*default_zone);
    Cursor zc{z};
    if (!ParseZone(zc, &zone, &offset) || !zc.Done()) {
      FailLogic("Invalid time zone `" + std::string(z) + "`.");
    }
  } else {
    FailLogic("ISO 8601 string has no time zone, and no default time zone was provided.");
  }
  // Subtracting the offset turns the local reading into an instant: 1970-01-01T01:00+01:00 is 3600
  // - 3600, which is 0.
  double epoch = static_cast<double>(DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec) +
                 frac - offset;
  return MakeTime(epoch, zone);
}

std::string ToIso(const Datum& time) {
  int offset = ParseTimezone(TimeZone(time)).value_or(0);
  // Rounding to whole milliseconds comes before the split into parts, so a carry reaches the
  // minutes: 59.9996 seconds prints as 00:01:00 and never as second 60.
  auto ms = static_cast<int64_t>(std::llround(TimeEpoch(time) * 1000)) + int64_t{offset} * 1000;
  // Rounds down for times before the epoch too: -1 ms gives day -1 and a rest of 86399999, which
  // prints as 23:59:59.999 on 1969-12-31.
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  int64_t rest = ms - days * 86400000;
  int64_t y, m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[128];
  // Milliseconds only when there are any, as RethinkDB writes them.
  int n = std::snprintf(
      buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(y),
      static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600000),
      static_cast<long long>(rest / 60000 % 60), static_cast<long long>(rest / 1000 % 60));
  if (rest % 1000 != 0) {
    std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%03lld",
                  static_cast<long long>(rest % 1000));
  }
  std::string zone(TimeZone(time));
  return std::string(buf) + zone;
}

// A time's parts in its own zone.
struct LocalTime {
  int64_t year, month, day, days;  // days since the epoch, local
  double seconds_of_day;
};

LocalTime Local(const Datum& time) {
  int offset = ParseTimezone(TimeZone(time)).value_or(0);
  double local = TimeEpoch(time) + offset;
  // Floor, not a cast, keeps seconds_of_day from going negative before the epoch: local second -1
  // is day -1 at second 86399.
  auto days = static_cast<int64_t>(std::floor(local / 86400));
  LocalTime t{};
  t.days = days;
  t.seconds_of_day = local - static_cast<double>(days) * 86400;
  CivilFromDays(days, &t.year, &t.month, &t.day);
  return t;
}

std::string CheckedZone(const Datum& z) {
  Cursor c{AsString(z)};
  std::string zone;
  int offset = 0;
  if (!ParseZone(c, &zone, &offset) || !c.Done()) {
    FailLogic("Invalid time zone `" + std::string(z.get_string()) + "`.");
  }
  return zone;
}

}  // namespace

Val EvalNow(Scope& s) { return MakeTime(s.ctx.now); }

Val EvalEpochTime(Scope& s) { return MakeTime(AsNumber(s.ArgDatum(0))); }

Val EvalToEpochTime(Scope& s) {
  Datum t = s.ArgDatum(0);
  return Datum(TimeEpoch(AsTime(t)));
}

Val EvalIso8601(Scope& s) {
  Datum text = s.ArgDatum(0);
  return ParseIso8601(AsString(text), s.OptargDatum("default_timezone"));
}

Val EvalToIso8601(Scope& s) {
  Datum t = s.ArgDatum(0);
  return Datum(ToIso(AsTime(t)));
}

Val EvalTime(Scope& s) {
  // Just the two full shapes are taken, as an hour without minutes and seconds would be ambiguous
  // next to the zone. The zone is the last argument in both.
  if (s.argc() != 4 && s.argc() != 7) {
    FailLogic(
        "Expected between 4 and 7 arguments (year, month, day, [hour, minute, second,] "
        "timezone) but found " +
        std::to_string(s.argc()) + ".");
  }
  int64_t y = AsInteger(s.ArgDatum(0)), mo = AsInteger(s.ArgDatum(1)), d = AsInteger(s.ArgDatum(2));
  int64_t h = 0, mi = 0;
  double sec = 0;
  if (s.argc() == 7) {
    h = AsInteger(s.ArgDatum(3));
    mi = AsInteger(s.ArgDatum(4));
    sec = AsNumber(s.ArgDatum(5));
  }
  std::string zone = CheckedZone(s.ArgDatum(s.argc() - 1));
  // The order matters: the month is tested before DaysInMonth uses it as an index. Seconds may
  // carry a fraction and reach up to, but not including, 61.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h < 0 || h > 23 || mi < 0 ||
      mi > 59 || sec < 0 || sec >= 61) {
    FailLogic("Invalid date or time given to r.time.");
  }
  int offset = ParseTimezone(zone).value_or(0);
  double epoch =
      static_cast<double>(DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60) + sec - offset;
  return MakeTime(epoch, zone);
}

Val EvalDuring(Scope& s) {
  Datum t = s.ArgDatum(0), start = s.ArgDatum(1), end = s.ArgDatum(2);
  double at = TimeEpoch(AsTime(t)), from = TimeEpoch(AsTime(start)), to = TimeEpoch(AsTime(end));
  auto closed = [&](std::string_view name, bool fallback) {
    auto b = s.OptargDatum(name);
    if (!b) return fallback;
    const auto& text = AsString(*b);
    if (text != "open" && text != "closed") {
      FailLogic("Expected `open` or `closed` for optarg `" + std::string(name) + "` (got `" +
                std::string(text) + "`).");
    }
    return text == "closed";
  };
  // The start belongs to the range and the end does not unless the options say otherwise, so
  // adjoining ranges do not share an instant.
  bool left = closed("left_bound", true), right = closed("right_bound", false);
  return Datum((left ? at >= from : at > from) && (right ? at <= to : at < to));
}

Val EvalDate(Scope& s) {
  Datum t = s.ArgDatum(0);
  LocalTime l = Local(AsTime(t));
  // Goes back to midnight in the time's own zone. At epoch 3600 in +02:00 the local clock shows
  // 10800 seconds, so the result is -7200, which is 00:00 there.
  return MakeTime(TimeEpoch(t) - l.seconds_of_day, TimeZone(t));
}

Val EvalTimePart(Scope& s) {
  Datum t = s.ArgDatum(0);
  LocalTime l = Local(AsTime(t));
  switch (static_cast<int>(s.term.type)) {
    case 126:  // TIME_OF_DAY
      return Datum(l.seconds_of_day);
    case 127:
      return Datum(std::string(TimeZone(t)));
    case 128:
      return Datum(static_cast<double>(l.year));
    case 129:
      return Datum(static_cast<double>(l.month));
    case 130:
      return Datum(static_cast<double>(l.day));
    case 131:  // 1 is Monday; the epoch fell on a Thursday
      // The remainder may be negative, so 7 is added before the shift. Day 0 gives 4, Thursday,
      // and day -1 gives 3, Wednesday.
      return Datum(static_cast<double>(((l.days % 7) + 7 + 3) % 7 + 1));
    case 132:
      // Counts from January 1 of the local year, with 1 added so that January 1 itself is day 1.
      return Datum(static_cast<double>(l.days - DaysFromCivil(l.year, 1, 1) + 1));
    case 133:
      return Datum(std::floor(l.seconds_of_day / 3600));
    case 134:
      return Datum(std::floor(std::fmod(l.seconds_of_day, 3600) / 60));
    default:  // SECONDS, with the fraction
      return Datum(std::round(std::fmod(l.seconds_of_day, 60) * 1000) / 1000);
  }
}

Val EvalTimeConstant(Scope& s) {
  int t = static_cast<int>(s.term.type);
  // Two runs of consecutive term numbers each count up from 1: 107 gives 1 and 113 gives 7, then
  // 114 starts again at 1.
  return Datum(static_cast<double>(t <= 113 ? t - 106 : t - 113));
}

Val EvalInTimezone(Scope& s) {
  Datum t = s.ArgDatum(0);
  AsTime(t);
  Datum z = s.ArgDatum(1);
  Cursor c{AsString(z)};
  std::string zone;
  int offset = 0;
  if (!ParseZone(c, &zone, &offset) || !c.Done()) {
    FailLogic("Invalid time zone `" + std::string(z.get_string()) + "`.");
  }
  // The instant stays the same and only the zone is replaced, so comparisons with other times are
  // unaffected.
  return MakeTime(TimeEpoch(t), zone);
}

}  // namespace plexora::docserver
