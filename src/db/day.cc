#include <cmath>
#include <utility>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {
namespace {

// The day's macros: for each, the sum over the food entries that know it,
// to the hundredth of a gram so that sums of tenths read as tenths; none
// when no food entry knows it.
types::Macros dayMacros(const std::vector<types::Entry>& entries) {
  types::Macros total;
  auto add = [](std::optional<double>& sum, const std::optional<double>& grams) {
    if (grams) sum = sum.value_or(0) + *grams;
  };
  for (const types::Entry& e : entries) {
    if (e.Type != types::kFood) continue;
    add(total.ProteinG, e.Nutrients.ProteinG);
    add(total.CarbsG, e.Nutrients.CarbsG);
    add(total.FatG, e.Nutrients.FatG);
  }
  for (std::optional<double>* sum : {&total.ProteinG, &total.CarbsG, &total.FatG}) {
    if (*sum) *sum = std::round(**sum * 100) / 100;
  }
  return total;
}

}  // namespace

// A day view is read in full only when the store changed since it was last
// read: the file's stamp, or else one look at the file on the read
// connection, tells whether any connection committed since, and every
// change made here moves the generation on by itself.
Result<DB::View<DB::Day>> DB::DayView(const std::string& date, Wait wait) {
  return impl_->readKept<Day>(
      date, wait,
      [&](sqlite::Connection& conn) -> Result<Day> {
        Day read;
        Result<std::vector<types::Entry>> entries = Impl::entriesByDate(conn, date);
        if (!entries) return entries.error();
        read.Entries = std::move(*entries);
        Result<types::DailySummary> summary = Impl::dailySummary(conn, date, 0);
        if (!summary) return summary.error();
        read.Summary = std::move(*summary);
        read.Summary.Nutrients = dayMacros(read.Entries);
        Result<double> weight = Impl::latestWeight(conn);
        if (weight) read.LatestWeight = *weight;
        return read;
      },
      // A failed weight read is not kept: the next view tries again.
      [](const Day& read) { return read.LatestWeight.has_value(); });
}

Result<DB::Day> DB::GetDay(const std::string& date, std::int64_t targetKcal, Wait wait) {
  Result<View<Day>> view = DayView(date, wait);
  if (!view) return view.error();
  Day day = (*view)->value;
  day.Summary.TargetKcal = targetKcal;
  return day;
}

}  // namespace tallowen::db
