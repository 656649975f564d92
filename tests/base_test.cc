/*
 * Checks the helpers for time stamps, paths and directories. At builds UTC instants for the clock
 * tests, which compare formatted text with fixed strings and, over a wide spread of values, with
 * the output of ReferenceRFC3339; parsing is tested on its own table of accepted and refused
 * forms. The path tests compare plain strings, while the directory test works on disk inside a
 * temporary directory. Two tests change TZ or HOME, which belong to the whole process and not to
 * one test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "base/clock.h"
#include "base/os.h"
#include "support/temp_dir.h"

namespace tallowen::base {
namespace {

using namespace std::chrono;

// The arguments are UTC and the sum counts nanoseconds from 1970 in 64 bits, which limits usable
// dates to roughly 1677-09-21 through 2262-04-11.
SysNanos At(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

TEST(ClockTest, FormatRFC3339) {
  struct Case {
    Timestamp ts;
    const char* want;
  };
  // The instant is UTC and the offset moves only the printed wall time: -9000 s is two and a half
  // hours west, so 17:22:05 prints as 14:52:05 with -02:30.
  const Case cases[] = {
      {{At(2025, 3, 14, 17, 22, 5), 0}, "2025-03-14T17:22:05Z"},
      {{At(2025, 3, 14, 17, 22, 5, 500000000), 3600}, "2025-03-14T18:22:05.5+01:00"},
      {{At(2025, 3, 14, 17, 22, 5, 123456789), -9000}, "2025-03-14T14:52:05.123456789-02:30"},
      {{At(2025, 1, 1, 0, 0, 0, 1000), 19800}, "2025-01-01T05:30:00.000001+05:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.ts), c.want);
  }
  // An hour east of 23:30 UTC is 00:30 on the next day, so the offset must be added before the
  // date is split off; here even the year changes.
  EXPECT_EQ(FormatDate({At(2025, 12, 31, 23, 30, 0), 3600}), "2026-01-01");
  EXPECT_EQ(FormatClock({At(2025, 12, 31, 23, 30, 0), 3600}), "00:30");
}

// The stamp formatting as it was first written, with printf, kept as the
// reference that the digit-by-digit writer must match byte for byte.
std::string ReferenceRFC3339(const Timestamp& ts) {
  const SysNanos wall = ts.Time + seconds(ts.OffsetSeconds);
  // floor rounds down also before 1970, where duration_cast would round towards zero and leave a
  // negative time of day. One nanosecond before the epoch falls on 1969-12-31 with secOfDay 86399
  // and nanos 999999999.
  const auto d = floor<days>(wall);
  const year_month_day ymd(d);
  const long long secOfDay = duration_cast<seconds>(wall - d).count();
  const long long nanos = (wall - d - seconds(secOfDay)).count();
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), secOfDay / 3600, secOfDay / 60 % 60,
                        secOfDay % 60);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros of the fraction: 1000 ns becomes "000001000",
    // then "000001" once the trailing zeros go. As nanos is not zero here, the loop below stops at
    // a nonzero digit before the string runs empty.
    std::snprintf(buf, sizeof buf, "%09lld", nanos);
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  if (ts.OffsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is printed apart from the hours, because an offset of less than an hour west has
    // zero hours and would lose its minus. For -9000, off is 9000, giving 9000 / 3600 = 2 and 150
    // % 60 = 30.
    const int off = ts.OffsetSeconds < 0 ? -ts.OffsetSeconds : ts.OffsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", ts.OffsetSeconds < 0 ? '-' : '+', off / 3600,
                  off / 60 % 60);
    out += buf;
  }
  return out;
}

// Every formatting entry point gives the same text as the reference: the
// table holds the corners, the random part (a fixed seed) the rest.
TEST(ClockTest, FormattingMatchesReference) {
  const Timestamp corners[] = {
      {At(1970, 1, 1, 0, 0, 0), 0},
      {At(1969, 12, 31, 23, 59, 59, 999999999), 0},        // before the epoch
      {At(1678, 1, 1, 0, 0, 0, 1), 0},                      // near the earliest stamp
      {At(2262, 4, 11, 23, 47, 16, 854775807), 0},          // the latest one
      {At(2024, 2, 29, 12, 0, 0, 100000000), -1},           // -00:00 for under a minute west
      {At(2024, 2, 29, 12, 0, 0, 120000000), 3601},         // seconds of an offset are dropped
      {At(2024, 2, 29, 12, 0, 0, 10), -(14 * 3600 + 45 * 60)},
      {At(2024, 2, 29, 12, 0, 0), 100 * 3600 + 59 * 60},    // hours of three digits
      {At(2025, 3, 14, 23, 59, 59, 999999990), 60},         // a new day in the zone
  };
  // The "x" in front shows that AppendRFC3339 keeps what the string already holds. The date is the
  // first ten characters of the stamp and the clock the five after the "T", so one reference
  // string serves all four functions. A failed ASSERT leaves only this lambda, not the test that
  // calls it.
  auto check = [](const Timestamp& ts) {
    const std::string want = ReferenceRFC3339(ts);
    ASSERT_EQ(FormatRFC3339(ts), want);
    std::string appended = "x";
    AppendRFC3339(appended, ts);
    ASSERT_EQ(appended, "x" + want);
    ASSERT_EQ(FormatDate(ts), want.substr(0, 10));
    ASSERT_EQ(FormatClock(ts), want.substr(11, 5));
  };
  for (const Timestamp& ts : corners) {
    SCOPED_TRACE(ReferenceRFC3339(ts));
    check(ts);
  }
  std::mt19937_64 rng(20251214);
  // The bounds leave room for the largest random offset, 100000 s or about 28 hours: the upper one
  // lies nearly two days before the last instant that fits, so adding the offset cannot overflow.
  const long long lo = At(1678, 1, 2, 0, 0, 0).time_since_epoch().count();
  const long long hi = At(2262, 4, 10, 0, 0, 0).time_since_epoch().count();
  const long long pow10[] = {1, 10, 1000, 1000000, 100000000, 1000000000};
  for (int i = 0; i < 20000; ++i) {
    // The remainder takes the sign of t, so subtracting it moves t towards 1970 and never out of
    // the range.
    long long t = std::uniform_int_distribution<long long>(lo, hi)(rng);
    t -= t % pow10[rng() % 6];  // fractions with trailing zeros, and whole seconds
    int offset = 0;
    switch (rng() % 3) {
      case 0: break;
      // Whole half hours from -14:00 to +14:00. The subtraction wraps in unsigned arithmetic, and
      // the cast to int turns it back into a negative number.
      case 1: offset = static_cast<int>(rng() % 57 - 28) * 1800; break;
      // Any second count from -100000 to 100000, so most offsets are not whole minutes. The cast
      // comes before the subtraction, which is therefore signed.
      default: offset = static_cast<int>(rng() % 200001) - 100000; break;
    }
    const Timestamp ts{SysNanos(nanoseconds(t)), offset};
    SCOPED_TRACE(ReferenceRFC3339(ts));
    check(ts);
    // Stops at the first mismatch, since otherwise one formatting error could be reported
    // thousands of times.
    if (HasFatalFailure()) return;
  }
}

TEST(ClockTest, ParseDBTimeForms) {
  struct Case {
    const char* text;
    SysNanos want;
    int offset;
  };
  // Text without a zone is read as UTC. With a zone, Time holds the UTC instant and the offset is
  // kept beside it: 18:22:05+01:00 is stored as 17:22:05 and 3600.
  const Case cases[] = {
      {"2025-03-14 17:22:05", At(2025, 3, 14, 17, 22, 5), 0},
      {"2025-03-14T17:22:05", At(2025, 3, 14, 17, 22, 5), 0},
      {"2025-03-14 17:22:05.25", At(2025, 3, 14, 17, 22, 5, 250000000), 0},
      {"2025-03-14T18:22:05+01:00", At(2025, 3, 14, 17, 22, 5), 3600},
      {"2025-03-14T17:22:05Z", At(2025, 3, 14, 17, 22, 5), 0},
      {"2025-03-14 17:22", At(2025, 3, 14, 17, 22, 0), 0},
      {"2025-03-14", At(2025, 3, 14, 0, 0, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Timestamp> got = ParseDBTime(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->Time, c.want);
    EXPECT_EQ(got->OffsetSeconds, c.offset);
  }
  for (const char* bad : {"", "yesterday", "2025-13-01", "2025-03-14 25:00", "2025-03-14x",
                          "2025-03-14 17:22:05.", "2025-03-14 17:22:05+0100"}) {
    EXPECT_FALSE(ParseDBTime(bad).ok()) << bad;
  }
}

TEST(ClockTest, LocalZoneOffset) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer from getenv. Afterwards old serves
  // only to tell whether TZ was set at all, so that an unset variable is unset again.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  Timestamp t = InLocalZone(At(2025, 3, 14, 17, 22, 5));
  EXPECT_EQ(FormatRFC3339(t), "2025-03-14T22:52:05+05:30");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Doubled slashes, "." and ".." are resolved in the joined text, and a relative path stays
// relative.
TEST(OsTest, JoinPathCleans) {
  EXPECT_EQ(JoinPath("/home/u/", ".config"), "/home/u/.config");
  EXPECT_EQ(JoinPath("/home//u/.", "a/../b"), "/home/u/b");
  EXPECT_EQ(JoinPath("rel", "config.toml"), "rel/config.toml");
  EXPECT_EQ(JoinPath("./rel/", "x"), "rel/x");
}

TEST(OsTest, DataDirRules) {
  const char* oldHome = std::getenv("HOME");
  const std::string home = oldHome ? oldHome : "";
  {
    testing::ScopedDataDir dir("relative/dir/");
    // The trailing slash survives, so an explicit directory does not go through the cleaning that
    // JoinPath does.
    EXPECT_EQ(DataDir().value(), "relative/dir/");  // used unchanged
  }
  {
    testing::ScopedDataDir dir("");
    ::setenv("HOME", "/home/someone/", 1);
    // The fallback path is built from HOME, whose trailing slash leaves no doubled one.
    EXPECT_EQ(DataDir().value(), "/home/someone/.config/tallowen");
    ::setenv("HOME", "", 1);
    EXPECT_FALSE(DataDir().ok());
  }
  ::setenv("HOME", home.c_str(), 1);
}

// The repeated call shows that an existing directory counts as success. A plain file is refused
// both as the target itself and as a parent of it.
TEST(OsTest, MakeDirsCreatesParentsAndRefusesFiles) {
  testing::TempDir tmp;
  EXPECT_TRUE(MakeDirs(tmp.File("a/b/c")).ok());
  EXPECT_TRUE(MakeDirs(tmp.File("a/b/c")).ok());
  testing::WriteFile(tmp.File("plain"), "x");
  EXPECT_FALSE(MakeDirs(tmp.File("plain")).ok());
  EXPECT_FALSE(MakeDirs(tmp.File("plain/sub")).ok());
}

}  // namespace
}  // namespace tallowen::base
