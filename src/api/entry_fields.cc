/*
 * Checks the fields of an entry request and gives back the text of the first fault, or an empty
 * string. Adds are first recast by addedFields as a change, so that they meet the same limits as
 * updates. An absent field passes, so a caller that needs one must ask for it itself, as the batch
 * add does for kcal.
 */
#include "api/entry_fields.h"

#include <utility>

#include "base/clock.h"

namespace tallowen::api {
namespace {

// The value of the digits text[at, at + n), or -1 when one is no digit.
int digitsAt(std::string_view text, std::size_t at, std::size_t n) {
  // Indexes without a bounds check, so the caller must first make sure that at + n fits.
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

bool isCalendarDate(std::string_view text) { return base::DayNumber(text).has_value(); }

bool isClockTime(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return false;
  const int hour = digitsAt(text, 0, 2);
  const int minute = digitsAt(text, 3, 2);
  // A non-digit gives -1 and fails the lower bound: "1a:30" is refused there, "24:00" by the upper
  // one.
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59;
}

std::string descriptionLengthError(std::string_view description) {
  if (description.size() <= kMaxDescriptionBytes) return std::string();
  return "description is too long (at most " + std::to_string(kMaxDescriptionBytes) + " bytes)";
}

std::string entryFieldError(const types::EntryChange& f) {
  if (f.Description && f.Description->empty()) return "description is required";
  if (f.Description) {
    if (std::string error = descriptionLengthError(*f.Description); !error.empty()) return error;
  }
  if (f.Type && *f.Type != types::kFood && *f.Type != types::kExercise) return "invalid type";
  if (f.Kcal && (*f.Kcal < kMinEntryKcal || *f.Kcal > kMaxEntryKcal)) {
    return "kcal must be between 0 and 100000";
  }
  const std::pair<const char*, const types::MacroChange*> macros[] = {
      {"protein_g", &f.ProteinG}, {"carbs_g", &f.CarbsG}, {"fat_g", &f.FatG}};
  for (const auto& [key, change] : macros) {
    // The outer optional is empty when the macro is left alone, the inner one when it is being
    // removed.
    if (!*change || !**change) continue;
    const double grams = ***change;
    // Negated so that NaN, which fails every comparison, is refused too.
    if (!(grams >= kMinEntryMacroG && grams <= kMaxEntryMacroG)) {
      return std::string(key) + " must be between 0 and 10000";
    }
  }
  if (f.Date && !isCalendarDate(*f.Date)) return "invalid date";
  if (f.Time && !isClockTime(*f.Time)) return "invalid time";
  return std::string();
}

types::EntryChange addedFields(const types::AddEntryRequest& body, bool withType) {
  types::EntryChange fields{body.Description, body.Kcal, std::nullopt, body.Date, body.Time};
  if (withType) fields.Type = body.Type;
  // An absent macro stays absent: an add has nothing to remove.
  if (body.Nutrients.ProteinG) fields.ProteinG = body.Nutrients.ProteinG;
  if (body.Nutrients.CarbsG) fields.CarbsG = body.Nutrients.CarbsG;
  if (body.Nutrients.FatG) fields.FatG = body.Nutrients.FatG;
  return fields;
}

}  // namespace tallowen::api
