/*
 * Takes an uploaded diary file, has it parsed into entries and weigh-ins, gives both to the
 * database in one call and replies with a report. The query parameters are checked before any
 * parsing. A dry run goes the same way, differing here in the flag passed to the database and in
 * its status, 200 instead of 201. Errors listed in a parsed file do not stop the import; they are
 * reported beside the counts.
 */
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/import_formats.h"
#include "api/params.h"
#include "api/reply.h"
#include "base/log.h"

namespace tallowen::api {
namespace {

// Twenty years of a diary exported by the busiest tracker fit many times.
constexpr std::size_t kMaxImportBytes = 32u << 20;
// Caps the list in the reply, not the import: of 50 errors the first 20 are written, and nothing
// tells of the other 30.
constexpr std::size_t kMaxReportedErrors = 20;

void writeReport(http::Response& res, int status, const ImportFile& file,
                 const db::DB::Imported& counts) {
  json::Writer w;
  w.BeginObject();
  w.Key("format");
  w.String(file.Format);
  w.Key("entries_added");
  w.Int(counts.EntriesAdded);
  w.Key("entries_skipped");
  w.Int(counts.EntriesSkipped);
  w.Key("weigh_ins_added");
  w.Int(counts.WeighInsAdded);
  w.Key("weigh_ins_skipped");
  w.Int(counts.WeighInsSkipped);
  // Without a span both dates are written as null, so the report has the same keys for every file.
  const std::optional<DateSpan> span = spanOf(file);
  w.Key("first_date");
  span ? w.String(span->First) : w.Null();
  w.Key("last_date");
  span ? w.String(span->Last) : w.Null();
  w.Key("errors");
  w.BeginArray();
  for (std::size_t i = 0; i < file.Errors.size() && i < kMaxReportedErrors; ++i) {
    w.BeginObject();
    w.Key("line");
    w.Int(file.Errors[i].Line);
    w.Key("error");
    w.String(file.Errors[i].Message);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  writeEncoded(res, status, std::move(w).Finish());
}

}  // namespace

void Handler::handleImport(const http::Request& req, http::Response& res) {
  // A body of exactly 32 MiB, 33554432 bytes, still passes.
  if (req.body.size() > kMaxImportBytes) {
    writeError(res, 413, "request body too large");
    return;
  }
  const std::string format = queryParam(req, "format").value_or("auto");
  if (!isImportFormat(format)) {
    writeError(res, 400, "invalid format");
    return;
  }
  const std::string unitName = queryParam(req, "weight_unit").value_or("kg");
  if (unitName != "kg" && unitName != "lb") {
    writeError(res, 400, "invalid weight_unit");
    return;
  }
  const std::string dryRun = queryParam(req, "dry_run").value_or("0");
  if (dryRun != "0" && dryRun != "1") {
    writeError(res, 400, "invalid dry_run");
    return;
  }
  const bool store = dryRun == "0";

  // The unit matters only to the reader; the weights it returns are passed on below as they are.
  Result<ImportFile> file =
      ReadImportFile(req.body, format, unitName == "lb" ? WeightUnit::kLb : WeightUnit::kKg);
  if (!file) {
    writeError(res, 400, file.error().message);
    return;
  }
  std::vector<types::Entry> entries;
  entries.reserve(file->Entries.size());
  for (const ImportedEntry& e : file->Entries) entries.push_back(e.Entry);
  std::vector<types::WeighIn> weighIns;
  weighIns.reserve(file->WeighIns.size());
  for (const ImportedWeighIn& w : file->WeighIns) weighIns.push_back({0, w.Date, w.WeightKg, {}});

  // In turn with weigh-ins, so that the current weight follows whichever
  // weigh-in is latest once both are done.
  base::LockGuard<base::Mutex> order(weighInOrder);
  Result<db::DB::Imported> counts = db.Import(entries, weighIns, store);
  if (!counts) {
    writeError(res, 500, counts.error().message);
    return;
  }
  // Without a latest weight the settings stay untouched. The lock is still held here, so no
  // weigh-in change that takes it can come between the import and this update.
  if (counts->LatestWeightKg) {
    const Status saved = cfg.Update([&counts](types::Config& c) -> Result<bool> {
      c.CurrentWeightKg = *counts->LatestWeightKg;
      return true;
    });
    // The import has already succeeded by now, so a failed save is only logged and the reply still
    // reports the counts.
    if (!saved) base::Log("Warning: could not save config after import: " + saved.message());
  }
  writeReport(res, store ? 201 : 200, *file, *counts);
}

}  // namespace tallowen::api
