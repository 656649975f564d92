/*
 * Turns the text of the JSON export into an ImportFile in two passes over the same text. The JSON
 * reader first fills plain structs whose fields stay empty when a key is missing, then a small
 * scan finds the line on which each item starts, and the two are matched by index. Entries go
 * through addChecked like the rows of the CSV formats, while weigh-ins are checked here. The scan
 * does not check syntax, so it must run only after the reader has accepted the text.
 */
#include <algorithm>
#include <utility>

#include "api/entry_fields.h"
#include "api/import_values.h"
#include "json/reader.h"

namespace tallowen::api {
namespace {

struct JSONEntry {
  std::optional<std::string> Date, Time, Type, Description;
  std::optional<std::int64_t> Kcal;
  std::optional<double> ProteinG, CarbsG, FatG;
};

struct JSONWeighIn {
  std::optional<std::string> Date;
  std::optional<double> WeightKg;
};

// The pointers lead into *e, so the list is of use only while that object stays where it is.
json::Fields entryFields(JSONEntry* e) {
  return {{"date", &e->Date},         {"time", &e->Time},         {"type", &e->Type},
          {"description", &e->Description}, {"kcal", &e->Kcal},
          {"protein_g", &e->ProteinG}, {"carbs_g", &e->CarbsG},   {"fat_g", &e->FatG}};
}

json::Fields weighInFields(JSONWeighIn* w) {
  return {{"date", &w->Date}, {"weight_kg", &w->WeightKg}};
}

// The line on which each object of the top-level arrays "entries" and
// "weigh_ins" starts, in document order; a repeated key starts its list
// again, as the reader replaces the list.
struct ItemLines {
  std::vector<int> Entries;
  std::vector<int> WeighIns;
};

ItemLines itemLines(std::string_view text) {
  ItemLines lines;
  // Null while the scan is outside the two arrays, so that objects elsewhere are not counted.
  std::vector<int>* list = nullptr;  // the list of the array being read
  std::string key;
  int depth = 0;
  int line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
    } else if (c == '"') {
      const std::size_t start = ++i;
      // Skips the whole string, so that brackets inside a description do not change the depth. A
      // backslash takes the next character with it, which keeps an escaped quote from ending the
      // string.
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\') ++i;
        ++i;
      }
      // Depth 1 is the top-level object. A string value there lands in `key` too, but the next key
      // replaces it before its array opens.
      if (depth == 1) key = std::string(text.substr(start, i - start));
    } else if (c == '{' || c == '[') {
      if (depth == 1 && c == '[') {
        list = json::EqualFoldKey(key, "entries")     ? &lines.Entries
               : json::EqualFoldKey(key, "weigh_ins") ? &lines.WeighIns
                                                      : nullptr;
        if (list) list->clear();
      } else if (depth == 2 && c == '{' && list) {
        list->push_back(line);
      }
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
      // Without this, an object nested in a later top-level object would also open at depth 2 and
      // be counted as an item.
      if (depth == 1) list = nullptr;
    }
  }
  return lines;
}

int lineOf(const std::vector<int>& lines, std::size_t i) {
  return i < lines.size() ? lines[i] : 1;
}

}  // namespace

Result<ImportFile> readJSONExport(std::string_view text, bool* recognised) {
  std::vector<JSONEntry> entries;
  std::vector<JSONWeighIn> weighIns;
  bool named = false;
  json::ObjectList entryList = json::ListOf(&entries, entryFields);
  json::ObjectList weighInList = json::ListOf(&weighIns, weighInFields);
  // A list that is set at all marks the file as the export.
  auto marking = [&named](json::ObjectList list) {
    // Wraps the reader's own reset, which must still run to empty the list. An empty "entries"
    // array thus counts as the export too.
    return json::ObjectList{[&named, reset = list.reset] {
                              named = true;
                              reset();
                            },
                            list.add};
  };
  const json::Fields fields = {{"entries", marking(entryList)},
                               {"weigh_ins", marking(weighInList)}};
  const Status read = json::ReadWholeText(text, fields);
  *recognised = read.ok() && named;
  // With "auto" the caller drops this error and goes on to the CSV formats; with the format named
  // it is the answer.
  if (!*recognised) return Error("invalid request body");

  const ItemLines lines = itemLines(text);
  ImportFile out;
  out.Format = "tallowen-json";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    JSONEntry& j = entries[i];
    const int line = lineOf(lines.Entries, i);
    // Only the two fields without a default are checked here; an item that lacks both reports its
    // date alone.
    if (!j.Date || !j.Kcal) {
      out.Errors.push_back({line, !j.Date ? "invalid date" : "invalid kcal"});
      continue;
    }
    ImportedEntry e;
    e.Line = line;
    e.Entry.Date = *j.Date;
    // Noon stands in only for a missing time; a time that is present but empty goes to the checks
    // as it is.
    e.Entry.Time = j.Time.value_or("12:00");
    e.Entry.Type = j.Type.value_or("");
    e.Entry.Description = j.Description.value_or("");
    e.Entry.Kcal = *j.Kcal;
    e.Entry.Nutrients = {j.ProteinG, j.CarbsG, j.FatG};
    addChecked(&out, std::move(e));
  }
  for (std::size_t i = 0; i < weighIns.size(); ++i) {
    const JSONWeighIn& j = weighIns[i];
    const int line = lineOf(lines.WeighIns, i);
    // Weigh-ins do not pass through addChecked, so their date and weight are checked here.
    if (!j.Date || !isCalendarDate(*j.Date)) {
      out.Errors.push_back({line, "invalid date"});
    } else if (!j.WeightKg || !(*j.WeightKg > 0)) {
      out.Errors.push_back({line, "invalid weight"});
    } else {
      out.WeighIns.push_back({line, *j.Date, *j.WeightKg});
    }
  }
  std::stable_sort(out.Errors.begin(), out.Errors.end(),
                   [](const ImportError& a, const ImportError& b) { return a.Line < b.Line; });
  return out;
}

}  // namespace tallowen::api
