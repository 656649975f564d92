#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "types/types.h"

// The energy budget: pure functions of the settings.
namespace tallowen::calc {

// Mifflin-St Jeor: 10 weight + 6.25 height - 5 age, -161 for exactly
// "female", +5 for every other text.
double BMR(const types::Config& cfg);

// 1.2, 1.375, 1.55, 1.725 for sedentary, light, moderate, active (exact
// bytes); 1.55 for every other text.
double ActivityMultiplier(std::string_view level);

double TDEE(const types::Config& cfg);

// TDEE minus WeeklyLossKg * 7700 / 7, floored at 1200, truncated toward zero.
std::int64_t DailyTarget(const types::Config& cfg);

// Truncated TDEE minus DailyTarget.
std::int64_t Deficit(const types::Config& cfg);

// The smoothed weight at each of `weights` (ascending by day, one per day):
// the first is its own weight; each next one moves from the one before by
// a = 1 - 0.9^g of the difference, g the days between them.
std::vector<double> TrendWeights(const std::vector<types::DayWeight>& weights);

enum class ConfidenceLevel { kNone, kLow, kMedium, kHigh };

// "none", "low", "medium", "high".
const char* ConfidenceName(ConfidenceLevel c);

// The daily expenditure measured from the diary over a window of days,
// blended with the profile's by how much the window holds.
struct Expenditure {
  std::int64_t Kcal = 0;
  std::optional<std::int64_t> MeasuredKcal;
  std::int64_t ProfileKcal = 0;  // truncated TDEE
  std::int64_t LoggedDays = 0;
  std::int64_t WeighIns = 0;
  ConfidenceLevel Confidence = ConfidenceLevel::kNone;
};

// The expenditure over the days `first` to `last` (both included): the
// logged days are those of `logged` in the window, the weigh-ins those of
// `weights` (with `trend` = TrendWeights(weights)) in it. MeasuredKcal is
// the mean net kcal of the logged days minus 7700 times the least-squares
// slope (kg a day) of the trend over the weigh-in days, rounded; none with
// fewer than 7 logged days or 2 weigh-ins. Kcal is round(w * MeasuredKcal
// + (1 - w) * ProfileKcal) with w = min(1, logged / 21) * min(1, weigh-ins
// / 8), and w = 0 without a measure; the confidence is none for w = 0, low
// below 0.5, medium below 1, high at 1.
Expenditure MeasureExpenditure(const types::Config& cfg, const std::vector<types::DayKcal>& logged,
                               const std::vector<types::DayWeight>& weights,
                               const std::vector<double>& trend, std::int64_t first,
                               std::int64_t last);

// The target in force and the deficit it plans (expenditure minus target).
struct Budget {
  std::int64_t TargetKcal = 0;
  std::int64_t Deficit = 0;
  bool Measured = false;  // the target comes from a measured expenditure
};

// DailyTarget and Deficit of the settings; but with target_from "measured"
// and `measured` of medium or high confidence, its Kcal minus the planned
// daily deficit (WeeklyLossKg * 7700 / 7), floored at 1200 and truncated,
// and the deficit from its Kcal.
Budget BudgetOf(const types::Config& cfg, const Expenditure* measured);

// The day's protein target in grams: ProteinGPerKg * TargetWeightKg rounded
// to the nearest whole gram, halves away from zero.
std::int64_t ProteinTargetG(const types::Config& cfg);

// Truncates toward zero, clamps to the 64-bit range, NaN gives 0.
std::int64_t ToInt64(double v);

}  // namespace tallowen::calc
