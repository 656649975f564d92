#pragma once

#include <cstdint>
#include <string_view>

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

// The day's protein target in grams: ProteinGPerKg * TargetWeightKg rounded
// to the nearest whole gram, halves away from zero.
std::int64_t ProteinTargetG(const types::Config& cfg);

// Truncates toward zero, clamps to the 64-bit range, NaN gives 0.
std::int64_t ToInt64(double v);

}  // namespace tallowen::calc
