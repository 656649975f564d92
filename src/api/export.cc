#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers.h"
#include "api/params.h"
#include "api/reply.h"
#include "base/clock.h"

namespace tallowen::api {
namespace {

// Marks the reply as a download of the given type, named
// tallowen-YYYY-MM-DD.<extension> after `date`.
void setAttachment(http::Response& res, const std::string& contentType,
                   const std::string& date, const char* extension) {
  res.SetHeader("Content-Type", contentType);
  res.SetHeader("Content-Disposition",
                "attachment; filename=\"tallowen-" + date + "." + extension + "\"");
}

// Appends one CSV field: quoted, with its quotes doubled, when it holds a
// comma, a double quote, CR or LF; as it is otherwise.
void appendField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A spreadsheet runs a cell that starts with one of these as a formula; a
// leading apostrophe makes it plain text.
bool looksLikeFormula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
}

// The three macro fields, each after a comma: the number as JSON writes it,
// empty when unknown.
void appendMacros(std::string& out, const types::Macros& m) {
  for (const std::optional<double>* grams : {&m.ProteinG, &m.CarbsG, &m.FatG}) {
    out += ',';
    if (*grams) out += json::FormatDouble(**grams);
  }
}

std::string entriesCSV(const std::vector<types::Entry>& entries) {
  std::string out = "date,time,type,description,kcal,protein_g,carbs_g,fat_g\r\n";
  for (const types::Entry& e : entries) {
    appendField(out, e.Date);
    out += ',';
    appendField(out, e.Time);
    out += ',';
    appendField(out, e.Type);
    out += ',';
    appendField(out, looksLikeFormula(e.Description) ? "'" + e.Description : e.Description);
    out += ',';
    out += std::to_string(e.Kcal);
    appendMacros(out, e.Nutrients);
    out += "\r\n";
  }
  return out;
}

}  // namespace

void Handler::handleExport(const http::Request& req, http::Response& res) {
  const std::string format = queryParam(req, "format").value_or("csv");
  if (format != "csv" && format != "json") {
    writeError(res, 400, "invalid format");
    return;
  }
  const std::string date = base::FormatDate(base::Now());
  Result<std::vector<types::Entry>> entries = db.GetAllEntries();
  if (!entries) {
    writeError(res, 500, entries.error().message);
    return;
  }
  if (format == "csv") {
    res.status = 200;
    res.body = entriesCSV(*entries);
    setAttachment(res, "text/csv; charset=utf-8", date, "csv");
    return;
  }

  Result<std::vector<types::WeighIn>> weighIns = db.GetAllWeighIns();
  if (!weighIns) {
    writeError(res, 500, weighIns.error().message);
    return;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("entries");
  types::WriteJSON(w, *entries);
  w.Key("weigh_ins");
  types::WriteJSON(w, *weighIns);
  w.Key("settings");
  types::WriteJSON(w, settingsCopy());
  w.EndObject();
  writeEncoded(res, 200, std::move(w).Finish());
  // A value that could not be encoded became an error reply, not a file.
  if (res.status == 200) setAttachment(res, "application/json", date, "json");
}

void Handler::handleBackup(const http::Request& req, http::Response& res) {
  const std::string date = base::FormatDate(base::Now());
  Result<std::string> copy = db.Backup(req.cancelled);
  if (!copy) {
    writeError(res, 500, copy.error().message);
    return;
  }
  res.status = 200;
  res.body = std::move(*copy);
  setAttachment(res, "application/vnd.sqlite3", date, "db");
}

}  // namespace tallowen::api
