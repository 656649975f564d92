#include "api/entry_fields.h"

#include <utility>

namespace tallowen::api {
namespace {

// The value of the digits text[at, at + n), or -1 when one is no digit.
int digitsAt(std::string_view text, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool isCalendarDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const int year = digitsAt(text, 0, 4);
  const int month = digitsAt(text, 5, 2);
  const int day = digitsAt(text, 8, 2);
  if (year < 0 || month < 1 || month > 12) return false;
  return day >= 1 && day <= daysInMonth(year, month);
}

bool isClockTime(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return false;
  const int hour = digitsAt(text, 0, 2);
  const int minute = digitsAt(text, 3, 2);
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59;
}

std::string entryFieldError(const types::EntryChange& f) {
  if (f.Description && f.Description->empty()) return "description is required";
  if (f.Type && *f.Type != types::kFood && *f.Type != types::kExercise) return "invalid type";
  if (f.Kcal && (*f.Kcal < kMinEntryKcal || *f.Kcal > kMaxEntryKcal)) {
    return "kcal must be between 0 and 100000";
  }
  const std::pair<const char*, const types::MacroChange*> macros[] = {
      {"protein_g", &f.ProteinG}, {"carbs_g", &f.CarbsG}, {"fat_g", &f.FatG}};
  for (const auto& [key, change] : macros) {
    if (!*change || !**change) continue;
    const double grams = ***change;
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
