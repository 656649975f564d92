#include "api/entry_fields.h"
#include "api/handlers.h"
#include "api/reply.h"
#include "base/clock.h"
#include "calc/calc.h"

namespace tallowen::api {

void Handler::handleGetToday(const http::Request& req, http::Response& res) {
  handleGetDayData(res, base::FormatDate(base::Now()), readWait(req));
}

void Handler::handleGetDay(const http::Request& req, http::Response& res) {
  const std::string date = req.PathValue("date");
  if (date.empty()) {
    writeError(res, 400, "date is required");
    return;
  }
  if (!isCalendarDate(date)) {
    writeError(res, 400, "invalid date");
    return;
  }
  handleGetDayData(res, date, readWait(req));
}

void Handler::handleGetDayData(http::Response& res, const std::string& date,
                               db::DB::Wait wait) {
  // One copy of the settings serves the whole reply, so that its target,
  // deficit, fallback weight and config always belong together.
  types::TodayResponse day;
  day.Config = settingsCopy();
  day.TargetKcal = calc::DailyTarget(day.Config);

  Result<db::DB::Day> stored = db.GetDay(date, day.TargetKcal, wait);
  if (!stored) {
    writeReadError(res, stored.error());
    return;
  }

  // A failed weight read counts as an empty log: the settings' weight
  // stands in.
  const double latest = stored->LatestWeight.value_or(0);
  day.Weight = latest != 0 ? latest : day.Config.CurrentWeightKg;

  day.Date = date;
  day.Entries = std::move(stored->Entries);
  day.Summary = std::move(stored->Summary);
  if (day.Summary.Nutrients.ProteinG) day.Summary.ProteinTargetG = calc::ProteinTargetG(day.Config);
  day.Deficit = calc::Deficit(day.Config);
  writeJSON(res, 200, day);
}

void Handler::handleHistory(const http::Request& req, http::Response& res) {
  constexpr int kHistoryDays = 30;
  Result<std::vector<types::DailySummary>> history = db.GetHistory(kHistoryDays, readWait(req));
  if (!history) {
    writeReadError(res, history.error());
    return;
  }
  writeJSON(res, 200, *history);
}

}  // namespace tallowen::api
