// Weigh-ins over the API and their hold on the current weight.
#include <gtest/gtest.h>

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

// While another change holds the settings, a weigh-in waits before it is
// stored, not between storing and setting the current weight.
TEST_F(ApiWeighInsTest, WeighInIsStoredUnderTheSettingsLock) {
  std::promise<void> entered, release;
  std::thread holder([&] {
    static_cast<void>(settings_.Update([&](types::Config&) -> Result<bool> {
      entered.set_value();
      release.get_future().wait();
      return false;
    }));
  });
  entered.get_future().wait();
  std::thread weighIn(
      [this] { EXPECT_EQ(Do("POST", "/api/weighin", R"({"weight_kg":71})").status, 201); });
  // Long enough for an unguarded store call to land.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until && store_->GetWeightHistory()->empty()) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(store_->GetWeightHistory()->empty());
  release.set_value();
  holder.join();
  weighIn.join();
  EXPECT_EQ(History().size(), 1u);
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
