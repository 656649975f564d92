#include <chrono>
#include <optional>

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
  // One record of the settings serves the whole reply, so that its target,
  // deficit, fallback weight and config always belong together.
  const std::shared_ptr<const types::Config> settings = cfg.Snapshot();
  // The measured target is read only for the settings that ask for it: the
  // profile's costs no read.
  std::optional<calc::Expenditure> measured;
  if (settings->TargetFrom == types::kTargetFromMeasured) {
    const base::Timestamp now = base::Now();
    const std::int64_t today =
        std::chrono::floor<std::chrono::days>(now.Time + std::chrono::seconds(now.OffsetSeconds))
            .time_since_epoch()
            .count();
    Result<Measure> m = measure(*settings, today, wait);
    if (!m) {
      writeReadError(res, m.error());
      return;
    }
    measured = m->Expenditure;
  }
  const calc::Budget budget = calc::BudgetOf(*settings, measured ? &*measured : nullptr);

  Result<db::DB::View<db::DB::Day>> stored = db.DayView(date, wait);
  if (!stored) {
    writeReadError(res, stored.error());
    return;
  }
  // Besides the view, the reply is made of the settings record and the
  // budget alone: the same three give the same bytes.
  db::ReplyTag tag{settings,
                   {budget.TargetKcal, budget.Deficit, measured ? 1 : 0, budget.Measured ? 1 : 0}};
  if (writeKept(res, **stored, tag)) return;

  types::TodayResponse day;
  day.Config = *settings;
  day.TargetKcal = budget.TargetKcal;
  if (measured) day.TargetMeasured = budget.Measured;
  const db::DB::Day& view = (*stored)->value;
  // A failed weight read counts as an empty log: the settings' weight
  // stands in.
  const double latest = view.LatestWeight.value_or(0);
  day.Weight = latest != 0 ? latest : day.Config.CurrentWeightKg;

  day.Date = date;
  day.Entries = view.Entries;
  day.Summary = view.Summary;
  day.Summary.TargetKcal = day.TargetKcal;
  if (day.Summary.Nutrients.ProteinG) day.Summary.ProteinTargetG = calc::ProteinTargetG(day.Config);
  day.Deficit = budget.Deficit;
  writeKeeping(res, **stored, std::move(tag), day);
}

void Handler::handleHistory(const http::Request& req, http::Response& res) {
  constexpr int kHistoryDays = 30;
  Result<db::DB::View<std::vector<types::DailySummary>>> history =
      db.HistoryView(kHistoryDays, readWait(req));
  if (!history) {
    writeReadError(res, history.error());
    return;
  }
  // The reply is made of the view alone.
  if (writeKept(res, **history, db::ReplyTag{})) return;
  writeKeeping(res, **history, db::ReplyTag{}, (*history)->value);
}

}  // namespace tallowen::api
