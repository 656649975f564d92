#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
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

// A calendar date in exactly the form YYYY-MM-DD, or none.
std::optional<Day> parseDate(const std::string& text) {
  if (text.size() != 10) return std::nullopt;
  Result<base::Timestamp> t = base::ParseDBTime(text);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::days>(t->Time);
}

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

// Writes the weights of the dates in YYYY-MM-DD form and returns them as
// points for the fit.
std::vector<Point> writeWeights(json::Writer& w, Day from,
                                const std::vector<types::WeighIn>& stored) {
  std::vector<Point> points;
  w.BeginArray();
  for (const types::WeighIn& weighIn : stored) {
    const std::optional<Day> day = parseDate(weighIn.Date);
    if (!day) continue;
    points.push_back({static_cast<double>((*day - from).count()), weighIn.WeightKg});
    w.BeginObject();
    w.Key("date");
    w.String(weighIn.Date);
    w.Key("weight_kg");
    w.Double(weighIn.WeightKg);
    w.EndObject();
  }
  w.EndArray();
  return points;
}

}  // namespace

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

  json::Writer w;
  w.BeginObject();
  w.Key("from");
  w.String(formatDate(from));
  w.Key("to");
  w.String(formatDate(to));
  w.Key("days");
  writeDays(w, from, days, range->Summaries);
  w.Key("weights");
  const std::vector<Point> points = writeWeights(w, from, range->WeighIns);
  w.Key("target_kcal");
  w.Int(calc::DailyTarget(cfg));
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
  w.EndObject();
  writeEncoded(res, 200, std::move(w).Finish());
}

}  // namespace tallowen::api
