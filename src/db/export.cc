#include <utility>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {
namespace {

using types::DailySummary;
using types::Entry;
using types::WeighIn;

// The primary key on daily_summary.date and the index on weigh_ins.date serve
// the ranges; within a date, weigh-ins come oldest first, so the last one
// read is the one GetLatestWeight would pick.
constexpr char kSummaryRange[] =
    "SELECT date, total_consumed, total_burned, target_kcal, net_kcal FROM daily_summary "
    "WHERE date BETWEEN ? AND ? ORDER BY date";
constexpr char kWeighInRange[] =
    "SELECT id, date, weight_kg FROM weigh_ins WHERE date BETWEEN ? AND ? "
    "ORDER BY date, created_at, id";

constexpr char kAllEntries[] =
    "SELECT id, date, time, type, description, kcal, created_at, protein_g, carbs_g, fat_g "
    "FROM entries LEFT JOIN entry_nutrients ON entry_id = id ORDER BY date, time, id";
constexpr char kAllWeighIns[] =
    "SELECT id, date, weight_kg, created_at FROM weigh_ins ORDER BY date, created_at, id";

Result<sqlite::Query> prepareRange(sqlite::Connection& conn, const char* sql,
                                   const std::string& from, const std::string& to) {
  Result<sqlite::Query> q = conn.Prepare(sql);
  if (!q) return q.error();
  if (Status s = q->BindAll(from, to); !s) return s.error();
  return q;
}

Result<std::vector<DailySummary>> summaryRange(sqlite::Connection& conn,
                                               const std::string& from,
                                               const std::string& to) {
  Result<sqlite::Query> q = prepareRange(conn, kSummaryRange, from, to);
  if (!q) return q.error();
  return sqlite::ReadRows<DailySummary>(*q, ReadSummary);
}

// The last weigh-in of each date; CreatedAt is not read, so a stamp in an
// odd form cannot fail the range.
Result<std::vector<WeighIn>> latestWeighInRange(sqlite::Connection& conn,
                                                const std::string& from,
                                                const std::string& to) {
  Result<sqlite::Query> q = prepareRange(conn, kWeighInRange, from, to);
  if (!q) return q.error();
  std::vector<WeighIn> out;
  for (;;) {
    Result<bool> row = q->Step();
    if (!row) return row.error();
    if (!*row) return out;
    WeighIn w{q->Int64(0), q->Text(1), q->Double(2), {}};
    if (!out.empty() && out.back().Date == w.Date) {
      out.back() = std::move(w);
    } else {
      out.push_back(std::move(w));
    }
  }
}

}  // namespace

Result<DB::Range> DB::GetRange(const std::string& from, const std::string& to,
                               Wait wait) {
  return impl_->withReader([&](sqlite::Connection& conn) -> Result<Range> {
    Range range;
    Result<std::vector<DailySummary>> summaries = summaryRange(conn, from, to);
    if (!summaries) return summaries.error();
    range.Summaries = std::move(*summaries);
    Result<std::vector<WeighIn>> weighIns = latestWeighInRange(conn, from, to);
    if (!weighIns) return weighIns.error();
    range.WeighIns = std::move(*weighIns);
    return range;
  }, wait);
}

Result<std::vector<Entry>> DB::GetAllEntries() {
  return impl_->withReader([](sqlite::Connection& conn) -> Result<std::vector<Entry>> {
    Result<sqlite::Query> q = conn.Prepare(kAllEntries);
    if (!q) return q.error();
    return sqlite::ReadRows<Entry>(*q, ReadEntry);
  });
}

Result<std::vector<WeighIn>> DB::GetAllWeighIns() {
  return impl_->withReader([](sqlite::Connection& conn) -> Result<std::vector<WeighIn>> {
    Result<sqlite::Query> q = conn.Prepare(kAllWeighIns);
    if (!q) return q.error();
    return sqlite::ReadRows<WeighIn>(*q, ReadWeighIn);
  });
}

}  // namespace tallowen::db
