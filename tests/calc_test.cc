/*
 * Checks the daily calorie budget worked out from a user's settings, and the conversion of doubles
 * to integers. Profile and With build the settings; each table row then runs one of them through
 * the calculations and compares the results. The ordinary rows pin the formula, its fallbacks and
 * the 1200 floor, while the others use NaN, infinities and huge values, where a plain cast or
 * subtraction would be undefined.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "calc/calc.h"

namespace tallowen::calc {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first budget row expects these defaults to give the same figures as a male of 80 kg, 175 cm
// and 30 years at moderate activity losing 0.5 kg a week, so changing a default in types::Config
// can break it.
types::Config Defaults() { return types::Config{}; }

types::Config Profile(double weight, std::int64_t height, std::int64_t age, const char* sex,
                      const char* level, double weeklyLoss) {
  types::Config c;
  c.CurrentWeightKg = weight;
  c.HeightCm = height;
  c.Age = age;
  c.Sex = sex;
  c.ActivityLevel = level;
  c.WeeklyLossKg = weeklyLoss;
  return c;
}

// With the body fixed, only sex, level and loss move the result. For a male BMR is 10*80 +
// 6.25*175 - 5*30 + 5 = 1748.75; for "female" the last term is -161, giving 1582.75.
types::Config With(const char* sex, const char* level, double weeklyLoss = 0.5) {
  return Profile(80, 175, 30, sex, level, weeklyLoss);
}

TEST(CalcTest, Budget) {
  struct Case {
    const char* name;
    types::Config cfg;
    double bmr, tdee;
    std::int64_t target, deficit;
  };
  // A profile whose expenditure is exactly 1200: 10*10 + 6.25*160 - 5*21 + 5
  // = 1000, times 1.2.
  const types::Config at1200 = Profile(10, 160, 21, "male", "sedentary", 0);
  types::Config just_below = at1200, just_above = at1200;
  just_below.WeeklyLossKg = 0.0001;  // target 1199.89
  just_above.WeeklyLossKg = -0.0009;  // target 1200.99
  // A weekly loss of 1 kg takes 1100 off each day. The deficit is the difference of the two
  // truncated numbers, not the planned loss: 0.5006 plans 550.66, the target 2159.90 becomes 2159,
  // and 2710 - 2159 = 551. It goes negative when the floor lifts the target above the expenditure,
  // as in 1171 - 1200 = -29. Sex and level match by exact case; an unknown level counts as
  // moderate.
  const Case cases[] = {
      {"defaults", Defaults(), 1748.75, 2710.5625, 2160, 550},
      {"female", With("female", "moderate"), 1582.75, 2453.2625, 1903, 550},
      {"Female is not female", With("Female", "moderate"), 1748.75, 2710.5625, 2160, 550},
      {"empty sex", With("", "moderate"), 1748.75, 2710.5625, 2160, 550},
      {"sedentary", With("male", "sedentary"), 1748.75, 2098.5, 1548, 550},
      {"light", With("male", "light"), 1748.75, 2404.53125, 1854, 550},
      {"active", With("male", "active"), 1748.75, 3016.59375, 2466, 550},
      {"unknown level", With("male", "Active"), 1748.75, 2710.5625, 2160, 550},
      {"empty level", With("male", ""), 1748.75, 2710.5625, 2160, 550},
      {"no loss", With("male", "moderate", 0), 1748.75, 2710.5625, 2710, 0},
      {"planned gain", With("male", "moderate", -0.5), 1748.75, 2710.5625, 3260, -550},
      {"deficit off by one", With("male", "moderate", 0.5006), 1748.75, 2710.5625, 2159, 551},
      {"floor applies", Profile(50, 150, 60, "female", "sedentary", 1.0), 976.5, 1171.8, 1200,
       -29},
      {"exactly 1200", at1200, 1000, 1200, 1200, 0},
      {"1199.89 floored", just_below, 1000, 1200, 1200, 0},
      {"1200.99 truncated", just_above, 1000, 1200, 1200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared with a tolerance of a few units in the last place, as factors such as 1.2 and 1.55
    // have no exact binary form.
    EXPECT_DOUBLE_EQ(BMR(c.cfg), c.bmr);
    EXPECT_DOUBLE_EQ(TDEE(c.cfg), c.tdee);
    EXPECT_EQ(DailyTarget(c.cfg), c.target);
    EXPECT_EQ(Deficit(c.cfg), c.deficit);
  }
}

// Absurd or non-finite settings must give defined numbers, never undefined
// behaviour in a conversion or a subtraction.
TEST(CalcTest, NonFiniteSettings) {
  struct Case {
    const char* name;
    types::Config cfg;
    std::int64_t target, deficit;
  };
  // NaN becomes 0 and is not lifted to the floor of 1200. With infinite weight both expenditure
  // and target stop at kMax, so their difference is 0; with minus infinity, kMin - 1200 would
  // overflow and the deficit stays at kMin.
  const Case cases[] = {
      {"NaN weight", Profile(kNaN, 175, 30, "male", "moderate", 0.5), 0, 0},
      {"infinite weight", Profile(kInf, 175, 30, "male", "moderate", 0.5), kMax, 0},
      {"minus infinite weight", Profile(-kInf, 175, 30, "male", "moderate", 0.5), 1200, kMin},
      {"huge loss", With("male", "moderate", 1e300), 1200, 2710 - 1200},
      {"huge gain", With("male", "moderate", -1e300), kMax, 2710 - kMax},
      {"NaN loss", With("male", "moderate", kNaN), 0, 2710},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DailyTarget(c.cfg), c.target);
    EXPECT_EQ(Deficit(c.cfg), c.deficit);
  }
}

TEST(CalcTest, ToInt64) {
  struct Case {
    double in;
    std::int64_t want;
  };
  // Fractions are cut towards zero and values out of range stop at the nearest limit. A double
  // cannot hold kMax exactly, and 2^63 is the first one too large, while -2^63 is kMin itself and
  // still fits.
  const Case cases[] = {
      {1.9, 1},
      {-1.9, -1},
      {-0.5, 0},
      {9.2e18, 9200000000000000000},
      {9223372036854775808.0, kMax},  // 2^63
      {-9223372036854775808.0, kMin},
      {1e300, kMax},
      {-1e300, kMin},
      {kInf, kMax},
      {-kInf, kMin},
      {kNaN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToInt64(c.in), c.want);
  }
}

}  // namespace
}  // namespace tallowen::calc
