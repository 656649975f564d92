#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/clock.h"
#include "base/os.h"
#include "support/temp_dir.h"

namespace tallowen::base {
namespace {

using namespace std::chrono;

SysNanos At(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

TEST(ClockTest, FormatRFC3339) {
  struct Case {
    Timestamp ts;
    const char* want;
  };
  const Case cases[] = {
      {{At(2025, 3, 14, 17, 22, 5), 0}, "2025-03-14T17:22:05Z"},
      {{At(2025, 3, 14, 17, 22, 5, 500000000), 3600}, "2025-03-14T18:22:05.5+01:00"},
      {{At(2025, 3, 14, 17, 22, 5, 123456789), -9000}, "2025-03-14T14:52:05.123456789-02:30"},
      {{At(2025, 1, 1, 0, 0, 0, 1000), 19800}, "2025-01-01T05:30:00.000001+05:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.ts), c.want);
  }
  EXPECT_EQ(FormatDate({At(2025, 12, 31, 23, 30, 0), 3600}), "2026-01-01");
  EXPECT_EQ(FormatClock({At(2025, 12, 31, 23, 30, 0), 3600}), "00:30");
}

TEST(ClockTest, ParseDBTimeForms) {
  struct Case {
    const char* text;
    SysNanos want;
    int offset;
  };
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
    EXPECT_EQ(DataDir().value(), "relative/dir/");  // used unchanged
  }
  {
    testing::ScopedDataDir dir("");
    ::setenv("HOME", "/home/someone/", 1);
    EXPECT_EQ(DataDir().value(), "/home/someone/.config/tallowen");
    ::setenv("HOME", "", 1);
    EXPECT_FALSE(DataDir().ok());
  }
  ::setenv("HOME", home.c_str(), 1);
}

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
