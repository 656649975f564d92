#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "db/db.h"
#include "db/sqlite.h"

namespace tallowen::db {

// What a DB holds: the one connection and the lock that serialises the
// store's operations on it. Every public operation holds `mu` from its first
// statement to its last, so a change and the recomputation that follows it
// are never interleaved with another request's statements.
struct DB::Impl {
  std::mutex mu;
  sqlite::Connection conn;

  // Runs the schema script. Every statement says IF NOT EXISTS, so running
  // it against an existing diary changes nothing.
  Status migrate();

  // Totals are recomputed from the day's entries rather than adjusted, so a
  // failed write can never leave them out of step with the rows. Runs inside
  // the caller's transaction.
  Status updateDailySummary(const std::string& date);

  // The reads behind GetEntriesByDate, GetDailySummary and GetLatestWeight,
  // for a caller that already holds `mu`.
  Result<std::vector<types::Entry>> entriesByDate(const std::string& date);
  Result<types::DailySummary> dailySummary(const std::string& date, std::int64_t targetKcal);
  Result<double> latestWeight();

  // The latest weigh-in by GetLatestWeight's order, or none for an empty log.
  struct LatestWeighIn {
    std::int64_t ID = 0;
    double WeightKg = 0;
  };
  Result<std::optional<LatestWeighIn>> latestWeighIn();
};

// Reads a DATETIME column: the database's UTC text, or any other form that
// base::ParseDBTime accepts. NULL or a text in no accepted form fails.
Result<base::Timestamp> ReadStamp(const sqlite::Query& q, int col);

}  // namespace tallowen::db
