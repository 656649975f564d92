#include "api/import_formats.h"

#include <algorithm>
#include <array>

#include "api/import_csv.h"
#include "api/import_values.h"
#include "base/ascii.h"

namespace tallowen::api {
namespace {

// A row's fields in the order of its format's column list; empty for a
// column that the file does not have or the row does not reach.
using Row = std::array<std::string_view, 10>;

struct Column {
  const char* name;
  bool required = true;
};

// How a format turns one row into entries, weigh-ins or errors.
using MapRow = void (*)(const Row& row, int line, WeightUnit unit, ImportFile* out);

struct CSVFormat {
  const char* name;
  std::vector<Column> columns;  // at most the size of a Row
  MapRow map;
};

constexpr bool kOptional = false;

// A macro column: empty gives no value; text that is no number gives none
// either, since a bad macro is no reason to lose the entry's kcal.
std::optional<double> macro(std::string_view field) { return parseNumber(field); }

// Whether a "Deleted" field marks the row as deleted.
bool marked(std::string_view field) {
  field = trimmed(field);
  if (field.empty()) return false;
  for (std::string_view no : {"0", "false", "no", "n"}) {
    if (base::EqualFold(field, no)) return false;
  }
  return true;
}

// "<what> (<amount>)", or the name alone without an amount.
std::string withAmount(std::string_view what, std::string_view amount) {
  amount = trimmed(amount);
  if (amount.empty()) return std::string(what);
  return std::string(what) + " (" + std::string(amount) + ")";
}

// Reads the date and kcal of a food or exercise row and adds it, or the
// error of the first field that fails.
void addRow(ImportFile* out, int line, std::string_view date, std::string_view kcal,
            ImportedEntry entry) {
  std::optional<std::string> day = parseDate(date);
  if (!day) {
    out->Errors.push_back({line, "invalid date"});
    return;
  }
  std::optional<std::int64_t> count = parseKcal(kcal);
  if (!count) {
    out->Errors.push_back({line, "invalid kcal"});
    return;
  }
  entry.Line = line;
  entry.Entry.Date = std::move(*day);
  entry.Entry.Kcal = *count;
  addChecked(out, std::move(entry));
}

void addWeighIn(ImportFile* out, int line, std::string_view date, std::string_view weight,
                WeightUnit unit) {
  std::optional<std::string> day = parseDate(date);
  if (!day) {
    out->Errors.push_back({line, "invalid date"});
    return;
  }
  std::optional<double> kg = parseWeight(weight, unit);
  if (!kg) {
    out->Errors.push_back({line, "invalid weight"});
    return;
  }
  out->WeighIns.push_back({line, std::move(*day), *kg});
}

// date, time, type, description, kcal, protein_g, carbs_g, fat_g
void mapTallowen(const Row& r, int line, WeightUnit, ImportFile* out) {
  ImportedEntry e;
  std::optional<std::string> time = parseTime(r[1]);
  if (!time) {
    out->Errors.push_back({line, "invalid time"});
    return;
  }
  e.Entry.Time = std::move(*time);
  e.Entry.Type = std::string(trimmed(r[2]));
  // The export puts an apostrophe before a description that a spreadsheet
  // would run as a formula; it is not part of the description.
  std::string_view description = r[3];
  if (description.size() > 1 && description[0] == '\'' &&
      std::string_view("=+-@\t\r").find(description[1]) != std::string_view::npos) {
    description.remove_prefix(1);
  }
  e.Entry.Description = std::string(description);
  e.Entry.Nutrients = {macro(r[5]), macro(r[6]), macro(r[7])};
  addRow(out, line, r[0], r[4], std::move(e));
}

// Date, Meal, Calories, Fat (g), Carbohydrates (g), Protein (g)
void mapMFPNutrition(const Row& r, int line, WeightUnit, ImportFile* out) {
  ImportedEntry e;
  e.Entry.Time = "12:00";
  e.Entry.Type = types::kFood;
  e.Entry.Description = std::string(trimmed(r[1])) + " (imported)";
  e.Entry.Nutrients = {macro(r[5]), macro(r[4]), macro(r[3])};
  addRow(out, line, r[0], r[2], std::move(e));
}

// Date, Weight
void mapMFPWeights(const Row& r, int line, WeightUnit unit, ImportFile* out) {
  addWeighIn(out, line, r[0], r[1], unit);
}

// Day, Time, Group, Food Name, Amount, Energy (kcal), Protein (g), Carbs (g),
// Fat (g)
void mapCronometerServings(const Row& r, int line, WeightUnit, ImportFile* out) {
  ImportedEntry e;
  std::optional<std::string> time =
      trimmed(r[1]).empty() ? std::optional<std::string>("12:00") : parseTime(r[1]);
  if (!time) {
    out->Errors.push_back({line, "invalid time"});
    return;
  }
  e.Entry.Time = std::move(*time);
  e.Entry.Type = types::kFood;
  e.Entry.Description = withAmount(trimmed(r[3]), r[4]);
  if (trimmed(r[3]).empty()) e.Entry.Description.clear();
  e.Entry.Nutrients = {macro(r[6]), macro(r[7]), macro(r[8])};
  addRow(out, line, r[0], r[5], std::move(e));
}

// Day, Metric, Unit, Amount
void mapCronometerBiometrics(const Row& r, int line, WeightUnit, ImportFile* out) {
  if (!base::EqualFold(trimmed(r[1]), "Weight")) return;
  const std::string_view unit = trimmed(r[2]);
  WeightUnit given;
  if (base::EqualFold(unit, "kg")) {
    given = WeightUnit::kKg;
  } else if (base::EqualFold(unit, "lbs") || base::EqualFold(unit, "lb")) {
    given = WeightUnit::kLb;
  } else {
    out->Errors.push_back({line, "invalid unit"});
    return;
  }
  addWeighIn(out, line, r[0], r[3], given);
}

// Date, Name, Type, Quantity, Units, Calories, Deleted, Fat (g), Protein (g),
// Carbohydrates (g)
void mapLoseItFood(const Row& r, int line, WeightUnit, ImportFile* out) {
  if (marked(r[6])) return;
  ImportedEntry e;
  e.Entry.Time = "12:00";
  e.Entry.Type = types::kFood;
  const std::string amount = std::string(trimmed(r[3])) +
                             (trimmed(r[3]).empty() || trimmed(r[4]).empty() ? "" : " ") +
                             std::string(trimmed(r[4]));
  e.Entry.Description = withAmount(trimmed(r[1]), amount);
  if (trimmed(r[1]).empty()) e.Entry.Description.clear();
  e.Entry.Nutrients = {macro(r[8]), macro(r[9]), macro(r[7])};
  // Exercise is logged as negative calories, and burns no macros.
  std::string kcal(trimmed(r[5]));
  if (!kcal.empty() && kcal[0] == '-') {
    kcal.erase(0, 1);
    e.Entry.Type = types::kExercise;
    e.Entry.Nutrients = {};
  }
  addRow(out, line, r[0], kcal, std::move(e));
}

// Date, Weight, Deleted
void mapLoseItWeights(const Row& r, int line, WeightUnit unit, ImportFile* out) {
  if (marked(r[2])) return;
  addWeighIn(out, line, r[0], r[1], unit);
}

// In the order that auto-detection tries them: a format whose columns are
// a subset of another's comes after it.
const std::vector<CSVFormat>& csvFormats() {
  static const std::vector<CSVFormat> kFormats = {
      {"tallowen-csv",
       {{"date"}, {"time"}, {"type"}, {"description"}, {"kcal"},
        {"protein_g", kOptional}, {"carbs_g", kOptional}, {"fat_g", kOptional}},
       mapTallowen},
      {"cronometer-servings",
       {{"Day"}, {"Time", kOptional}, {"Group", kOptional}, {"Food Name"}, {"Amount", kOptional},
        {"Energy (kcal)"}, {"Protein (g)", kOptional}, {"Carbs (g)", kOptional},
        {"Fat (g)", kOptional}},
       mapCronometerServings},
      {"cronometer-biometrics", {{"Day"}, {"Metric"}, {"Unit"}, {"Amount"}},
       mapCronometerBiometrics},
      {"loseit-food",
       {{"Date"}, {"Name"}, {"Type"}, {"Quantity", kOptional}, {"Units", kOptional},
        {"Calories"}, {"Deleted", kOptional}, {"Fat (g)", kOptional},
        {"Protein (g)", kOptional}, {"Carbohydrates (g)", kOptional}},
       mapLoseItFood},
      {"mfp-nutrition",
       {{"Date"}, {"Meal"}, {"Calories"}, {"Fat (g)", kOptional},
        {"Carbohydrates (g)", kOptional}, {"Protein (g)", kOptional}},
       mapMFPNutrition},
      {"loseit-weights", {{"Date"}, {"Weight"}, {"Deleted"}}, mapLoseItWeights},
      {"mfp-weights", {{"Date"}, {"Weight"}}, mapMFPWeights},
  };
  return kFormats;
}

// Where each of the format's columns is in the header, or -1; fails with
// the first required column that the header lacks.
Result<std::vector<int>> placeColumns(const CSVFormat& format,
                                      const std::vector<std::string>& header) {
  std::vector<int> at;
  for (const Column& c : format.columns) {
    auto found = std::find_if(header.begin(), header.end(), [&](const std::string& name) {
      return base::EqualFold(trimmed(name), c.name);
    });
    if (found == header.end() && c.required) {
      return Error("missing column: " + std::string(c.name));
    }
    at.push_back(found == header.end() ? -1 : static_cast<int>(found - header.begin()));
  }
  return at;
}

ImportFile readRows(const CSVFormat& format, const std::vector<int>& at,
                    const std::vector<CSVRecord>& records, WeightUnit unit) {
  ImportFile out;
  out.Format = format.name;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const CSVRecord& record = records[i];
    Row row{};
    for (std::size_t k = 0; k < at.size(); ++k) {
      if (at[k] >= 0 && static_cast<std::size_t>(at[k]) < record.Fields.size()) {
        row[k] = record.Fields[at[k]];
      }
    }
    format.map(row, record.Line, unit, &out);
  }
  return out;
}

constexpr char kUnknownFile[] = "unknown file: the first line does not match an import format";

}  // namespace

bool isImportFormat(std::string_view name) {
  if (name == "auto" || name == "tallowen-json") return true;
  for (const CSVFormat& f : csvFormats()) {
    if (name == f.name) return true;
  }
  return false;
}

Result<ImportFile> ReadImportFile(std::string_view body, std::string_view format,
                                  WeightUnit unit) {
  if (format == "tallowen-json" || format == "auto") {
    bool recognised = false;
    Result<ImportFile> file = readJSONExport(body, &recognised);
    if (format == "tallowen-json" || recognised) return file;
  }
  const std::vector<CSVRecord> records = ReadCSV(body);
  const std::vector<std::string> header =
      records.empty() || records[0].Line != 1 ? std::vector<std::string>()
                                              : records[0].Fields;
  for (const CSVFormat& f : csvFormats()) {
    if (format != "auto" && format != f.name) continue;
    Result<std::vector<int>> at = placeColumns(f, header);
    if (!at) {
      if (format == "auto") continue;
      return at.error();
    }
    return readRows(f, *at, records, unit);
  }
  return Error(kUnknownFile);
}

std::optional<DateSpan> spanOf(const ImportFile& file) {
  std::optional<DateSpan> span;
  auto widen = [&span](const std::string& date) {
    if (!span) {
      span = DateSpan{date, date};
      return;
    }
    span->First = std::min(span->First, date);
    span->Last = std::max(span->Last, date);
  };
  for (const ImportedEntry& e : file.Entries) widen(e.Entry.Date);
  for (const ImportedWeighIn& w : file.WeighIns) widen(w.Date);
  return span;
}

}  // namespace tallowen::api
