#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/import_formats.h"

// The field readers that every import format shares.
namespace tallowen::api {

// The text without the blanks and tabs around it.
std::string_view trimmed(std::string_view text);

// A date written YYYY-MM-DD, M/D/YYYY or D.M.YYYY (one or two digits of day
// and month), as YYYY-MM-DD; a time of day after a blank is ignored. No
// value for another form or a day that does not exist.
std::optional<std::string> parseDate(std::string_view text);

// A time of day written H:MM or HH:MM, optionally with seconds and AM or PM,
// as HH:MM. No value for another form.
std::optional<std::string> parseTime(std::string_view text);

// A finite decimal number; a comma between groups of three digits is a
// thousands separator ("1,050.5"). No value for an empty or other text.
std::optional<double> parseNumber(std::string_view text);

// A number of kcal rounded to a whole number, half away from zero.
std::optional<std::int64_t> parseKcal(std::string_view text);

// A positive weight in kilograms: a number with "kg", "lb" or "lbs" after
// it, or without a unit, in `unit`.
std::optional<double> parseWeight(std::string_view text, WeightUnit unit);

// Appends the entry when its fields pass the checks that an added entry
// passes, else the error of the first field that fails.
void addChecked(ImportFile* out, ImportedEntry entry);

// Reads the JSON export: its entries and weigh-ins, its settings ignored.
// `recognised` tells whether the text is a JSON object with "entries" or
// "weigh_ins"; the read fails with "invalid request body" when it is not or
// when a value has the wrong kind.
Result<ImportFile> readJSONExport(std::string_view text, bool* recognised);

}  // namespace tallowen::api
