// Weigh-ins over the API and their hold on the current weight.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_fixture.h"

namespace tallowen::testing {
namespace {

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

}  // namespace
}  // namespace tallowen::testing
