// The trends endpoint through the router: ranges, daily totals, and the
// weight line fitted to the weigh-ins.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "support/api_fixture.h"

namespace tallowen::testing {
namespace {

using nlohmann::json;

std::chrono::sys_days LocalToday() {
  const base::Timestamp now = base::Now();
  return std::chrono::floor<std::chrono::days>(now.Time + std::chrono::seconds(now.OffsetSeconds));
}

// The local date `offset` days from today (negative: in the past).
std::string DayFromToday(int offset) {
  return base::FormatDate(base::Timestamp{LocalToday() + std::chrono::days(offset), 0});
}

class ApiTrendsTest : public ApiFixture {
 protected:
  // The reply for a query, asked again when the date changed meanwhile, so
  // that the test's today is the server's.
  std::pair<http::Response, json> Trends(const std::string& query) {
    for (;;) {
      const std::string before = DayFromToday(0);
      http::Response res = Do("GET", "/api/trends" + query);
      if (DayFromToday(0) != before) continue;
      json body = res.status == 200 ? json::parse(res.body) : json();
      return {std::move(res), std::move(body)};
    }
  }

  void ClearWeighIns() {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(tmp_.File("tallowen.db").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "DELETE FROM weigh_ins", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }

  void SetTargetWeight(double kg) {
    ChangeSettings([&](types::Config& c) { c.TargetWeightKg = kg; });
  }

  // Empties the diary from outside, as another program would.
  void ClearDiary() {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(tmp_.File("tallowen.db").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw,
                           "DELETE FROM entries; DELETE FROM daily_summary; DELETE FROM weigh_ins",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }

  void Eat(int offset, std::int64_t kcal, const char* type = "food") {
    ASSERT_TRUE(store_->AddEntry({0, DayFromToday(offset), "12:00", type, "x", kcal, {}}).ok());
  }

  void Weigh(int offset, double kg) {
    ASSERT_TRUE(store_->AddWeighIn(DayFromToday(offset), kg).ok());
  }

  void SetTargetFrom(const char* from) {
    ChangeSettings([&](types::Config& c) { c.TargetFrom = from; });
  }
};

// A small diary for the expenditure: `logged` days at `net` kcal, the
// last of them yesterday, and flat weigh-ins on `weighIns` days (the last
// yesterday, every other day before it).
struct Diary {
  int logged;
  std::int64_t net;
  int weighIns;
};

TEST_F(ApiTrendsTest, RangeHoldsEveryDayWithStoredTotals) {
  const auto add = [&](int offset, const char* type, std::int64_t kcal) {
    ASSERT_TRUE(store_->AddEntry({0, DayFromToday(offset), "09:00", type, "x", kcal, {}}).ok());
  };
  add(0, "food", 500);
  add(0, "exercise", 200);
  add(-6, "food", 300);
  add(-7, "food", 111);  // the day before the range
  add(1, "food", 222);   // tomorrow
  // A day whose entries were all deleted keeps a zero totals row.
  add(-3, "food", 50);
  Result<std::vector<types::Entry>> gone = store_->GetEntriesByDate(DayFromToday(-3));
  ASSERT_TRUE(gone.ok() && gone->size() == 1);
  ASSERT_TRUE(store_->DeleteEntry((*gone)[0].ID).ok());

  auto [res, body] = Trends("?days=7");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(body["from"], DayFromToday(-6));
  EXPECT_EQ(body["to"], DayFromToday(0));
  ASSERT_EQ(body["days"].size(), 7u);
  for (int i = 0; i < 7; ++i) {
    const json& day = body["days"][i];
    SCOPED_TRACE(day.dump());
    EXPECT_EQ(day["date"], DayFromToday(i - 6));
    const bool last = i == 6, first = i == 0;
    EXPECT_EQ(day["consumed"], last ? 500 : first ? 300 : 0);
    EXPECT_EQ(day["burned"], last ? 200 : 0);
    EXPECT_EQ(day["net"], last ? 300 : first ? 300 : 0);
  }
  EXPECT_EQ(body["weights"], json::array());
  EXPECT_EQ(body["target_kcal"], 2160);
  EXPECT_EQ(body["target_weight_kg"], 70);
  EXPECT_TRUE(body["kg_per_week"].is_null());
  EXPECT_TRUE(body["projected_date"].is_null());

  struct Range {
    const char* query;
    int days;
  };
  for (const Range& r : {Range{"", 90}, Range{"?days=366", 366}, Range{"?days=30", 30},
                         Range{"?days=007", 7}, Range{"?other=1&days=8", 8}}) {
    SCOPED_TRACE(r.query);
    auto [ranged, got] = Trends(r.query);
    ASSERT_EQ(ranged.status, 200);
    EXPECT_EQ(got["from"], DayFromToday(1 - r.days));
    ASSERT_EQ(got["days"].size(), static_cast<std::size_t>(r.days));
    EXPECT_EQ(got["days"][0]["date"], got["from"]);
    EXPECT_EQ(got["days"][r.days - 1]["date"], DayFromToday(0));
  }
}

TEST_F(ApiTrendsTest, InvalidDays) {
  for (const char* query : {"?days=", "?days", "?days=6", "?days=367", "?days=0", "?days=-7",
                            "?days=+7", "?days=%207", "?days=7.0", "?days=1e2", "?days=abc",
                            "?days=99999999999999999999", "?days=%zz", "?days=6&days=30"}) {
    SCOPED_TRACE(query);
    http::Response res = Do("GET", std::string("/api/trends") + query);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"error\":\"invalid days\"}\n");
  }
  EXPECT_EQ(Do("GET", "/api/trends?days=30&days=6").status, 200);  // the first value counts
}

// Weigh-ins as (days from today, kg), in the order they are stored. The
// expected figures are worked out by hand for each line.
TEST_F(ApiTrendsTest, WeightLineAndProjection) {
  struct WeighIn {
    int offset;
    double kg;
  };
  struct Case {
    const char* name;
    int days;
    double targetKg;
    std::vector<WeighIn> weighIns;
    std::vector<std::pair<int, double>> weights;  // the expected points
    std::optional<double> kgPerWeek;
    std::optional<int> projected;  // days from today
  };
  const Case cases[] = {
      {"none", 30, 70, {}, {}, std::nullopt, std::nullopt},
      {"one", 30, 70, {{-3, 80}}, {{-3, 80}}, std::nullopt, std::nullopt},
      // -1/7 kg a day; the line is at 78 today, 8 kg above the target.
      {"falling", 30, 70, {{-14, 80}, {-7, 79}, {0, 78}}, {{-14, 80}, {-7, 79}, {0, 78}}, -1, 56},
      {"rising to a higher target", 30, 90, {{-14, 80}, {0, 82}}, {{-14, 80}, {0, 82}}, 1, 56},
      {"rising away from the target", 30, 70, {{-14, 80}, {0, 82}}, {{-14, 80}, {0, 82}}, 1,
       std::nullopt},
      {"falling already below the target", 30, 70, {{-7, 69}, {0, 68}}, {{-7, 69}, {0, 68}}, -1,
       std::nullopt},
      {"flat", 30, 70, {{-14, 70.1}, {-7, 70.1}, {0, 70.1}},
       {{-14, 70.1}, {-7, 70.1}, {0, 70.1}}, 0, std::nullopt},
      // 0.01 kg in two weeks: 9.99 kg to go would take about 38 years.
      {"slower than five years", 30, 70, {{-14, 80}, {0, 79.99}}, {{-14, 80}, {0, 79.99}},
       -0.005, std::nullopt},
      // Mean day -3, sxx 20, sxy -5: -0.25 kg a day; 79 today, 9 kg to go.
      {"scattered", 30, 70, {{-6, 80}, {-4, 81}, {-2, 79}, {0, 79}},
       {{-6, 80}, {-4, 81}, {-2, 79}, {0, 79}}, -1.75, 36},
      // The day's last weigh-in counts; one before the range does not.
      {"latest of a day", 7, 70, {{-10, 95}, {-7, 80}, {0, 70}, {0, 79}}, {{0, 79}},
       std::nullopt, std::nullopt},
      {"latest of each day", 30, 70, {{-7, 60}, {-7, 80}, {0, 70}, {0, 79}}, {{-7, 80}, {0, 79}},
       -1, 63},
      // 0.5 kg a day toward a target 0.25 kg away: half a day, rounded to one.
      {"reached within a day", 30, 78.75, {{-2, 80}, {0, 79}}, {{-2, 80}, {0, 79}}, -3.5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearWeighIns();
    SetTargetWeight(c.targetKg);
    for (const WeighIn& w : c.weighIns) {
      ASSERT_TRUE(store_->AddWeighIn(DayFromToday(w.offset), w.kg).ok());
    }
    auto [res, body] = Trends("?days=" + std::to_string(c.days));
    ASSERT_EQ(res.status, 200) << res.body;
    json weights = json::array();
    for (const auto& [offset, kg] : c.weights) {
      weights.push_back({{"date", DayFromToday(offset)}, {"weight_kg", kg}});
    }
    json got = body["weights"];
    for (json& point : got) point.erase("trend_kg");
    EXPECT_EQ(got, weights);
    EXPECT_EQ(body["target_weight_kg"], c.targetKg);
    if (c.kgPerWeek) {
      ASSERT_TRUE(body["kg_per_week"].is_number()) << body["kg_per_week"];
      EXPECT_NEAR(body["kg_per_week"].get<double>(), *c.kgPerWeek, 1e-9);
      // A flat line reads exactly zero, not a rounding residue.
      if (*c.kgPerWeek == 0) {
        EXPECT_NE(res.body.find(R"("kg_per_week":0,)"), std::string::npos) << res.body;
      }
    } else {
      EXPECT_TRUE(body["kg_per_week"].is_null()) << body["kg_per_week"];
    }
    EXPECT_EQ(body["projected_date"], c.projected ? json(DayFromToday(*c.projected)) : json());
  }
}

// The trend over gaps of 1, 3 and 10 days, worked by hand:
// 80; 80 + 0.1 (81 - 80) = 80.1; 80.1 + 0.271 (79 - 80.1) = 79.8019;
// 79.8019 + (1 - 0.9^10) (75 - 79.8019) = 76.6743.
TEST_F(ApiTrendsTest, TrendOverGaps) {
  Weigh(-14, 80);
  Weigh(-13, 90);  // the day's later weigh-in counts
  Weigh(-13, 81);
  Weigh(-13, 70);  // stored last, but stamped earlier than the others
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(tmp_.File("tallowen.db").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw,
                           "UPDATE weigh_ins SET created_at = '2000-01-01 00:00:00' "
                           "WHERE weight_kg = 70",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  Weigh(-10, 79);
  Weigh(0, 75);
  auto [res, body] = Trends("?days=30");
  ASSERT_EQ(res.status, 200) << res.body;
  const json want = json::array({
      {{"date", DayFromToday(-14)}, {"weight_kg", 80}, {"trend_kg", 80}},
      {{"date", DayFromToday(-13)}, {"weight_kg", 81}, {"trend_kg", 80.1}},
      {{"date", DayFromToday(-10)}, {"weight_kg", 79}, {"trend_kg", 79.8}},
      {{"date", DayFromToday(0)}, {"weight_kg", 75}, {"trend_kg", 76.67}},
  });
  EXPECT_EQ(body["weights"], want);

  // The trend runs from the first weigh-in ever, not from the range's first.
  auto [shortRes, shortBody] = Trends("?days=7");
  ASSERT_EQ(shortRes.status, 200);
  EXPECT_EQ(shortBody["weights"], json::array({want[3]}));
}

// The least-squares slope of y over x, computed here apart from the server.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) mx += x[i] / x.size(), my += y[i] / y.size();
  double sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
  }
  return sxy / sxx;
}

TEST_F(ApiTrendsTest, Expenditure) {
  struct Weight {
    int offset;
    double kg;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::int64_t>> food;  // (days from today, kcal)
    std::vector<std::pair<int, std::int64_t>> exercise;
    std::vector<Weight> weights;
    json want;  // measured_kcal, kcal, logged_days, weigh_ins, confidence
  };
  const auto days = [](int from, int to, std::int64_t kcal) {
    std::vector<std::pair<int, std::int64_t>> out;
    for (int d = from; d <= to; ++d) out.push_back({d, kcal});
    return out;
  };
  const auto flat = [](int from, int to, int step, double kg) {
    std::vector<Weight> out;
    for (int d = from; d <= to; d += step) out.push_back({d, kg});
    return out;
  };
  const auto concat = [](auto a, const auto& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A trend that falls exactly 0.1 kg a day: 90 at day -40, then each weight
  // 0.9 kg below where the trend is to be that day.
  std::vector<Weight> falling;
  for (int d = -40; d <= -1; ++d) {
    const double trend = 90 - 0.1 * (d + 40);
    falling.push_back({d, d == -40 ? 90 : trend - 0.9});
  }

  const Case cases[] = {
      // 20 days at 2500 and one at 2900 - 400: mean net 2500. Today and the
      // 29th day back are outside the window.
      {"steady weight",
       concat(concat(days(-21, -2, 2500), days(-1, -1, 2900)), days(0, 0, 9000)),
       {{-1, 400}},
       concat(flat(-29, -29, 1, 80), flat(-15, -1, 2, 80)),
       {{"measured_kcal", 2500}, {"kcal", 2500}, {"logged_days", 21}, {"weigh_ins", 8},
        {"confidence", "high"}}},
      {"falling 0.1 kg a day", days(-28, -1, 1800), {}, falling,
       {{"measured_kcal", 2570}, {"kcal", 2570}, {"logged_days", 28}, {"weigh_ins", 28},
        {"confidence", "high"}}},
      {"six logged days", days(-6, -1, 2000), {}, flat(-8, -1, 1, 80),
       {{"measured_kcal", nullptr}, {"kcal", 2710}, {"logged_days", 6}, {"weigh_ins", 8},
        {"confidence", "none"}}},
      // A day with only exercise is not logged.
      {"exercise is not a logged day", days(-6, -1, 2000), {{-7, 300}}, flat(-8, -1, 1, 80),
       {{"measured_kcal", nullptr}, {"kcal", 2710}, {"logged_days", 6}, {"weigh_ins", 8},
        {"confidence", "none"}}},
      {"one weigh-in date", days(-21, -1, 2000), {}, {{-3, 80}, {-3, 79}, {0, 78}},
       {{"measured_kcal", nullptr}, {"kcal", 2710}, {"logged_days", 21}, {"weigh_ins", 1},
        {"confidence", "none"}}},
      // w = 14/21 * 4/8 = 1/3: round(2000/3 + 2 * 2710/3) = round(2473.33).
      {"blend at 14 days and 4 weigh-ins", days(-14, -1, 2000), {}, flat(-7, -1, 2, 80),
       {{"measured_kcal", 2000}, {"kcal", 2473}, {"logged_days", 14}, {"weigh_ins", 4},
        {"confidence", "low"}}},
      // w = 1 * 4/8: round(1000 + 1355).
      {"blend at 21 days and 4 weigh-ins", days(-21, -1, 2000), {}, flat(-7, -1, 2, 80),
       {{"measured_kcal", 2000}, {"kcal", 2355}, {"logged_days", 21}, {"weigh_ins", 4},
        {"confidence", "medium"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearDiary();
    for (const auto& [offset, kcal] : c.food) Eat(offset, kcal);
    for (const auto& [offset, kcal] : c.exercise) Eat(offset, kcal, "exercise");
    for (const Weight& w : c.weights) Weigh(w.offset, w.kg);
    auto [res, body] = Trends("?days=7");
    ASSERT_EQ(res.status, 200) << res.body;
    json want = c.want;
    want["profile_kcal"] = 2710;
    EXPECT_EQ(body["expenditure"], want);
  }

  // Scattered weights over gaps of one to four days, against a trend and a
  // least-squares line worked out here.
  ClearDiary();
  const std::vector<Weight> scattered = {{-35, 84.2}, {-27, 83.1}, {-26, 84.0}, {-22, 82.7},
                                         {-18, 83.4}, {-17, 82.2}, {-13, 82.9}, {-9, 81.6},
                                         {-8, 82.4}, {-4, 81.1},  {-2, 81.9}};
  for (const Weight& w : scattered) Weigh(w.offset, w.kg);
  std::int64_t sum = 0;
  for (int d = -24; d <= -1; ++d) {
    Eat(d, 1900 + 37 * (d % 5));
    sum += 1900 + 37 * (d % 5);
  }
  std::vector<double> x, y;
  double trend = 0;
  for (std::size_t i = 0; i < scattered.size(); ++i) {
    trend = i == 0 ? scattered[0].kg
                   : trend + (1 - std::pow(0.9, scattered[i].offset - scattered[i - 1].offset)) *
                                 (scattered[i].kg - trend);
    if (scattered[i].offset >= -28) {
      x.push_back(scattered[i].offset);
      y.push_back(trend);
    }
  }
  const double measured = static_cast<double>(sum) / 24 - 7700 * Slope(x, y);
  auto [res, body] = Trends("?days=7");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(body["expenditure"]["measured_kcal"], std::llround(measured)) << measured;
  EXPECT_EQ(body["expenditure"]["weigh_ins"], 10);
  EXPECT_EQ(body["expenditure"]["confidence"], "high");
}

// The daily target of the day views and the trends: the profile's unless
// target_from is "measured" and the measure is of medium or high
// confidence; then the expenditure less the planned 550 kcal, floored at
// 1200.
TEST_F(ApiTrendsTest, TargetFromMeasure) {
  struct Case {
    const char* name;
    const char* from;
    Diary diary;
    std::int64_t target, deficit;
    std::optional<bool> measured;  // target_measured of the day view
  };
  const Case cases[] = {
      {"profile, high confidence", "profile", {21, 2000, 8}, 2160, 550, std::nullopt},
      {"measured, no confidence", "measured", {6, 2000, 8}, 2160, 550, false},
      {"measured, low confidence", "measured", {14, 2000, 4}, 2160, 550, false},
      {"measured, medium confidence", "measured", {21, 2000, 4}, 2355 - 550, 550, true},
      {"measured, high confidence", "measured", {21, 2000, 8}, 2000 - 550, 550, true},
      {"measured, floored", "measured", {21, 1500, 8}, 1200, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearDiary();
    SetTargetFrom(c.from);
    for (int d = 1; d <= c.diary.logged; ++d) Eat(-d, c.diary.net);
    for (int i = 0; i < c.diary.weighIns; ++i) Weigh(-1 - 2 * i, 80);
    for (const std::string& path : {std::string("/api/today"), "/api/day/" + DayFromToday(-3)}) {
      SCOPED_TRACE(path);
      http::Response res = Do("GET", path);
      ASSERT_EQ(res.status, 200) << res.body;
      const json day = json::parse(res.body);
      EXPECT_EQ(day["target_kcal"], c.target);
      EXPECT_EQ(day["summary"]["target_kcal"], c.target);
      EXPECT_EQ(day["deficit"], c.deficit);
      EXPECT_EQ(day["config"]["target_from"], c.from);
      EXPECT_EQ(day.contains("target_measured"), c.measured.has_value());
      if (c.measured) {
        EXPECT_EQ(day["target_measured"], *c.measured);
      }
    }
    auto [res, body] = Trends("?days=7");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(body["target_kcal"], c.target);
  }

  // The kept day view follows a new entry: one more day at 2220 moves the
  // mean of 21 days at 2000 to 2010.
  ClearDiary();
  SetTargetFrom("measured");
  for (int d = 1; d <= 21; ++d) Eat(-d, 2000);
  for (int i = 0; i < 8; ++i) Weigh(-1 - 2 * i, 80);
  EXPECT_EQ(json::parse(Do("GET", "/api/today").body)["target_kcal"], 1450);
  Eat(-22, 2220);
  EXPECT_EQ(json::parse(Do("GET", "/api/today").body)["target_kcal"], 1460);
}

}  // namespace
}  // namespace tallowen::testing
