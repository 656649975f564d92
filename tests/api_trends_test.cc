// The trends endpoint through the router: ranges, daily totals, and the
// weight line fitted to the weigh-ins.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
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
    EXPECT_EQ(body["weights"], weights);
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

}  // namespace
}  // namespace tallowen::testing
