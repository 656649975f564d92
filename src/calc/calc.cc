#include "calc/calc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tallowen::calc {
namespace {

constexpr double kKcalPerKg = 7700;
constexpr double kMinTarget = 1200;

// A measure needs this much; the blend trusts it fully from the full figures.
constexpr std::int64_t kMinLoggedDays = 7;
constexpr std::int64_t kMinWeighIns = 2;
constexpr double kFullLoggedDays = 21;
constexpr double kFullWeighIns = 8;

// 1 - 0.9^gap: how far the trend moves toward a weight `gap` days after the
// one before. The usual gaps come from a table, since every day view with a
// measured target smooths the whole weight log.
double smoothing(std::int64_t gap) {
  constexpr std::size_t kTabled = 64;
  static const std::array<double, kTabled> table = [] {
    std::array<double, kTabled> t{};
    for (std::size_t g = 0; g < kTabled; ++g) t[g] = 1 - std::pow(0.9, static_cast<double>(g));
    return t;
  }();
  if (gap >= 0 && static_cast<std::size_t>(gap) < kTabled) return table[gap];
  return 1 - std::pow(0.9, static_cast<double>(gap));
}

// The least-squares slope of y over x; at least two distinct x. Deviations
// are taken from the first y, which gives the same slope and an exact zero
// for a flat series.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sumX = 0;
  for (const double v : x) sumX += v;
  const double meanX = sumX / n;
  double sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxx += (x[i] - meanX) * (x[i] - meanX);
    sxy += (x[i] - meanX) * (y[i] - y.front());
  }
  return sxy / sxx;
}

// Kcal minus the planned daily deficit, floored on the double before
// truncation, as DailyTarget does with the TDEE.
std::int64_t targetBelow(double expenditure, const types::Config& cfg) {
  double target = expenditure - cfg.WeeklyLossKg * kKcalPerKg / 7;
  if (target < kMinTarget) target = kMinTarget;
  return ToInt64(target);
}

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
  // On the double, before truncation: a finite target is never below the floor.
  return targetBelow(TDEE(cfg), cfg);
}

std::int64_t Deficit(const types::Config& cfg) {
  return saturatingSub(ToInt64(TDEE(cfg)), DailyTarget(cfg));
}

std::vector<double> TrendWeights(const std::vector<types::DayWeight>& weights) {
  std::vector<double> trend;
  trend.reserve(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (i == 0) {
      trend.push_back(weights[i].WeightKg);
      continue;
    }
    const double before = trend.back();
    const double a = smoothing(weights[i].Day - weights[i - 1].Day);
    trend.push_back(before + a * (weights[i].WeightKg - before));
  }
  return trend;
}

const char* ConfidenceName(ConfidenceLevel c) {
  switch (c) {
    case ConfidenceLevel::kLow: return "low";
    case ConfidenceLevel::kMedium: return "medium";
    case ConfidenceLevel::kHigh: return "high";
    case ConfidenceLevel::kNone: break;
  }
  return "none";
}

Expenditure MeasureExpenditure(const types::Config& cfg, const std::vector<types::DayKcal>& logged,
                               const std::vector<types::DayWeight>& weights,
                               const std::vector<double>& trend, std::int64_t first,
                               std::int64_t last) {
  Expenditure e;
  e.ProfileKcal = ToInt64(TDEE(cfg));
  double sumNet = 0;
  for (const types::DayKcal& day : logged) {
    if (day.Day < first || day.Day > last) continue;
    ++e.LoggedDays;
    sumNet += static_cast<double>(day.NetKcal);
  }
  std::vector<double> x, y;
  for (std::size_t i = 0; i < weights.size() && i < trend.size(); ++i) {
    if (weights[i].Day < first || weights[i].Day > last) continue;
    x.push_back(static_cast<double>(weights[i].Day - first));
    y.push_back(trend[i]);
  }
  e.WeighIns = static_cast<std::int64_t>(x.size());
  e.Kcal = e.ProfileKcal;
  if (e.LoggedDays < kMinLoggedDays || e.WeighIns < kMinWeighIns) return e;

  const double meanNet = sumNet / static_cast<double>(e.LoggedDays);
  const double measured = meanNet - kKcalPerKg * slope(x, y);
  if (!std::isfinite(measured)) return e;
  e.MeasuredKcal = ToInt64(std::round(measured));
  const double w = std::min(1.0, static_cast<double>(e.LoggedDays) / kFullLoggedDays) *
                   std::min(1.0, static_cast<double>(e.WeighIns) / kFullWeighIns);
  e.Kcal = ToInt64(std::round(w * static_cast<double>(*e.MeasuredKcal) +
                              (1 - w) * static_cast<double>(e.ProfileKcal)));
  e.Confidence = w < 0.5 ? ConfidenceLevel::kLow
                 : w < 1 ? ConfidenceLevel::kMedium
                         : ConfidenceLevel::kHigh;
  return e;
}

Budget BudgetOf(const types::Config& cfg, const Expenditure* measured) {
  Budget b;
  if (cfg.TargetFrom == types::kTargetFromMeasured && measured != nullptr &&
      (measured->Confidence == ConfidenceLevel::kMedium ||
       measured->Confidence == ConfidenceLevel::kHigh)) {
    b.TargetKcal = targetBelow(static_cast<double>(measured->Kcal), cfg);
    b.Deficit = saturatingSub(measured->Kcal, b.TargetKcal);
    b.Measured = true;
    return b;
  }
  b.TargetKcal = DailyTarget(cfg);
  b.Deficit = Deficit(cfg);
  return b;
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
