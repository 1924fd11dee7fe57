// Times: NOW, EPOCH_TIME, TO_EPOCH_TIME, ISO8601, TO_ISO8601, IN_TIMEZONE.
// A time is the TIME pseudo-type: seconds since the epoch (milliseconds
// kept) and the zone it was made in, which only changes how it prints.
#include <cmath>
#include <cstdio>

#include "docserver/query/terms.h"
#include "docserver/value/time_zone.h"

namespace plexora::docserver {

namespace {

const Datum& AsTime(const Datum& d) {
  if (TypeOf(d) != DatumType::kTime) FailLogic("Not a TIME pseudotype: `" + ToJson(d) + "`.");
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

[[noreturn]] void NotADigit(std::string_view text, char got) {
  FailLogic("Invalid date string `" + std::string(text) + "` (got `" + std::string(1, got) +
            "` but expected a digit).");
}

// Reads `n` digits of `part` at `c`; a missing digit is the real server's
// "expected a digit".
int64_t DigitsOf(Cursor& c, int n, std::string_view part) {
  int64_t v = 0;
  for (int k = 0; k < n; ++k) {
    if (c.Done()) {
      // The real server reads a text that ends too early as a zone.
      FailLogic("Invalid time zone string `" + std::string(part) +
                "`. Valid time zones are `+hh:mm`, `-hh:mm`, `+hhmm`, `-hhmm`, `+hh`, `-hh` and "
                "`Z`.");
    }
    char ch = c.s[c.i];
    if (ch < '0' || ch > '9') NotADigit(part, ch);
    v = v * 10 + (ch - '0');
    ++c.i;
  }
  return v;
}

bool DigitNext(const Cursor& c) { return !c.Done() && c.s[c.i] >= '0' && c.s[c.i] <= '9'; }

// The checks of a calendar date, worded as the real server words them.
void CheckDate(int64_t y, int64_t mo, int64_t d) {
  if (mo < 1 || mo > 12) FailLogic("Error in time logic: Month number is out of range 1..12.");
  if (d < 1 || d > 31) FailLogic("Error in time logic: Day of month value is out of range 1..31.");
  if (d > DaysInMonth(y, mo)) FailLogic("Error in time logic: Day of month is not valid for year.");
}

// An ISO 8601 text: a date (YYYY, YYYY-MM, YYYY-MM-DD or YYYYMMDD), then
// optionally `T`, a time (hh, hh:mm, hh:mm:ss[.fff] or the same without
// colons) and a zone. Hours and minutes past their range carry over, as in
// r.time.
Datum ParseIso8601(std::string_view text, const std::optional<Datum>& default_zone) {
  size_t t = text.find('T');
  std::string_view date = text.substr(0, t);
  Cursor c{date};
  int64_t y = DigitsOf(c, 4, date), mo = 1, d = 1;
  if (!c.Done()) {
    bool extended = c.Take('-');
    mo = DigitsOf(c, 2, date);
    if (!c.Done()) {
      if (extended && !c.Take('-')) NotADigit(date, c.s[c.i]);
      d = DigitsOf(c, 2, date);
    }
  }
  if (!c.Done()) {
    FailLogic("Garbage characters `" + std::string(date.substr(c.i)) + "` at end of date string `" +
              std::string(date) + "`.");
  }
  CheckDate(y, mo, d);
  int64_t h = 0, mi = 0, sec = 0;
  double frac = 0;
  std::string zone;
  int offset = 0;
  bool zoned = false;
  if (t != std::string_view::npos) {
    std::string_view rest = text.substr(t + 1);
    size_t z = rest.find_first_of("Z+-");
    std::string_view time = rest.substr(0, z);
    Cursor tc{time};
    h = DigitsOf(tc, 2, time);
    bool colons = tc.Take(':');
    if (colons || DigitNext(tc)) {
      mi = DigitsOf(tc, 2, time);
      if (colons ? tc.Take(':') : DigitNext(tc)) {
        sec = DigitsOf(tc, 2, time);
        if (tc.Take('.')) {
          double scale = 0.1;
          while (DigitNext(tc)) {
            frac += (tc.s[tc.i] - '0') * scale;
            scale /= 10;
            ++tc.i;
          }
        }
      }
    }
    if (!tc.Done()) {
      FailLogic("Garbage characters `" + std::string(time.substr(tc.i)) +
                "` at end of time string `" + std::string(time) + "`.");
    }
    if (z != std::string_view::npos) {
      zone = CheckedZoneText(rest.substr(z));
      zoned = true;
    }
  }
  if (!zoned) {
    if (!default_zone) {
      FailLogic("ISO 8601 string has no time zone, and no default time zone was provided.");
    }
    zone = CheckedZoneText(AsString(*default_zone));
  }
  CheckOffsetInRange(zone);
  offset = ParseTimezone(zone).value_or(0);
  double epoch = static_cast<double>(DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec) +
                 frac - offset;
  return MakeTime(epoch, zone);
}

std::string ToIso(const Datum& time) {
  CheckOffsetInRange(TimeZone(time));  // a zone a day or more off has no local time
  int offset = ParseTimezone(TimeZone(time)).value_or(0);
  auto ms = static_cast<int64_t>(std::llround(TimeEpoch(time) * 1000)) + int64_t{offset} * 1000;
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
  CheckOffsetInRange(TimeZone(time));
  int offset = ParseTimezone(TimeZone(time)).value_or(0);
  // In whole milliseconds, as a time is kept, so that the parts print as
  // they were given (4896.681, not 4896.680999994278).
  auto ms = static_cast<int64_t>(std::llround(TimeEpoch(time) * 1000)) + int64_t{offset} * 1000;
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  LocalTime t{};
  t.days = days;
  t.seconds_of_day = static_cast<double>(ms - days * 86400000) / 1000;
  CivilFromDays(days, &t.year, &t.month, &t.day);
  return t;
}

}  // namespace

Val EvalNow(Scope& s) {
  s.argc();  // spliced arguments are counted, and refused, now
  return MakeTime(s.ctx.now);
}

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
  // Spliced arguments are only counted now.
  if (s.argc() < 4 || s.argc() > 7) {
    FailLogic("Expected between 4 and 7 arguments but found " + std::to_string(s.argc()) + ".");
  }
  if (s.argc() != 4 && s.argc() != 7) {
    FailLogic("Got " + std::to_string(s.argc()) + " arguments to TIME (expected 4 or 7).");
  }
  int64_t y = AsInteger(s.ArgDatum(0)), mo = AsInteger(s.ArgDatum(1)), d = AsInteger(s.ArgDatum(2));
  int64_t h = 0, mi = 0;
  double sec = 0;
  if (s.argc() == 7) {
    h = AsInteger(s.ArgDatum(3));
    mi = AsInteger(s.ArgDatum(4));
    sec = AsNumber(s.ArgDatum(5));
  }
  std::string zone = CheckedZoneText(AsString(s.ArgDatum(s.argc() - 1)));
  CheckOffsetInRange(zone);
  CheckDate(y, mo, d);
  // Hours, minutes and seconds past their range carry over. A negative
  // hour or minute makes the two together negative, as a duration of
  // hours and minutes is; the seconds are added on their own.
  int64_t hm = h * 3600 + mi * 60;
  if (h < 0 || mi < 0) hm = -(std::abs(h) * 3600 + std::abs(mi) * 60);
  int offset = ParseTimezone(zone).value_or(0);
  double epoch = static_cast<double>(DaysFromCivil(y, mo, d) * 86400 + hm) + sec - offset;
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
  // The zone is said as it is; every other part needs the local time.
  if (static_cast<int>(s.term.type) == 127) return Datum(std::string(TimeZone(AsTime(t))));
  LocalTime l = Local(AsTime(t));
  switch (static_cast<int>(s.term.type)) {
    case 126:  // TIME_OF_DAY
      return Datum(l.seconds_of_day);
    case 128:
      return Datum(static_cast<double>(l.year));
    case 129:
      return Datum(static_cast<double>(l.month));
    case 130:
      return Datum(static_cast<double>(l.day));
    case 131:  // 1 is Monday; the epoch fell on a Thursday
      return Datum(static_cast<double>(((l.days % 7) + 7 + 3) % 7 + 1));
    case 132:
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
  std::string zone = CheckedZoneText(AsString(s.ArgDatum(1)));
  Datum out = MakeTime(TimeEpoch(t), zone);
  if (!StoredZone(zone)) {
    // Hours alone pass the check of the text, but no time is that far off.
    FailLogic("Invalid time object constructed (invalid timezone string `\"" + zone + "\"`):\n" +
              Pretty(out));
  }
  return out;
}

}  // namespace plexora::docserver
