/*
 * Reads totals for a range of dates, and whole tables either at once or in batches. The batched
 * exports first read every id in export order, then fetch the rows 500 ids at a time and hand each
 * batch to the caller's function. The gate and the read connection are let go between batches, so
 * changes can go in during a long export.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {
namespace {

using types::DailySummary;
using types::Entry;
using types::WeighIn;

// The primary key on daily_summary.date serves the range.
constexpr char kSummaryRange[] =
    "SELECT date, total_consumed, total_burned, target_kcal, net_kcal FROM daily_summary "
    "WHERE date BETWEEN ? AND ? ORDER BY date";

constexpr char kAllEntries[] =
    "SELECT id, date, time, type, description, kcal, created_at, protein_g, carbs_g, fat_g "
    "FROM entries LEFT JOIN entry_nutrients ON entry_id = id ORDER BY date, time, id";
constexpr char kAllWeighIns[] =
    "SELECT id, date, weight_kg, created_at FROM weigh_ins ORDER BY date, created_at, id";

// The export order of each table, and its rows by id.
constexpr char kEntryOrder[] = "SELECT id FROM entries ORDER BY date, time, id";
// Left open at the parenthesis: readByID adds one placeholder for each id and closes it.
constexpr char kEntriesByID[] =
    "SELECT id, date, time, type, description, kcal, created_at, protein_g, carbs_g, fat_g "
    "FROM entries LEFT JOIN entry_nutrients ON entry_id = id WHERE id IN (";
// Both order queries sort as the queries for all rows above do, so a batched export and a full
// read agree on the order.
constexpr char kWeighInOrder[] = "SELECT id FROM weigh_ins ORDER BY date, created_at, id";
constexpr char kWeighInsByID[] =
    "SELECT id, date, weight_kg, created_at FROM weigh_ins WHERE id IN (";
// Each id takes one bound parameter, so this must stay within SQLite's limit on parameters in a
// statement.
constexpr std::size_t kExportBatch = 500;

Result<std::vector<std::int64_t>> readIDs(sqlite::Connection& conn, const char* sql) {
  return conn.All<std::int64_t>(sql, ReadInt);
}

// The rows of the given ids, in the order of the ids; ids no longer stored
// are skipped. Row readers take the id from column 0.
template <class T, class ReadRow>
Result<std::vector<T>> readByID(sqlite::Connection& conn, const char* sqlStart,
                                const std::int64_t* ids, std::size_t n, ReadRow readRow) {
  std::string sql = sqlStart;
  // Three ids give "?,?,?".
  for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  Result<sqlite::Query> q = conn.Prepare(sql);
  if (!q) return q.error();
  for (std::size_t i = 0; i < n; ++i) {
    // SQLite numbers parameters from 1, the array from 0.
    if (Status s = q->Bind(static_cast<int>(i + 1), ids[i]); !s) return s.error();
  }
  Result<std::vector<T>> rows = sqlite::ReadRows<T>(*q, readRow);
  if (!rows) return rows;
  std::unordered_map<std::int64_t, std::size_t> position;
  for (std::size_t i = 0; i < n; ++i) position.emplace(ids[i], i);
  // IN promises no order, so the rows are sorted back: for ids 9, 4, 7 the rows may arrive as 4,
  // 7, 9, and their positions 1, 2, 0 restore 9, 4, 7.
  std::sort(rows->begin(), rows->end(),
            [&](const T& a, const T& b) { return position[a.ID] < position[b.ID]; });
  return rows;
}

// The ids fix which rows are exported and in what order. A row added after they were read is left
// out, and one edited meanwhile keeps its place but shows its new values.
template <class T, class ReadRow>
Status exportInBatches(DB::Impl& impl, const char* orderSql, const char* rowsSql,
                       ReadRow readRow, const DB::Batches<T>& each) {
  Result<std::vector<std::int64_t>> ids = impl.withReader(
      [&](sqlite::Connection& conn) { return readIDs(conn, orderSql); });
  if (!ids) return ids.error();
  for (std::size_t start = 0; start < ids->size(); start += kExportBatch) {
    // The last batch takes what is left: 1200 ids make batches of 500, 500 and 200. An empty table
    // makes none, and the function is never called.
    const std::size_t n = std::min(kExportBatch, ids->size() - start);
    Result<std::vector<T>> rows = impl.withReader([&](sqlite::Connection& conn) {
      return readByID<T>(conn, rowsSql, ids->data() + start, n, readRow);
    });
    if (!rows) return rows.error();
    // Runs with neither the gate nor a read connection held, so a slow receiver holds up no
    // change. Its error ends the export, though earlier batches have already been delivered.
    if (Status s = each(std::move(*rows)); !s) return s;
  }
  return Status::Ok();
}

Result<std::vector<DailySummary>> summaryRange(sqlite::Connection& conn,
                                               const std::string& from,
                                               const std::string& to) {
  // Both ends are included. Dates without a totals row are simply absent, and a start after the
  // end gives no rows.
  return conn.All<DailySummary>(kSummaryRange, ReadSummary, from, to);
}

}  // namespace

Result<DB::Range> DB::GetRange(const std::string& from, const std::string& to,
                               Wait wait) {
  return impl_->withReader([&](sqlite::Connection& conn) -> Result<Range> {
    Range range;
    Result<std::vector<DailySummary>> summaries = summaryRange(conn, from, to);
    if (!summaries) return summaries.error();
    // These summaries carry the target as stored, unlike GetDailySummary, which puts the caller's
    // in its place.
    range.Summaries = std::move(*summaries);
    return range;
  }, wait);
}

Result<std::vector<Entry>> DB::GetAllEntries() {
  return impl_->withReader([](sqlite::Connection& conn) -> Result<std::vector<Entry>> {
    // One statement reads the whole table, so the result shows a single state of it, at the price
    // of holding every entry in memory and the gate shared until it is done.
    return conn.All<Entry>(kAllEntries, ReadEntry);
  });
}

Result<std::vector<WeighIn>> DB::GetAllWeighIns() {
  return impl_->withReader([](sqlite::Connection& conn) -> Result<std::vector<WeighIn>> {
    return conn.All<WeighIn>(kAllWeighIns, ReadWeighIn);
  });
}

Status DB::ExportEntries(const Batches<Entry>& each) {
  return exportInBatches<Entry>(*impl_, kEntryOrder, kEntriesByID, ReadEntry, each);
}

Status DB::ExportWeighIns(const Batches<WeighIn>& each) {
  return exportInBatches<WeighIn>(*impl_, kWeighInOrder, kWeighInsByID, ReadWeighIn, each);
}

}  // namespace tallowen::db
