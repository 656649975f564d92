// Weigh-ins over the API and their hold on the current weight.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "support/api_fixture.h"

namespace tallowen::testing {
namespace {

// The local date `offset` days from today (negative: in the past).
std::string DayFromToday(int offset) {
  const base::Timestamp now = base::Now();
  const auto today =
      std::chrono::floor<std::chrono::days>(now.Time + std::chrono::seconds(now.OffsetSeconds));
  return base::FormatDate(base::Timestamp{today + std::chrono::days(offset), 0});
}

class ApiWeighInsTest : public ApiFixture {
 protected:
  double CurrentWeight() {
    return nlohmann::json::parse(Do("GET", "/api/settings").body)["current_weight_kg"];
  }
  nlohmann::json History() { return nlohmann::json::parse(Do("GET", "/api/weight-history").body); }
};

// Each weigh-in is stored and sets the current weight under one lock, so the
// last one stored is the one the settings hold.
TEST_F(ApiWeighInsTest, ConcurrentWeighInsLeaveTheLatestAsCurrentWeight) {
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = "{\"weight_kg\":" + std::to_string(60 + t * kEach + i) + "}";
        EXPECT_EQ(Do("POST", "/api/weighin", body).status, 201);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const nlohmann::json history = History();
  ASSERT_EQ(history.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(CurrentWeight(), history[0]["weight_kg"].get<double>());
  EXPECT_NE(ConfigFile().find("current_weight_kg = " +
                              std::to_string(history[0]["weight_kg"].get<int>()) + ".0\n"),
            std::string::npos)
      << ConfigFile();
}

// A weigh-in that waits for another program's lock on the diary holds up no
// reader of the settings, and still sets the current weight once stored.
TEST_F(ApiWeighInsTest, WeighInWaitingForTheStoreHoldsUpNoSettingsReader) {
  using namespace std::chrono_literals;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(tmp_.File("tallowen.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto weighIn = std::async(std::launch::async, [this] {
    return Do("POST", "/api/weighin", R"({"weight_kg":71})").status;
  });
  // Long enough for the weigh-in to reach its wait for the lock.
  EXPECT_EQ(weighIn.wait_for(300ms), std::future_status::timeout);
  auto settings =
      std::async(std::launch::async, [this] { return Do("GET", "/api/settings").status; });
  EXPECT_EQ(settings.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(settings.get(), 200);
  EXPECT_EQ(weighIn.get(), 201);
  EXPECT_EQ(CurrentWeight(), 71);
}

TEST_F(ApiWeighInsTest, DeleteRefusesBadAndUnknownIds) {
  ASSERT_EQ(Do("POST", "/api/weighin", R"({"weight_kg":80})").status, 201);
  struct Case {
    const char* id;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"abc", 400, "invalid weigh-in id"},
      {"1.5", 400, "invalid weigh-in id"},
      {"0x1", 400, "invalid weigh-in id"},
      {"+-1", 400, "invalid weigh-in id"},
      {"%201", 400, "invalid weigh-in id"},
      {"99999999999999999999", 400, "invalid weigh-in id"},
      {"2", 404, "weigh-in not found"},
      {"-1", 404, "weigh-in not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    http::Response res = Do("DELETE", std::string("/api/weighin/") + c.id);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, std::string("{\"error\":\"") + c.error + "\"}\n");
  }
  // A page of another site may not delete.
  EXPECT_EQ(DoFrom("http://evil.example", "DELETE", "/api/weighin/1").status, 403);
  EXPECT_EQ(History().size(), 1u);
}

// Removing the latest weigh-in hands the current weight to the one latest
// now; removing any other, or the last one left, leaves weight and file.
TEST_F(ApiWeighInsTest, DeleteMovesTheCurrentWeightOnlyForTheLatest) {
  for (const char* w : {"80", "79", "78"}) {
    ASSERT_EQ(Do("POST", "/api/weighin", std::string(R"({"weight_kg":)") + w + "}").status, 201);
  }
  struct Step {
    const char* id;
    double current;
    bool fileChanges;
  };
  const Step steps[] = {{"+1", 78, false}, {"3", 79, true}, {"2", 79, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    const std::string before = ConfigFile();
    http::Response res = Do("DELETE", std::string("/api/weighin/") + s.id);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"status\":\"deleted\"}\n");
    EXPECT_EQ(CurrentWeight(), s.current);
    EXPECT_EQ(ConfigFile() != before, s.fileChanges);
    EXPECT_NE(ConfigFile().find("current_weight_kg = " + std::to_string(int(s.current)) + ".0\n"),
              std::string::npos);
  }
  EXPECT_TRUE(History().empty());
  EXPECT_EQ(Do("DELETE", "/api/weighin/2").status, 404);
}

// A weigh-in may be filed on any day up to today; the current weight follows
// the latest by date, so an older day stored later does not move it, and a
// refused one changes nothing. Two days ahead stays in the future even if
// the test runs across midnight.
TEST_F(ApiWeighInsTest, AddWithADateFilesItOnThatDay) {
  struct Step {
    const char* name;
    std::string body;
    int status;
    std::string error;  // empty for a stored one
    std::string date;   // the stored date
    double current;
  };
  const Step steps[] = {
      {"ten days ago", R"({"weight_kg":80,"date":")" + DayFromToday(-10) + "\"}", 201, "",
       DayFromToday(-10), 80},
      {"no date is today", R"({"weight_kg":79})", 201, "", DayFromToday(0), 79},
      {"an older day stays behind", R"({"weight_kg":85,"date":")" + DayFromToday(-5) + "\"}",
       201, "", DayFromToday(-5), 79},
      {"null date is today", R"({"weight_kg":78,"date":null})", 201, "", DayFromToday(0), 78},
      {"30 February", R"({"weight_kg":70,"date":"2026-02-30"})", 400, "invalid date", "", 78},
      {"29 February of a common year", R"({"weight_kg":70,"date":"2025-02-29"})", 400,
       "invalid date", "", 78},
      {"one-digit month", R"({"weight_kg":70,"date":"2026-1-05"})", 400, "invalid date", "", 78},
      {"empty date", R"({"weight_kg":70,"date":""})", 400, "invalid date", "", 78},
      {"a number", R"({"weight_kg":70,"date":20260105})", 400, "invalid request body", "", 78},
      {"two days ahead", R"({"weight_kg":70,"date":")" + DayFromToday(2) + "\"}", 400,
       "date is in the future", "", 78},
      {"weight checked first", R"({"weight_kg":0,"date":"x"})", 400, "weight must be positive",
       "", 78},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string before = ConfigFile();
    http::Response res = Do("POST", "/api/weighin", s.body);
    EXPECT_EQ(res.status, s.status) << res.body;
    if (s.error.empty()) {
      EXPECT_EQ(nlohmann::json::parse(res.body)["date"], s.date);
    } else {
      EXPECT_EQ(res.body, "{\"error\":\"" + s.error + "\"}\n");
      EXPECT_EQ(ConfigFile(), before);
    }
    EXPECT_EQ(CurrentWeight(), s.current);
  }
  EXPECT_EQ(History().size(), 4u);
}

// A change of date or weight moves the current weight to whichever weigh-in
// is latest afterwards, by date and then by storing order; the file is
// written only when the weight changes.
TEST_F(ApiWeighInsTest, PatchChangesDateOrWeightAndTheCurrentWeightFollows) {
  for (auto [kg, day] : {std::pair{"80", -10}, {"79", -5}, {"78", -2}}) {
    const std::string body =
        std::string(R"({"weight_kg":)") + kg + R"(,"date":")" + DayFromToday(day) + "\"}";
    ASSERT_EQ(Do("POST", "/api/weighin", body).status, 201);
  }
  struct Step {
    const char* name;
    const char* id;
    std::string body;
    double weight;  // of the weigh-in in the reply
    std::string date;
    double current;
    bool fileChanges;
  };
  const Step steps[] = {
      {"weight of the latest", "3", R"({"weight_kg":77.5})", 77.5, DayFromToday(-2), 77.5, true},
      {"the oldest becomes latest", "1", R"({"date":")" + DayFromToday(-1) + "\"}", 80,
       DayFromToday(-1), 80, true},
      {"and back again", "1", R"({"date":")" + DayFromToday(-20) + "\"}", 80, DayFromToday(-20),
       77.5, true},
      {"weight of an older one", "2", R"({"weight_kg":76})", 76, DayFromToday(-5), 77.5, false},
      {"same day as the latest, stored earlier", "1",
       R"({"date":")" + DayFromToday(-2) + "\"}", 80, DayFromToday(-2), 77.5, false},
      {"both fields, to today", "2", R"({"weight_kg":75,"date":")" + DayFromToday(0) + "\"}", 75,
       DayFromToday(0), 75, true},
      {"null leaves a field", "2", R"({"weight_kg":74,"date":null})", 74, DayFromToday(0), 74,
       true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string before = ConfigFile();
    http::Response res = Do("PATCH", std::string("/api/weighin/") + s.id, s.body);
    ASSERT_EQ(res.status, 200) << res.body;
    const nlohmann::json w = nlohmann::json::parse(res.body);
    EXPECT_EQ(w["id"], std::stoi(s.id));
    EXPECT_EQ(w["weight_kg"], s.weight);
    EXPECT_EQ(w["date"], s.date);
    EXPECT_EQ(CurrentWeight(), s.current);
    EXPECT_EQ(ConfigFile() != before, s.fileChanges) << ConfigFile();
  }
  // History shows the changes in the new order.
  const nlohmann::json history = History();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["id"], 2);
  EXPECT_EQ(history[1]["id"], 3);
  EXPECT_EQ(history[2]["id"], 1);
}

TEST_F(ApiWeighInsTest, PatchRefusesBadChangesAndChangesNothing) {
  ASSERT_EQ(Do("POST", "/api/weighin", R"({"weight_kg":80})").status, 201);
  struct Case {
    const char* name;
    const char* id;
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"empty object", "1", "{}", 400, "nothing to change"},
      {"only nulls", "1", R"({"weight_kg":null,"date":null})", 400, "nothing to change"},
      {"unknown keys only", "1", R"({"kcal":5})", 400, "nothing to change"},
      {"not JSON", "1", "{", 400, "invalid request body"},
      {"weight as text", "1", R"({"weight_kg":"80"})", 400, "invalid request body"},
      {"zero weight", "1", R"({"weight_kg":0})", 400, "weight must be positive"},
      {"negative weight", "1", R"({"weight_kg":-3,"date":"2020-01-01"})", 400,
       "weight must be positive"},
      {"no such date", "1", R"({"date":"2026-04-31"})", 400, "invalid date"},
      {"future date", "1", R"({"date":")" + DayFromToday(2) + "\"}", 400,
       "date is in the future"},
      {"bad id before body", "abc", "{", 400, "invalid weigh-in id"},
      {"fraction id", "1.5", R"({"weight_kg":70})", 400, "invalid weigh-in id"},
      {"unknown id", "2", R"({"weight_kg":70})", 404, "weigh-in not found"},
      {"unknown id, bad body first", "2", R"({"weight_kg":0})", 400, "weight must be positive"},
  };
  const std::string before = ConfigFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res = Do("PATCH", std::string("/api/weighin/") + c.id, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, std::string("{\"error\":\"") + c.error + "\"}\n");
  }
  // A page of another site may not change one.
  EXPECT_EQ(DoFrom("http://evil.example", "PATCH", "/api/weighin/1", R"({"weight_kg":70})").status,
            403);
  const nlohmann::json history = History();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["weight_kg"], 80);
  EXPECT_EQ(history[0]["date"], DayFromToday(0));
  EXPECT_EQ(CurrentWeight(), 80);
  EXPECT_EQ(ConfigFile(), before);
}

}  // namespace
}  // namespace tallowen::testing
