#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

// Plain records that travel between the store, the estimator, the settings
// and the HTTP layer. Their JSON forms live in json_forms.h.
namespace tallowen::types {

using base::Timestamp;

// The user's settings; the initial values are the defaults. The key is never
// part of the JSON form; HasAPIKey is derived from it by config::Shared in
// every copy it hands out, and never stored.
struct Config {
  std::string AnthropicAPIKey;
  double CurrentWeightKg = 80.0;
  double TargetWeightKg = 70.0;
  std::int64_t HeightCm = 175;
  std::int64_t Age = 30;
  std::string Sex = "male";
  std::string ActivityLevel = "moderate";
  double WeeklyLossKg = 0.5;
  std::string ListenAddr = ":8080";
  bool HasAPIKey = false;
  // Grams of protein a day for each kg of the target weight.
  double ProteinGPerKg = 1.6;
  // Where the daily target comes from: "profile" (the energy budget of the
  // settings above) or "measured" (the expenditure measured from the diary).
  std::string TargetFrom = "profile";
};

inline constexpr const char* kTargetFromProfile = "profile";
inline constexpr const char* kTargetFromMeasured = "measured";

// "food" (energy eaten) or "exercise" (energy burned); the database refuses
// any other text.
using EntryType = std::string;
inline constexpr const char* kFood = "food";
inline constexpr const char* kExercise = "exercise";

// Grams of protein, carbohydrate and fat; no value where it is unknown.
struct Macros {
  std::optional<double> ProteinG;
  std::optional<double> CarbsG;
  std::optional<double> FatG;
  bool Any() const { return ProteinG || CarbsG || FatG; }
  bool operator==(const Macros&) const = default;
};

struct Entry {
  std::int64_t ID = 0;
  std::string Date;  // YYYY-MM-DD
  std::string Time;  // HH:MM
  EntryType Type;
  std::string Description;
  std::int64_t Kcal = 0;
  // None when the stored stamp cannot be read (another program wrote it).
  std::optional<Timestamp> CreatedAt;
  Macros Nutrients = {};  // for the whole entry
};

// The macro totals and the protein target are known only for a day view
// whose entries give them.
struct DailySummary {
  std::string Date;
  std::int64_t TotalConsumed = 0;
  std::int64_t TotalBurned = 0;
  std::int64_t TargetKcal = 0;
  std::int64_t NetKcal = 0;
  Macros Nutrients = {};
  std::optional<std::int64_t> ProteinTargetG = {};
};

struct WeighIn {
  std::int64_t ID = 0;
  std::string Date;
  double WeightKg = 0;
  // None when the stored stamp cannot be read (another program wrote it).
  std::optional<Timestamp> CreatedAt;
};

// A day's net kcal, or a weight, on a date given as days since 1970-01-01.
struct DayKcal {
  std::int64_t Day = 0;
  std::int64_t NetKcal = 0;
  bool operator==(const DayKcal&) const = default;
};

struct DayWeight {
  std::int64_t Day = 0;
  double WeightKg = 0;
  bool operator==(const DayWeight&) const = default;
};

struct Product {
  std::int64_t ID = 0;
  std::string Name;
  std::string Brand;
  double ServingSize = 0;
  std::string ServingUnit;
  std::int64_t KcalPerServing = 0;
  std::string Source;
  Timestamp CreatedAt;
  Timestamp LastUsed;
  Macros Nutrients = {};  // per serving
};

struct AutocompleteResult {
  std::string Name;
  std::string Brand;
  std::int64_t KcalPerServing = 0;
  double ServingSize = 0;
  std::string ServingUnit;
  Macros Nutrients = {};  // per serving
};

struct AIEstimationItem {
  std::string Name;
  std::string Brand;
  std::int64_t Kcal = 0;
  double ServingSize = 0;
  std::string ServingUnit;
  Macros Nutrients = {};  // for the whole item
};

struct AIEstimation {
  std::vector<AIEstimationItem> Items;
};

// Body of POST /api/settings: an absent or null field leaves the setting.
struct SettingsRequest {
  std::optional<double> CurrentWeightKg;
  std::optional<double> TargetWeightKg;
  std::optional<std::int64_t> HeightCm;
  std::optional<std::int64_t> Age;
  std::optional<std::string> Sex;
  std::optional<std::string> ActivityLevel;
  std::optional<double> WeeklyLossKg;
  std::optional<std::string> AnthropicAPIKey;
  std::optional<double> ProteinGPerKg;
  std::optional<std::string> TargetFrom;
};

// Reply of the day endpoints.
struct TodayResponse {
  std::string Date;
  std::vector<Entry> Entries;
  DailySummary Summary;
  std::int64_t TargetKcal = 0;
  std::int64_t Deficit = 0;
  double Weight = 0;
  tallowen::types::Config Config;
  // With target_from "measured": whether TargetKcal is the measured one.
  std::optional<bool> TargetMeasured;
};

// Body of POST /api/entry. A Kcal stores the description as one entry
// without an estimate; Date and Time replace today and the current time.
struct AddEntryRequest {
  EntryType Type;
  std::string Description;
  std::optional<std::int64_t> Kcal;
  std::optional<std::string> Date;
  std::optional<std::string> Time;
  Macros Nutrients = {};
};

// A change of one macro: no value leaves it, a value holding none removes it.
using MacroChange = std::optional<std::optional<double>>;

// Body of PATCH /api/entry/{id}, also the change that the store applies:
// the fields with a value replace the entry's, the others stay.
struct EntryChange {
  std::optional<std::string> Description;
  std::optional<std::int64_t> Kcal;
  std::optional<EntryType> Type;
  std::optional<std::string> Date;
  std::optional<std::string> Time;
  MacroChange ProteinG = {};
  MacroChange CarbsG = {};
  MacroChange FatG = {};
  bool ChangesMacros() const { return ProteinG || CarbsG || FatG; }
};

// Reply of a successful add; no value means the estimate held no items.
struct AddEntryResponse {
  std::optional<std::vector<Entry>> Entries;
};

// An image sent with an estimate: its media type and its bytes in base64,
// both as the request gives them.
struct EstimateImage {
  std::string MediaType;
  std::string Data;
};

// Body of POST /api/estimate. A correction asks again about Previous, the
// items of the answer that the user's words correct.
struct EstimateRequest {
  EntryType Type;
  std::string Description;
  std::optional<EstimateImage> Image;
  std::string Correction;
  std::vector<AIEstimationItem> Previous;
};

// Body of POST /api/weighin; absent or null leaves the weight at 0 and the
// date without a value (today).
struct WeighInRequest {
  double WeightKg = 0;
  std::optional<std::string> Date;
};

// Body of PATCH /api/weighin/{id}, also the change that the store applies:
// the fields with a value replace the weigh-in's, the others stay.
struct WeighInChange {
  std::optional<double> WeightKg;
  std::optional<std::string> Date;
};

}  // namespace tallowen::types
