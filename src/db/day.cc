#include <utility>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {

// A day view is read in full only when the store changed since it was last
// read: one look at the file on the read connection tells whether any
// connection committed since, and every change made here moves the
// generation on by itself.
Result<DB::Day> DB::GetDay(const std::string& date, std::int64_t targetKcal) {
  Result<Day> day = impl_->readKept(
      impl_->days, date,
      [&](sqlite::Connection& conn) -> Result<Day> {
        Day read;
        Result<std::vector<types::Entry>> entries = Impl::entriesByDate(conn, date);
        if (!entries) return entries.error();
        read.Entries = std::move(*entries);
        Result<types::DailySummary> summary = Impl::dailySummary(conn, date, 0);
        if (!summary) return summary.error();
        read.Summary = std::move(*summary);
        Result<double> weight = Impl::latestWeight(conn);
        if (weight) read.LatestWeight = *weight;
        return read;
      },
      // A failed weight read is not kept: the next view tries again.
      [](const Day& read) { return read.LatestWeight.has_value(); });
  if (day) day->Summary.TargetKcal = targetKcal;
  return day;
}

}  // namespace tallowen::db
