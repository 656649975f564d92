/*
 * Turns instants into stamps in the local zone, stamps into text, and stored text back into
 * stamps. The formatters go through civilOf, which shifts the UTC instant by the stamp's offset
 * and splits it into a date, a second of the day and nanoseconds. Small digit writers then fill a
 * buffer and return its new end, so that calls chain without allocating. ParseDBTime goes the
 * other way and takes the offset off again, while DayNumber reads a bare date with no zone.
 */
#include "base/clock.h"

#include <time.h>

#include <cstdlib>
#include <mutex>

namespace tallowen::base {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// POSIX does not require localtime_r to read TZ by itself, so tzset must have run before it; once
// is enough, whichever thread comes first.
void initZone() {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
}

// Civil date and time of a stamp's wall clock.
struct Civil {
  std::chrono::year_month_day ymd;
  std::int64_t secOfDay = 0;
  std::int64_t nanos = 0;
};

// The day is floored, not truncated, so that a wall clock before 1970 still leaves a rest of zero
// or more: one second before the epoch is day -1 with secOfDay 86399. The digit writers rely on
// that, as they take no sign.
Civil civilOf(const Timestamp& ts) {
  const SysNanos wall = ts.Time + seconds(ts.OffsetSeconds);
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const auto rest = wall - day;
  Civil c;
  c.ymd = std::chrono::year_month_day(day);
  c.secOfDay = duration_cast<seconds>(rest).count();
  c.nanos = (rest - seconds(c.secOfDay)).count();
  return c;
}

// Two decimal digits of v (below 100).
char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// The decimal digits of v, at least `width` of them (leading zeros).
char* putPadded(char* p, std::uint64_t v, int width) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) tmp[n++] = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

// YYYY-MM-DD. Nanoseconds in 64 bits reach from 1677 to 2262, so a stamp's
// year has four digits.
char* writeDate(const Civil& c, char* p) {
  const unsigned y = static_cast<unsigned>(static_cast<int>(c.ymd.year()));
  p = put2(p, y / 100);
  p = put2(p, y % 100);
  *p++ = '-';
  p = put2(p, static_cast<unsigned>(c.ymd.month()));
  *p++ = '-';
  return put2(p, static_cast<unsigned>(c.ymd.day()));
}

char* writeHourMinute(const Civil& c, char* p) {
  p = put2(p, static_cast<unsigned>(c.secOfDay / 3600));
  *p++ = ':';
  return put2(p, static_cast<unsigned>(c.secOfDay / 60 % 60));
}

// Reads exactly n digits at pos. A text too short gives false, so callers may ask past its end,
// and `out` is set on success alone.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Timestamp InLocalZone(SysNanos t) {
  initZone();
  // Floored so that a fraction before 1970 belongs to the second it lies in; localtime_r takes
  // whole seconds only.
  const time_t secs = static_cast<time_t>(
      std::chrono::floor<seconds>(t).time_since_epoch().count());
  struct tm local {};
  localtime_r(&secs, &local);
  // The offset is the one in force at t, daylight saving included, so two stamps of one zone can
  // differ in it.
  return Timestamp{t, static_cast<int>(local.tm_gmtoff)};
}

Timestamp Now() {
  return InLocalZone(
      std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()));
}

std::string FormatDate(const Timestamp& ts) {
  char buf[16];
  return std::string(buf, writeDate(civilOf(ts), buf));
}

std::string FormatClock(const Timestamp& ts) {
  char buf[8];
  return std::string(buf, writeHourMinute(civilOf(ts), buf));
}

char* WriteRFC3339(const Timestamp& ts, char* out) {
  const Civil c = civilOf(ts);
  char* p = writeDate(c, out);
  *p++ = 'T';
  p = writeHourMinute(c, p);
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(c.secOfDay % 60));
  if (c.nanos != 0) {
    // Nine digits, then the trailing zeros taken off again.
    *p++ = '.';
    std::uint32_t n = static_cast<std::uint32_t>(c.nanos);
    // 120000000 ns is written as 120000000 and cut back to 12. The cut stops at a digit other than
    // 0, which exists because nanos is not 0 here.
    for (int i = 8; i >= 0; --i) {
      p[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    p += 9;
    while (p[-1] == '0') --p;
  }
  if (ts.OffsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    // Widened before the sign is turned, since the lowest int has no positive counterpart in an
    // int. An offset of -12600 gives off 12600 and the text -03:30.
    const std::int64_t signedOff = ts.OffsetSeconds;
    const std::uint64_t off = static_cast<std::uint64_t>(signedOff < 0 ? -signedOff : signedOff);
    *p++ = signedOff < 0 ? '-' : '+';
    p = putPadded(p, off / 3600, 2);
    *p++ = ':';
    p = put2(p, static_cast<unsigned>(off / 60 % 60));
  }
  return p;
}

void AppendRFC3339(std::string& out, const Timestamp& ts) {
  char buf[kRFC3339Max];
  out.append(buf, WriteRFC3339(ts, buf));
}

std::string FormatRFC3339(const Timestamp& ts) {
  char buf[kRFC3339Max];
  return std::string(buf, WriteRFC3339(ts, buf));
}

Result<Timestamp> ParseDBTime(std::string_view s) {
  const Error bad("parsing time \"" + std::string(s) + "\": unrecognised time format");
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The order matters: the size is checked before s[4] and s[7] are read, and a failure returns
  // before any unset number is used.
  if (!digits(s, 0, 4, &y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d)) {
    return bad;
  }
  std::size_t pos = 10;
  std::int64_t nanos = 0;
  int offset = 0;
  if (pos < s.size()) {
    // Two digits read at pos + 1 do not prove that a character follows them, hence the size check
    // before the colon is looked at.
    if ((s[pos] != ' ' && s[pos] != 'T') || !digits(s, pos + 1, 2, &h) ||
        pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, &mi)) {
      return bad;
    }
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, &sec)) return bad;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // Digits after the ninth are passed over, which cuts the fraction to nanoseconds rather
          // than rounding it.
          if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
          ++count;
          ++pos;
        }
        if (count == 0) return bad;
        // Scales a short fraction up to nanoseconds: ".5" has nanos 5 and count 1, and eight
        // rounds make it 500000000.
        for (int i = count; i < 9; ++i) nanos *= 10;
      }
    }
    // A zone may follow the minutes, the seconds or the fraction, but it has to end the text;
    // anything left over is refused.
    if (pos < s.size()) {
      int oh, om;
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        pos += 1;
      } else if ((s[pos] == '+' || s[pos] == '-') && digits(s, pos + 1, 2, &oh) &&
                 pos + 3 < s.size() && s[pos + 3] == ':' && digits(s, pos + 4, 2, &om) &&
                 pos + 6 == s.size()) {
        // East is positive: +05:30 gives 19800, which is subtracted below to get from the wall
        // clock to UTC.
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
      } else {
        return bad;
      }
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y),
                                        std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // The digits alone let month 13 or hour 24 through, so ranges are checked here, before the date
  // is converted. A leap second written as 60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad;
  const SysNanos t = std::chrono::sys_days(ymd) + std::chrono::hours(h) +
                     std::chrono::minutes(mi) + seconds(sec) - seconds(offset) +
                     nanoseconds(nanos);
  return Timestamp{t, offset};
}

std::optional<std::int64_t> DayNumber(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // The length check above keeps every index inside the text. -1 marks a character that is no
  // digit, which no real value can equal.
  auto digitsAt = [text](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const int y = digitsAt(0, 4), m = digitsAt(5, 2), d = digitsAt(8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y),
                                        std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

}  // namespace tallowen::base
