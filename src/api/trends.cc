#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/params.h"
#include "api/reply.h"
#include "base/clock.h"
#include "calc/calc.h"

namespace tallowen::api {
namespace {

using Day = std::chrono::sys_days;

constexpr std::int64_t kDefaultDays = 90;
constexpr std::int64_t kMinDays = 7;
constexpr std::int64_t kMaxDays = 366;
constexpr int kProjectionYears = 5;

std::string formatDate(Day d) { return base::FormatDate(base::Timestamp{d, 0}); }

// The date five years on; 29 February falls back to the 28th.
Day yearsLater(Day d, int years) {
  std::chrono::year_month_day ymd = std::chrono::year_month_day(d) + std::chrono::years(years);
  if (!ymd.ok()) ymd = ymd.year() / ymd.month() / std::chrono::last;
  return Day(ymd);
}

// A whole number of days in range: ASCII digits only, no sign or blank.
bool parseDays(const std::string& text, std::int64_t* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && text[0] != '-' && ec == std::errc() && ptr == end &&
         *out >= kMinDays && *out <= kMaxDays;
}

struct Point {
  double day;  // days since the first date of the range
  double weightKg;
};

struct WeightFit {
  std::optional<double> KgPerWeek;
  std::optional<double> ProjectedDay;  // on the same day scale as the points
};

// The least-squares line through the points, and where it reaches the target
// weight when that lies from `today` to `lastDay`. Deviations are taken from
// the first weight rather than the mean, which gives the same slope but an
// exact zero for a flat series.
WeightFit fitWeights(const std::vector<Point>& points, double targetKg, double today,
                     double lastDay) {
  WeightFit fit;
  if (points.size() < 2) return fit;
  const double n = static_cast<double>(points.size());
  const double base = points.front().weightKg;
  double sumDay = 0, sumRise = 0;
  for (const Point& p : points) {
    sumDay += p.day;
    sumRise += p.weightKg - base;
  }
  const double meanDay = sumDay / n;
  double sxx = 0, sxy = 0;
  for (const Point& p : points) {
    sxx += (p.day - meanDay) * (p.day - meanDay);
    sxy += (p.day - meanDay) * (p.weightKg - base);
  }
  const double slope = sxy / sxx;  // sxx > 0: the points have distinct days
  fit.KgPerWeek = slope * 7;
  if (slope == 0 || !std::isfinite(slope)) return fit;
  const double meanWeight = base + sumRise / n;
  const double reaches = meanDay + (targetKg - meanWeight) / slope;
  // Reaching it before today means the line runs away from the target.
  if (reaches >= today && reaches <= lastDay) fit.ProjectedDay = reaches;
  return fit;
}

void writeDays(json::Writer& w, Day from, std::int64_t count,
               const std::vector<types::DailySummary>& stored) {
  w.BeginArray();
  auto row = stored.begin();
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string date = formatDate(from + std::chrono::days(i));
    // Rows come sorted by date text; one not in YYYY-MM-DD form is passed by.
    while (row != stored.end() && row->Date < date) ++row;
    const bool has = row != stored.end() && row->Date == date;
    w.BeginObject();
    w.Key("date");
    w.String(date);
    w.Key("consumed");
    w.Int(has ? row->TotalConsumed : 0);
    w.Key("burned");
    w.Int(has ? row->TotalBurned : 0);
    w.Key("net");
    w.Int(has ? row->NetKcal : 0);
    w.EndObject();
  }
  w.EndArray();
}

// The expenditure's window: the 28 days that end the day before today.
constexpr std::int64_t kExpenditureDays = 28;

// How far before the earliest trend asked for the weigh-ins are read. A
// weigh-in's share of the trend shrinks by 0.9 a day, whatever the gaps
// between the weigh-ins, so one 400 days back holds under 0.9^400 (5e-19)
// of it: the trend from there is the trend from the first weigh-in ever to
// the last bit a double holds, and a day view reads a bounded log however
// old the diary is.
constexpr std::int64_t kTrendMemoryDays = 400;

std::int64_t dayNumber(Day d) { return d.time_since_epoch().count(); }

std::string formatDay(std::int64_t day) { return formatDate(Day(std::chrono::days(day))); }

// Writes the weights from `from` to `to` with their trend, rounded to 0.01
// kg, and returns them as points for the fit.
std::vector<Point> writeWeights(json::Writer& w, Day from, Day to,
                                const std::vector<types::DayWeight>& stored,
                                const std::vector<double>& trend) {
  std::vector<Point> points;
  w.BeginArray();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const types::DayWeight& weighIn = stored[i];
    if (weighIn.Day < dayNumber(from) || weighIn.Day > dayNumber(to)) continue;
    points.push_back({static_cast<double>(weighIn.Day - dayNumber(from)), weighIn.WeightKg});
    w.BeginObject();
    w.Key("date");
    w.String(formatDay(weighIn.Day));
    w.Key("weight_kg");
    w.Double(weighIn.WeightKg);
    w.Key("trend_kg");
    w.Double(std::round(trend[i] * 100) / 100);
    w.EndObject();
  }
  w.EndArray();
  return points;
}

void writeExpenditure(json::Writer& w, const calc::Expenditure& e) {
  w.BeginObject();
  w.Key("kcal");
  w.Int(e.Kcal);
  w.Key("measured_kcal");
  if (e.MeasuredKcal) {
    w.Int(*e.MeasuredKcal);
  } else {
    w.Null();
  }
  w.Key("profile_kcal");
  w.Int(e.ProfileKcal);
  w.Key("logged_days");
  w.Int(e.LoggedDays);
  w.Key("weigh_ins");
  w.Int(e.WeighIns);
  w.Key("confidence");
  w.String(calc::ConfidenceName(e.Confidence));
  w.EndObject();
}

}  // namespace

// The log runs to today and its weigh-ins from far enough back for the
// longest range, so that trends and day views share one kept read and the
// trend reaches today's weigh-in; the measure leaves today out.
Result<Handler::Measure> Handler::measure(const types::Config& settings, std::int64_t today,
                                          db::DB::Wait wait) {
  const std::int64_t first = today - kExpenditureDays;
  const std::int64_t weighedFrom = today - kMaxDays - kTrendMemoryDays;
  Result<std::shared_ptr<const db::DB::EnergyLog>> log =
      db.GetEnergyLog(formatDay(first), formatDay(today), formatDay(weighedFrom), wait);
  if (!log) return log.error();
  Measure m;
  m.Log = std::move(*log);
  m.Trend = calc::TrendWeights(m.Log->WeighIns);
  m.Expenditure =
      calc::MeasureExpenditure(settings, m.Log->LoggedDays, m.Log->WeighIns, m.Trend, first,
                               today - 1);
  return m;
}

void Handler::handleTrends(const http::Request& req, http::Response& res) {
  std::int64_t days = kDefaultDays;
  if (std::optional<std::string> text = queryParam(req, "days");
      text && !parseDays(*text, &days)) {
    writeError(res, 400, "invalid days");
    return;
  }
  const base::Timestamp now = base::Now();
  const Day to =
      std::chrono::floor<std::chrono::days>(now.Time + std::chrono::seconds(now.OffsetSeconds));
  const Day from = to - std::chrono::days(days - 1);
  const types::Config cfg = settingsCopy();

  Result<db::DB::Range> range = db.GetRange(formatDate(from), formatDate(to), readWait(req));
  if (!range) {
    writeReadError(res, range.error());
    return;
  }
  Result<Measure> measured = measure(cfg, dayNumber(to), readWait(req));
  if (!measured) {
    writeReadError(res, measured.error());
    return;
  }

  json::Writer w;
  w.BeginObject();
  w.Key("from");
  w.String(formatDate(from));
  w.Key("to");
  w.String(formatDate(to));
  w.Key("days");
  writeDays(w, from, days, range->Summaries);
  w.Key("weights");
  const std::vector<Point> points =
      writeWeights(w, from, to, measured->Log->WeighIns, measured->Trend);
  w.Key("target_kcal");
  w.Int(calc::BudgetOf(cfg, &measured->Expenditure).TargetKcal);
  w.Key("target_weight_kg");
  w.Double(cfg.TargetWeightKg);

  const double lastDay = static_cast<double>((yearsLater(to, kProjectionYears) - from).count());
  const WeightFit fit =
      fitWeights(points, cfg.TargetWeightKg, static_cast<double>(days - 1), lastDay);
  w.Key("kg_per_week");
  if (fit.KgPerWeek) {
    w.Double(*fit.KgPerWeek);
  } else {
    w.Null();
  }
  w.Key("projected_date");
  if (fit.ProjectedDay) {
    // The nearest whole day: the line's crossing is a fraction of a day.
    w.String(formatDate(from + std::chrono::days(std::llround(*fit.ProjectedDay))));
  } else {
    w.Null();
  }
  w.Key("expenditure");
  writeExpenditure(w, measured->Expenditure);
  w.EndObject();
  writeEncoded(res, 200, std::move(w).Finish());
}

}  // namespace tallowen::api
