#include "base/clock.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tallowen::base {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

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
  const time_t secs = static_cast<time_t>(
      std::chrono::floor<seconds>(t).time_since_epoch().count());
  struct tm local {};
  localtime_r(&secs, &local);
  return Timestamp{t, static_cast<int>(local.tm_gmtoff)};
}

Timestamp Now() {
  return InLocalZone(
      std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()));
}

std::string FormatDate(const Timestamp& ts) {
  const Civil c = civilOf(ts);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(c.ymd.year()),
                static_cast<unsigned>(c.ymd.month()), static_cast<unsigned>(c.ymd.day()));
  return buf;
}

std::string FormatClock(const Timestamp& ts) {
  const Civil c = civilOf(ts);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(c.secOfDay / 3600),
                static_cast<int>(c.secOfDay / 60 % 60));
  return buf;
}

std::string FormatRFC3339(const Timestamp& ts) {
  const Civil c = civilOf(ts);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02d", FormatDate(ts).c_str(),
                        static_cast<int>(c.secOfDay / 3600),
                        static_cast<int>(c.secOfDay / 60 % 60),
                        static_cast<int>(c.secOfDay % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (c.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(c.nanos));
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (ts.OffsetSeconds == 0) {
    out += 'Z';
  } else {
    const int off = ts.OffsetSeconds < 0 ? -ts.OffsetSeconds : ts.OffsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", ts.OffsetSeconds < 0 ? '-' : '+',
                  off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Timestamp> ParseDBTime(std::string_view s) {
  const Error bad("parsing time \"" + std::string(s) + "\": unrecognised time format");
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, &y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d)) {
    return bad;
  }
  std::size_t pos = 10;
  std::int64_t nanos = 0;
  int offset = 0;
  if (pos < s.size()) {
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
          if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
          ++count;
          ++pos;
        }
        if (count == 0) return bad;
        for (int i = count; i < 9; ++i) nanos *= 10;
      }
    }
    if (pos < s.size()) {
      int oh, om;
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        pos += 1;
      } else if ((s[pos] == '+' || s[pos] == '-') && digits(s, pos + 1, 2, &oh) &&
                 pos + 3 < s.size() && s[pos + 3] == ':' && digits(s, pos + 4, 2, &om) &&
                 pos + 6 == s.size()) {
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
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad;
  const SysNanos t = std::chrono::sys_days(ymd) + std::chrono::hours(h) +
                     std::chrono::minutes(mi) + seconds(sec) - seconds(offset) +
                     nanoseconds(nanos);
  return Timestamp{t, offset};
}

}  // namespace tallowen::base
