#include "calc/calc.h"

#include <cmath>
#include <limits>

namespace tallowen::calc {
namespace {

constexpr double kKcalPerKg = 7700;
constexpr double kMinTarget = 1200;

// a - b, held at the bounds of the 64-bit range instead of overflowing: the
// operands are bounds only for non-finite or absurd settings.
std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

double BMR(const types::Config& cfg) {
  const double weight = cfg.CurrentWeightKg;
  const double height = static_cast<double>(cfg.HeightCm);
  const double age = static_cast<double>(cfg.Age);
  const double base = 10 * weight + 6.25 * height - 5 * age;
  return cfg.Sex == "female" ? base - 161 : base + 5;
}

double ActivityMultiplier(std::string_view level) {
  if (level == "sedentary") return 1.2;
  if (level == "light") return 1.375;
  if (level == "moderate") return 1.55;
  if (level == "active") return 1.725;
  return 1.55;
}

double TDEE(const types::Config& cfg) { return BMR(cfg) * ActivityMultiplier(cfg.ActivityLevel); }

std::int64_t DailyTarget(const types::Config& cfg) {
  const double dailyDeficit = cfg.WeeklyLossKg * kKcalPerKg / 7;
  double target = TDEE(cfg) - dailyDeficit;
  // On the double, before truncation: a finite target is never below the floor.
  if (target < kMinTarget) target = kMinTarget;
  return ToInt64(target);
}

std::int64_t Deficit(const types::Config& cfg) {
  return saturatingSub(ToInt64(TDEE(cfg)), DailyTarget(cfg));
}

std::int64_t ProteinTargetG(const types::Config& cfg) {
  return ToInt64(std::round(cfg.ProteinGPerKg * cfg.TargetWeightKg));
}

std::int64_t ToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; every double below it and above -2^63
  // truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace tallowen::calc
