#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "types/types.h"

namespace tallowen::api {

// The unit of weights that a file writes without one.
enum class WeightUnit { kKg, kLb };

inline constexpr double kKgPerLb = 0.45359237;

// An entry read from an import file, with its macros, and the line on which
// its row starts.
struct ImportedEntry {
  int Line = 0;
  types::Entry Entry;
};

struct ImportedWeighIn {
  int Line = 0;
  std::string Date;  // YYYY-MM-DD
  double WeightKg = 0;
};

// Why a row was left out.
struct ImportError {
  int Line = 0;
  std::string Message;
};

// What a file holds: its format's name, the rows that passed their checks
// in the order of the file, and the errors of the others by line.
struct ImportFile {
  std::string Format;
  std::vector<ImportedEntry> Entries;
  std::vector<ImportedWeighIn> WeighIns;
  std::vector<ImportError> Errors;
};

// Whether `name` is "auto" or the name of an import format.
bool isImportFormat(std::string_view name);

// Reads an import file in the format `format` ("auto": the format whose
// columns the header row names, or the JSON export for a JSON object with
// "entries" or "weigh_ins"). CSV column names are matched without regard to
// letter case and the blanks around them; their order is free; other
// columns are ignored. Dates are read in the forms YYYY-MM-DD, MM/DD/YYYY
// and DD.MM.YYYY, kcal rounded to whole numbers, pounds converted to
// kilograms; `unit` is the unit of weights written without one. A row that
// fails its checks becomes an error of its line (the header being line 1;
// for the JSON export, the line on which the item's object starts) and the
// rest is read. Fails, with the text of a 400 reply, when no format fits
// ("unknown file: ..."), when the named CSV format misses a column it needs
// ("missing column: <name>"), or when the JSON export cannot be read
// ("invalid request body").
Result<ImportFile> ReadImportFile(std::string_view body, std::string_view format,
                                  WeightUnit unit);

// The earliest and latest date among the file's entries and weigh-ins; no
// value for a file without rows.
struct DateSpan {
  std::string First;
  std::string Last;
};
std::optional<DateSpan> spanOf(const ImportFile& file);

}  // namespace tallowen::api
