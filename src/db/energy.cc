#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {
namespace {

// The days with a food entry, and their net kcal as the totals row holds it
// (the figure the day view and the trends show); the primary key on
// daily_summary.date and the date index on entries serve it.
constexpr char kLoggedDays[] =
    "SELECT s.date, s.net_kcal FROM daily_summary s WHERE s.date BETWEEN ? AND ? "
    "AND EXISTS (SELECT 1 FROM entries e WHERE e.date = s.date AND e.type = 'food') "
    "ORDER BY s.date";

// Within a date, weigh-ins come oldest first, so the last one read is the
// one GetLatestWeight would pick.
constexpr char kWeighInsUpTo[] =
    "SELECT date, weight_kg FROM weigh_ins WHERE date <= ? ORDER BY date, created_at, id";

// Days since 1970-01-01 of a date in exactly the form YYYY-MM-DD, or none.
std::optional<std::int64_t> dayNumber(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  Result<base::Timestamp> t = base::ParseDBTime(text);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::days>(t->Time).time_since_epoch().count();
}

Result<std::vector<types::DayKcal>> loggedDays(sqlite::Connection& conn, const std::string& from,
                                               const std::string& to) {
  Result<sqlite::Query> q = conn.Prepare(kLoggedDays);
  if (!q) return q.error();
  if (Status s = q->BindAll(from, to); !s) return s.error();
  std::vector<types::DayKcal> out;
  for (;;) {
    Result<bool> row = q->Step();
    if (!row) return row.error();
    if (!*row) return out;
    if (std::optional<std::int64_t> day = dayNumber(q->Text(0))) {
      out.push_back({*day, q->Int64(1)});
    }
  }
}

Result<std::vector<types::DayWeight>> weighInsUpTo(sqlite::Connection& conn,
                                                   const std::string& to) {
  Result<sqlite::Query> q = conn.Prepare(kWeighInsUpTo);
  if (!q) return q.error();
  if (Status s = q->Bind(1, to); !s) return s.error();
  std::vector<types::DayWeight> out;
  for (;;) {
    Result<bool> row = q->Step();
    if (!row) return row.error();
    if (!*row) return out;
    const std::optional<std::int64_t> day = dayNumber(q->Text(0));
    if (!day) continue;
    const types::DayWeight w{*day, q->Double(1)};
    if (!out.empty() && out.back().Day == w.Day) {
      out.back() = w;
    } else {
      out.push_back(w);
    }
  }
}

}  // namespace

Result<std::shared_ptr<const DB::EnergyLog>> DB::GetEnergyLog(const std::string& from,
                                                              const std::string& to,
                                                              Wait wait) {
  return impl_->readKept(
      impl_->energyLogs, std::make_pair(from, to), wait,
      [&](sqlite::Connection& conn) -> Result<std::shared_ptr<const EnergyLog>> {
        auto log = std::make_shared<EnergyLog>();
        Result<std::vector<types::DayKcal>> days = loggedDays(conn, from, to);
        if (!days) return days.error();
        log->LoggedDays = std::move(*days);
        Result<std::vector<types::DayWeight>> weights = weighInsUpTo(conn, to);
        if (!weights) return weights.error();
        log->WeighIns = std::move(*weights);
        return std::shared_ptr<const EnergyLog>(std::move(log));
      });
}

}  // namespace tallowen::db
