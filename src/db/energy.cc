#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// In the date index's order, without a sort: the latest of each date is
// picked while reading, by created_at and then id as GetLatestWeight orders
// them.
constexpr char kWeighInsBetween[] =
    "SELECT date, weight_kg, created_at FROM weigh_ins WHERE date BETWEEN ? AND ? "
    "ORDER BY date, id";

// A created_at value in SQLite's order: NULL, then numbers, then texts (by
// their bytes), then blobs.
struct Stamp {
  int rank = 0;
  double number = 0;
  std::string text;

  static Stamp Of(const sqlite::Query& q, int col) {
    switch (q.Type(col)) {
      case SQLITE_NULL: return {0, 0, {}};
      case SQLITE_INTEGER:
      case SQLITE_FLOAT: return {1, q.Double(col), {}};
      case SQLITE_TEXT: return {2, 0, q.Text(col)};
      default: return {3, 0, q.Text(col)};
    }
  }
  bool operator<(const Stamp& o) const {
    if (rank != o.rank) return rank < o.rank;
    return rank == 1 ? number < o.number : text < o.text;
  }
};

Result<std::vector<types::DayKcal>> loggedDays(sqlite::Connection& conn, const std::string& from,
                                               const std::string& to) {
  std::vector<types::DayKcal> out;
  Status s = conn.Each(kLoggedDays, [&](const sqlite::Query& q) {
    if (std::optional<std::int64_t> day = base::DayNumber(q.Text(0))) out.push_back({*day, q.Int64(1)});
  }, from, to);
  if (!s) return s.error();
  return out;
}

Result<std::vector<types::DayWeight>> weighInsBetween(sqlite::Connection& conn,
                                                      const std::string& from,
                                                      const std::string& to) {
  std::vector<types::DayWeight> out;
  Stamp latest;  // of out.back()
  Status s = conn.Each(kWeighInsBetween, [&](const sqlite::Query& q) {
    const std::optional<std::int64_t> day = base::DayNumber(q.Text(0));
    if (!day) return;
    const types::DayWeight w{*day, q.Double(1)};
    Stamp stamp = Stamp::Of(q, 2);
    if (out.empty() || out.back().Day != w.Day) {
      out.push_back(w);
    } else if (!(stamp < latest)) {
      out.back() = w;  // a later id breaks a tie
    } else {
      return;
    }
    latest = std::move(stamp);
  }, from, to);
  if (!s) return s.error();
  return out;
}

}  // namespace

Result<std::shared_ptr<const DB::EnergyLog>> DB::GetEnergyLog(const std::string& from,
                                                              const std::string& to,
                                                              const std::string& weighedFrom,
                                                              Wait wait) {
  // The dates have ten characters each when they are calendar dates; a
  // blank keeps other texts apart.
  Result<View<EnergyLog>> view = impl_->readKept<EnergyLog>(
      from + " " + to + " " + weighedFrom, wait,
      [&](sqlite::Connection& conn) -> Result<EnergyLog> {
        EnergyLog log;
        Result<std::vector<types::DayKcal>> days = loggedDays(conn, from, to);
        if (!days) return days.error();
        log.LoggedDays = std::move(*days);
        Result<std::vector<types::DayWeight>> weights = weighInsBetween(conn, weighedFrom, to);
        if (!weights) return weights.error();
        log.WeighIns = std::move(*weights);
        return log;
      });
  if (!view) return view.error();
  // The log lives as long as its view.
  return std::shared_ptr<const EnergyLog>(*view, &(*view)->value);
}

}  // namespace tallowen::db
