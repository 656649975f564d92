#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "types/types.h"

namespace tallowen::api {

// Whether the text is a date that exists, written YYYY-MM-DD: four digits of
// year, a month 01-12 and a day of that month, 29 February in leap years of
// the Gregorian calendar only.
bool isCalendarDate(std::string_view text);

// Whether the text is a time of day written HH:MM, 00:00 to 23:59.
bool isClockTime(std::string_view text);

// The smallest and largest kcal that a request may give an entry.
inline constexpr std::int64_t kMinEntryKcal = 0;
inline constexpr std::int64_t kMaxEntryKcal = 100000;

// The smallest and largest grams of protein, carbohydrate or fat that a
// request may give an entry.
inline constexpr double kMinEntryMacroG = 0;
inline constexpr double kMaxEntryMacroG = 10000;

// The text of the 400 reply for the first field that fails its check, in the
// order description, type, kcal, protein_g, carbs_g, fat_g, date, time;
// empty when every field passes. Fields without a value, and macros that
// are being removed, are not checked.
std::string entryFieldError(const types::EntryChange& fields);

// The fields of an add as a change, for entryFieldError: the type only
// when `withType`.
types::EntryChange addedFields(const types::AddEntryRequest& body, bool withType);

}  // namespace tallowen::api
