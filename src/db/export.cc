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

}  // namespace

Result<DB::Range> DB::GetRange(const std::string& from, const std::string& to,
                               Wait wait) {
  return impl_->withReader([&](sqlite::Connection& conn) -> Result<Range> {
    Range range;
    Result<std::vector<DailySummary>> summaries = summaryRange(conn, from, to);
    if (!summaries) return summaries.error();
    range.Summaries = std::move(*summaries);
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
