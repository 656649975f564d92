// Settings, day view, history and weigh-in endpoints, through the router.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/os.h"
#include "support/api_fixture.h"

namespace tallowen::testing {
namespace {

const char kDefaultsJSON[] =
    R"({"current_weight_kg":80,"target_weight_kg":70,"height_cm":175,"age":30,)"
    R"("sex":"male","activity_level":"moderate","weekly_loss_kg":0.5,)"
    R"("listen_addr":":8080","has_api_key":false,"protein_g_per_kg":1.6,"target_from":"profile"})";

std::string Today() { return base::FormatDate(base::Now()); }

class ApiViewsTest : public ApiFixture {};

TEST_F(ApiViewsTest, SettingsReadAndUpdate) {
  http::Response res = Do("GET", "/api/settings");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, std::string(kDefaultsJSON) + "\n");
  EXPECT_EQ(ConfigFile(), "");  // reading never writes the file

  // {} changes nothing and still writes the whole file.
  res = Do("POST", "/api/settings", "{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, std::string(kDefaultsJSON) + "\n");
  EXPECT_EQ(ConfigFile(), config::Format(config::DefaultConfig()));

  // Null leaves a field; listen_addr and has_api_key are not settable; the
  // key is never echoed, only has_api_key follows it.
  res = Do("POST", "/api/settings",
           R"({"sex":"female","current_weight_kg":null,"AGE":41,"listen_addr":"x:1",)"
           R"("has_api_key":true,"anthropic_api_key":"sk-ant-secret-123"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(R"("age":41,"sex":"female")"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("current_weight_kg":80,)"), std::string::npos);
  EXPECT_NE(res.body.find(R"("listen_addr":":8080","has_api_key":true,)"), std::string::npos);
  EXPECT_EQ(res.body.find("sk-ant-secret-123"), std::string::npos);
  EXPECT_NE(ConfigFile().find("anthropic_api_key = \"sk-ant-secret-123\"\n"),
            std::string::npos);
  for (const char* path : {"/api/settings", "/api/today"}) {
    res = Do("GET", path);
    EXPECT_EQ(res.body.find("sk-ant-secret-123"), std::string::npos) << path;
    EXPECT_NE(res.body.find(R"("has_api_key":true,)"), std::string::npos) << path;
  }

  res = Do("POST", "/api/settings", R"({"anthropic_api_key":""})");
  EXPECT_NE(res.body.find(R"("has_api_key":false,)"), std::string::npos);
}

// target_from takes exactly its two texts; it is the last key of the reply
// and of the file.
TEST_F(ApiViewsTest, SettingsTargetFrom) {
  http::Response res = Do("POST", "/api/settings", R"({"target_from":"measured"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(R"("has_api_key":false,"protein_g_per_kg":1.6,"target_from":"measured"})"), std::string::npos)
      << res.body;
  const std::string file = ConfigFile();
  EXPECT_NE(file.find("listen_addr = \":8080\"\nprotein_g_per_kg = 1.6\ntarget_from = \"measured\"\n"), std::string::npos)
      << file;
  EXPECT_TRUE(file.ends_with("\ntarget_from = \"measured\"\n")) << file;

  for (const char* body : {R"({"target_from":"Measured","age":50})", R"({"target_from":""})",
                           R"({"target_from":"profile "})"}) {
    SCOPED_TRACE(body);
    res = Do("POST", "/api/settings", body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"error\":\"target_from must be \\\"profile\\\" or \\\"measured\\\"\"}\n");
  }
  EXPECT_EQ(Do("POST", "/api/settings", R"({"target_from":5})").status, 400);
  EXPECT_EQ(ConfigFile(), file);

  res = Do("POST", "/api/settings", R"({"target_from":null,"age":41})");
  EXPECT_NE(res.body.find(R"("target_from":"measured"})"), std::string::npos) << res.body;
  res = Do("POST", "/api/settings", R"({"target_from":"profile"})");
  EXPECT_NE(res.body.find(R"("target_from":"profile"})"), std::string::npos) << res.body;
}

TEST_F(ApiViewsTest, SettingsBadBodiesChangeNothing) {
  const char* bodies[] = {
      "",
      "not json",
      R"({"sex":"female","height_cm":180.5})",
      R"({"sex":"female","age":"30"})",
      R"({"sex":"female","age":1e2})",
      R"({"sex":"female","age":99999999999999999999})",
      R"({"sex":5})",
      R"([1,2])",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    http::Response res = Do("POST", "/api/settings", body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"error\":\"invalid request body\"}\n");
  }
  EXPECT_EQ(Do("GET", "/api/settings").body, std::string(kDefaultsJSON) + "\n");
  EXPECT_EQ(ConfigFile(), "");
}

// A key goes out as a header value: any byte outside 0x21-0x7E is refused
// before anything changes.
TEST_F(ApiViewsTest, SettingsRefuseAKeyThatCannotBeSent) {
  ASSERT_EQ(Do("POST", "/api/settings", R"({"anthropic_api_key":"!sk-ant~","age":41})").status,
            200);
  const std::string file = ConfigFile();
  const std::string settings = Do("GET", "/api/settings").body;
  const char* keys[] = {
      R"(sk-abc\r\nX-Injected: yes)", R"(sk-abc\nX-Injected: yes)", "sk abc", R"(sk\tabc)",
      R"(sk\u0000)", R"(sk\u007f)", "cl\u00e9", "\u00a0sk",
  };
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    http::Response res =
        Do("POST", "/api/settings", std::string(R"({"age":50,"anthropic_api_key":")") + key + "\"}");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"error\":\"invalid API key\"}\n");
  }
  EXPECT_EQ(ConfigFile(), file);
  EXPECT_EQ(Do("GET", "/api/settings").body, settings);
}

TEST_F(ApiViewsTest, SettingsSaveFailureKeepsRunningValues) {
  // A folder where the file should be makes every save fail, even as root.
  ASSERT_TRUE(base::MakeDirs(tmp_.File("config.toml")).ok());
  http::Response res = Do("POST", "/api/settings", R"({"age":50})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body.rfind("{\"error\":\"failed to save config: ", 0), 0u) << res.body;
  EXPECT_NE(Do("GET", "/api/settings").body.find(R"("age":50)"), std::string::npos);
}

TEST_F(ApiViewsTest, EmptyDayAndDateKeys) {
  const std::string empty =
      R"(,"entries":[],"summary":{"date":"DAY","total_consumed":0,"total_burned":0,)"
      R"("target_kcal":2160,"net_kcal":0},"target_kcal":2160,"deficit":550,"weight":80,)"
      R"("config":)" + std::string(kDefaultsJSON) + "}\n";
  auto expected = [&](const std::string& day) {
    std::string body = "{\"date\":\"" + day + "\"" + empty;
    body.replace(body.find("DAY"), 3, day);
    return body;
  };
  http::Response res = Do("GET", "/api/day/hello");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"invalid date\"}\n");
  EXPECT_EQ(Do("GET", "/api/day/2025-03-14").body, expected("2025-03-14"));
  EXPECT_EQ(Do("GET", "/api/today").body, expected(Today()));
  EXPECT_EQ(Do("GET", "/api/day/" + Today()).body, Do("GET", "/api/today").body);
  // The segment is judged and echoed decoded.
  EXPECT_EQ(Do("GET", "/api/day/2025%2D03%2D14").body, expected("2025-03-14"));
  // Handler called directly with an empty date, as the router never does.
  http::Response direct;
  http::Request req;
  handler_->handleGetDay(req, direct);
  EXPECT_EQ(direct.status, 400);
  EXPECT_EQ(direct.body, "{\"error\":\"date is required\"}\n");
}

TEST_F(ApiViewsTest, DayShowsEntriesTotalsAndMarkupEscaped) {
  types::Entry food{0, "2025-03-14", "12:10", "food", "Fish <&> chips", 500, {}};
  types::Entry run{0, "2025-03-14", "07:30", "exercise", "Run", 200, {}};
  ASSERT_TRUE(store_->AddEntry(food).ok());
  ASSERT_TRUE(store_->AddEntry(run).ok());
  const std::string body = Do("GET", "/api/day/2025-03-14").body;
  const std::size_t runAt = body.find(R"("description":"Run")");
  const std::size_t fishAt = body.find(R"("description":"Fish \u003c\u0026\u003e chips")");
  ASSERT_NE(runAt, std::string::npos) << body;
  ASSERT_NE(fishAt, std::string::npos) << body;
  EXPECT_LT(runAt, fishAt);  // by time of day
  EXPECT_NE(body.find(R"("total_consumed":500,"total_burned":200,"target_kcal":2160,)"
                      R"("net_kcal":300})"),
            std::string::npos);
}

TEST_F(ApiViewsTest, HistoryKeepsEmptiedDaysAndLimitsToThirty) {
  EXPECT_EQ(Do("GET", "/api/history").body, "[]\n");
  for (int day = 1; day <= 31; ++day) {
    char date[16];
    std::snprintf(date, sizeof date, "2025-01-%02d", day);
    ASSERT_TRUE(store_->AddEntry({0, date, "08:00", "food", "Toast", 100, {}}).ok());
  }
  Result<std::vector<types::Entry>> last = store_->GetEntriesByDate("2025-01-31");
  ASSERT_TRUE(last.ok() && last->size() == 1);
  EXPECT_EQ(Do("DELETE", "/api/entry/" + std::to_string((*last)[0].ID)).status, 200);

  const std::string body = Do("GET", "/api/history").body;
  EXPECT_EQ(body.rfind(R"([{"date":"2025-01-31","total_consumed":0,"total_burned":0,)"
                       R"("target_kcal":0,"net_kcal":0},{"date":"2025-01-30",)",
                       0),
            0u)
      << body;
  EXPECT_EQ(body.find("2025-01-01"), std::string::npos);  // the 31st newest is left out
  EXPECT_NE(body.find("2025-01-02"), std::string::npos);
}

TEST_F(ApiViewsTest, WeighInValidation) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"weight_kg":0})", "weight must be positive"},
      {R"({"weight_kg":-3})", "weight must be positive"},
      {R"({})", "weight must be positive"},
      {R"({"weight_kg":null})", "weight must be positive"},
      {R"({"weight_kg":"72"})", "invalid request body"},
      {R"(garbage)", "invalid request body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response res = Do("POST", "/api/weighin", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, std::string("{\"error\":\"") + c.error + "\"}\n");
  }
  EXPECT_EQ(Do("GET", "/api/weight-history").body, "[]\n");
  EXPECT_EQ(ConfigFile(), "");
}

TEST_F(ApiViewsTest, WeighInBecomesCurrentWeightEverywhere) {
  http::Response res = Do("POST", "/api/weighin", R"({"weight_kg":72.4})");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body.rfind(R"({"id":1,"date":")" + Today() + R"(","weight_kg":72.4,)", 0), 0u)
      << res.body;
  EXPECT_NE(Do("GET", "/api/settings").body.find(R"("current_weight_kg":72.4,)"),
            std::string::npos);
  EXPECT_NE(ConfigFile().find("current_weight_kg = 72.4\n"), std::string::npos);
  for (const char* path : {"/api/today", "/api/day/2020-01-01"}) {
    EXPECT_NE(Do("GET", path).body.find(R"("weight":72.4,)"), std::string::npos) << path;
  }

  // A second weigh-in the same day: both listed, the later one is the weight.
  EXPECT_EQ(Do("POST", "/api/weighin", R"({"weight_kg":72.1})").status, 201);
  const std::string history = Do("GET", "/api/weight-history").body;
  EXPECT_NE(history.find(R"("weight_kg":72.4)"), std::string::npos);
  EXPECT_NE(history.find(R"("weight_kg":72.1)"), std::string::npos);
  EXPECT_NE(Do("GET", "/api/today").body.find(R"("weight":72.1,)"), std::string::npos);
}

// The reply of a kept view is given again as it was only while the view,
// the settings record and the budget are those it was made of.
TEST_F(ApiViewsTest, KeptRepliesFollowTheSettingsAndTheDiary) {
  const std::string first = Do("GET", "/api/today").body;
  EXPECT_EQ(Do("GET", "/api/today").body, first);
  EXPECT_EQ(Do("GET", "/api/day/" + Today()).body, first);

  ASSERT_EQ(Do("POST", "/api/settings", R"({"age":52})").status, 200);
  const std::string older = Do("GET", "/api/today").body;
  EXPECT_NE(older.find(R"("age":52,)"), std::string::npos) << older;
  EXPECT_NE(older, first);
  ASSERT_EQ(Do("POST", "/api/settings", R"({"target_from":"measured"})").status, 200);
  EXPECT_NE(Do("GET", "/api/today").body.find(R"("target_measured":false)"), std::string::npos);

  const std::string history = Do("GET", "/api/history").body;
  const std::string weights = Do("GET", "/api/weight-history").body;
  EXPECT_EQ(Do("GET", "/api/history").body, history);
  ASSERT_EQ(Do("POST", "/api/entry", R"({"description":"Apple","kcal":95})").status, 201);
  EXPECT_NE(Do("GET", "/api/history").body, history);
  ASSERT_EQ(Do("POST", "/api/weighin", R"({"weight_kg":71.5})").status, 201);
  EXPECT_NE(Do("GET", "/api/weight-history").body.find(R"("weight_kg":71.5)"), std::string::npos)
      << weights;
}

TEST_F(ApiViewsTest, WeighInSaveFailureStillAnswers201) {
  ASSERT_TRUE(base::MakeDirs(tmp_.File("config.toml")).ok());
  EXPECT_EQ(Do("POST", "/api/weighin", R"({"weight_kg":70})").status, 201);
  EXPECT_NE(Do("GET", "/api/settings").body.find(R"("current_weight_kg":70,)"),
            std::string::npos);
}

TEST_F(ApiViewsTest, WeightHistoryHoldsTheNinetyLatest) {
  for (int i = 0; i < 100; ++i) {
    char date[16];
    std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + i / 28, 1 + i % 28);
    ASSERT_TRUE(store_->AddWeighIn(date, 60 + i).ok());
  }
  const std::string body = Do("GET", "/api/weight-history").body;
  std::size_t count = 0;
  for (std::size_t at = body.find("\"id\":"); at != std::string::npos;
       at = body.find("\"id\":", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 90u);
  EXPECT_EQ(body.rfind(R"([{"id":100,"date":"2024-04-16","weight_kg":159,)", 0), 0u) << body;
  EXPECT_EQ(body.find(R"("weight_kg":69,)"), std::string::npos);  // the 10 oldest are left out
}

TEST_F(ApiViewsTest, UnencodableReplyIsAnError) {
  ChangeSettings(
      [](types::Config& c) { c.CurrentWeightKg = std::numeric_limits<double>::quiet_NaN(); });
  http::Response res = Do("GET", "/api/settings");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"error\":\"json: unsupported value: NaN\"}\n");
}

}  // namespace
}  // namespace tallowen::testing
