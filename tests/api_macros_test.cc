// Protein, carbohydrate and fat: from the model's reply, the entry bodies and
// the batch endpoint, to the day view, suggestions, settings and the export.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <string>

#include "support/api_fixture.h"
#include "support/fake_messages_api.h"

namespace tallowen::testing {
namespace {

class ApiMacrosTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    ChangeSettings([](types::Config& c) { c.AnthropicAPIKey = "sk-ant-test-key"; });
  }

  // Runs SQL on a connection of its own to the diary file.
  void RawExec(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(tmp_.File("tallowen.db").c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err != nullptr ? err : "");
    sqlite3_free(err);
    sqlite3_close(raw);
  }

  std::size_t Stored(const std::string& date) {
    return store_->GetEntriesByDate(date).value().size();
  }

  FakeMessagesAPI fake_;
  ScopedEnv baseURL_{"ANTHROPIC_BASE_URL", fake_.base_url()};
};

// The reply with every time stamp replaced by T, for comparing whole bodies.
std::string Unstamped(const std::string& body) {
  static const std::regex kStamp(R"re("(created_at|last_used)":"[^"]*")re");
  return std::regex_replace(body, kStamp, "\"$1\":\"T\"");
}

std::string Error(const std::string& message) { return "{\"error\":" + message + "}\n"; }

TEST_F(ApiMacrosTest, ModelReplyMacros) {
  struct Macro {
    const char* key;
    const char* words;
  };
  struct Case {
    const char* name;
    const char* value;  // the JSON after the key; nullptr leaves the key out
    int status;
    const char* stored;  // what the entry and the suggestion hold, or the error
  };
  const Macro macros[] = {{"protein_g", "protein"}, {"carbs_g", "carbohydrate"}, {"fat_g", "fat"}};
  const Case cases[] = {
      {"present", "12.5", 201, "12.5"},
      {"zero", "0", 201, "0"},
      {"at the bound", "10000", 201, "10000"},
      {"absent", nullptr, 201, ""},
      {"null", "null", 201, ""},
      {"negative", "-0.5",  500, "implausible estimate: -0.5 g of %s for \\\"Oats\\\" (allowed 0 to 10000)"},
      {"above the bound", "10000.5", 500,
       "implausible estimate: 10000.5 g of %s for \\\"Oats\\\" (allowed 0 to 10000)"},
      {"a string", "\"12\"", 500, "failed to parse AI response: json: \\\"%k\\\" must be a number, not a string"},
  };
  int day = 0;
  for (const Macro& m : macros) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m.key) + " " + c.name);
      std::string item = R"({"name":"Oats","brand":"","kcal":380,"serving_size":100,"serving_unit":"g")";
      if (c.value != nullptr) item += std::string(",\"") + m.key + "\":" + c.value;
      fake_.Enqueue(TextReply(R"({"items":[)" + item + "}]}"));
      char date[32];
      std::snprintf(date, sizeof date, "2025-01-%02d", ++day);
      http::Response res = Do("POST", "/api/entry",
                              std::string(R"({"description":"oats","date":")") + date + "\"}");
      EXPECT_EQ(res.status, c.status) << res.body;
      if (c.status != 201) {
        std::string want = c.stored;
        want = std::regex_replace(want, std::regex("%s"), m.words);
        want = std::regex_replace(want, std::regex("%k"), m.key);
        EXPECT_EQ(res.body.rfind("{\"error\":\"failed to estimate calories: " + want, 0), 0u)
            << res.body;
        EXPECT_EQ(Stored(date), 0u);
        continue;
      }
      const std::string tail =
          *c.stored == '\0' ? "\"}]}\n" : std::string("\",\"") + m.key + "\":" + c.stored + "}]}\n";
      EXPECT_EQ(res.body.substr(res.body.size() - tail.size()), tail) << res.body;
      const std::string summary = Do("GET", std::string("/api/day/") + date).body;
      const std::string totals = *c.stored == '\0'
                                     ? std::string("\"net_kcal\":380}")
                                     : std::string("\"net_kcal\":380,\"") + m.key + "\":" + c.stored;
      EXPECT_NE(summary.find(totals), std::string::npos) << summary;
    }
  }
  EXPECT_EQ(fake_.RequestCount(), std::size(macros) * std::size(cases));
  // The first reply that knew protein taught the product memory; the product
  // is not learned again.
  EXPECT_EQ(Unstamped(Do("GET", "/api/autocomplete?q=oat").body),
            R"([{"name":"Oats","brand":"","kcal_per_serving":380,"serving_size":100,)"
            R"("serving_unit":"g","protein_g":12.5}])"
            "\n");
}

TEST_F(ApiMacrosTest, ExerciseHasNoMacrosAndGivenMacrosNameTheOneItem) {
  fake_.Enqueue(TextReply(R"({"items":[{"name":"Run","brand":"","kcal":300,"serving_size":5,)"
                          R"("serving_unit":"km","protein_g":1}]})"));
  http::Response res =
      Do("POST", "/api/entry", R"({"type":"exercise","description":"ran","date":"2025-03-14"})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.body.find("protein_g"), std::string::npos) << res.body;

  fake_.Enqueue(TextReply(R"({"items":[{"name":"Skyr","brand":"","kcal":90,"serving_size":1,)"
                          R"("serving_unit":"cup","protein_g":11,"fat_g":0.2}]})"));
  res = Do("POST", "/api/entry",
           R"({"description":"skyr","date":"2025-03-14","protein_g":15,"carbs_g":4})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_NE(res.body.find(R"("protein_g":15,"carbs_g":4,"fat_g":0.2})"), std::string::npos)
      << res.body;
}

// A diary without macros answers as it always has: no new key in an entry,
// a summary or a suggestion.
TEST_F(ApiMacrosTest, WithoutMacrosEveryReplyIsAsBefore) {
  http::Response res = Do("POST", "/api/entry",
                          R"({"description":"Toast","kcal":300,"date":"2025-03-14","time":"08:00"})");
  ASSERT_EQ(res.status, 201);
  const std::string toast =
      R"({"id":1,"date":"2025-03-14","time":"08:00","type":"food","description":"Toast",)"
      R"("kcal":300,"created_at":"T"})";
  EXPECT_EQ(Unstamped(res.body), "{\"entries\":[" + toast + "]}\n");

  fake_.Enqueue(TextReply(R"({"items":[{"name":"Walk","brand":"","kcal":100,"serving_size":20,)"
                          R"("serving_unit":"min"}]})"));
  res = Do("POST", "/api/entry",
           R"({"type":"exercise","description":"walk","date":"2025-03-14","time":"09:00"})");
  ASSERT_EQ(res.status, 201);
  const std::string walk =
      R"({"id":2,"date":"2025-03-14","time":"09:00","type":"exercise","description":"Walk",)"
      R"("kcal":100,"created_at":"T"})";
  EXPECT_EQ(Unstamped(res.body), "{\"entries\":[" + walk + "]}\n");
  // Macros of an exercise entry alone give the day none.
  ASSERT_EQ(Do("POST", "/api/entry",
               R"({"type":"exercise","description":"Swim","kcal":0,"date":"2025-03-14",)"
               R"("time":"10:00","protein_g":3})")
                .status,
            201);
  ASSERT_EQ(Do("DELETE", "/api/entry/3").status, 200);

  res = Do("PATCH", "/api/entry/1", R"({"kcal":320})");
  const std::string patched =
      R"({"id":1,"date":"2025-03-14","time":"08:00","type":"food","description":"Toast",)"
      R"("kcal":320,"created_at":"T"})";
  EXPECT_EQ(Unstamped(res.body), patched + "\n");

  std::string config = Do("GET", "/api/settings").body;
  config.pop_back();
  EXPECT_EQ(Unstamped(Do("GET", "/api/day/2025-03-14").body),
            R"({"date":"2025-03-14","entries":[)" + patched + "," + walk +
                R"(],"summary":{"date":"2025-03-14","total_consumed":320,"total_burned":100,)"
                R"("target_kcal":2160,"net_kcal":220},"target_kcal":2160,"deficit":550,)"
                R"("weight":80,"config":)" +
                config + "}\n");
  EXPECT_EQ(Unstamped(Do("GET", "/api/autocomplete?q=toa").body),
            R"([{"name":"Toast","brand":"","kcal_per_serving":300,"serving_size":1,)"
            R"("serving_unit":"serving"}])"
            "\n");
  EXPECT_EQ(Unstamped(Do("GET", "/api/export?format=json").body),
            "{\"entries\":[" + patched + "," + walk + "],\"weigh_ins\":[],\"settings\":" +
                config + "}\n");
}

TEST_F(ApiMacrosTest, GivenMacrosAreStoredChangedAndRemoved) {
  http::Response res = Do("POST", "/api/entry",
                          R"({"description":"Skyr","kcal":90,"date":"2025-03-14","time":"08:00",)"
                          R"("protein_g":20,"carbs_g":5.5,"fat_g":0})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_NE(res.body.find(R"("created_at":)"), std::string::npos);
  EXPECT_EQ(res.body.substr(res.body.find("\"protein_g\"")),
            R"("protein_g":20,"carbs_g":5.5,"fat_g":0}]})"
            "\n");
  ASSERT_EQ(Do("POST", "/api/entry",
               R"({"description":"Tea","kcal":2,"date":"2025-03-14","time":"09:00","protein_g":0.1})")
                .status,
            201);
  // The product memory learned the kcal and the macros per serving.
  EXPECT_EQ(Do("GET", "/api/autocomplete?q=sky").body,
            R"([{"name":"Skyr","brand":"","kcal_per_serving":90,"serving_size":1,)"
            R"("serving_unit":"serving","protein_g":20,"carbs_g":5.5,"fat_g":0}])"
            "\n");
  // The summary sums them and gives the protein target: 1.6 g x 70 kg.
  EXPECT_NE(Do("GET", "/api/day/2025-03-14")
                .body.find(R"("net_kcal":92,"protein_g":20.1,"carbs_g":5.5,"fat_g":0,)"
                           R"("protein_target_g":112})"),
            std::string::npos);

  // null removes a value, a number replaces it; the others stay.
  res = Do("PATCH", "/api/entry/1", R"({"protein_g":null,"fat_g":3})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Unstamped(res.body),
            R"({"id":1,"date":"2025-03-14","time":"08:00","type":"food","description":"Skyr",)"
            R"("kcal":90,"created_at":"T","carbs_g":5.5,"fat_g":3})"
            "\n");
  res = Do("PATCH", "/api/entry/2", R"({"protein_g":null})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body.find("protein_g"), std::string::npos);
  // Without protein the day has no protein target.
  const std::string day = Do("GET", "/api/day/2025-03-14").body;
  EXPECT_NE(day.find(R"("net_kcal":92,"carbs_g":5.5,"fat_g":3},)"), std::string::npos) << day;

  ChangeSettings([](types::Config& c) {
    c.ProteinGPerKg = 1.25;
    c.TargetWeightKg = 70.2;  // 87.75 g
  });
  ASSERT_EQ(Do("PATCH", "/api/entry/1", R"({"protein_g":1e-7})").status, 200);
  EXPECT_NE(Do("GET", "/api/day/2025-03-14")
                .body.find(R"("net_kcal":92,"protein_g":0,"carbs_g":5.5,"fat_g":3,)"
                           R"("protein_target_g":88})"),
            std::string::npos);
}

TEST_F(ApiMacrosTest, RefusedMacros) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"POST", "/api/entry", R"({"description":"x","kcal":1,"protein_g":-1})",
       R"("protein_g must be between 0 and 10000")"},
      {"POST", "/api/entry", R"({"description":"x","kcal":1,"carbs_g":10000.01})",
       R"("carbs_g must be between 0 and 10000")"},
      {"POST", "/api/entry", R"({"description":"x","fat_g":-0.1})",
       R"("fat_g must be between 0 and 10000")"},
      {"POST", "/api/entry", R"({"description":"x","kcal":-1,"fat_g":-0.1})",
       R"("kcal must be between 0 and 100000")"},
      {"POST", "/api/entry", R"({"description":"x","fat_g":-1,"date":"bad"})",
       R"("fat_g must be between 0 and 10000")"},
      {"POST", "/api/entry", R"({"description":"x","kcal":1,"protein_g":"5"})",
       R"("invalid request body")"},
      {"POST", "/api/entry", R"({"description":"x","kcal":1,"fat_g":true})",
       R"("invalid request body")"},
      {"PATCH", "/api/entry/1", R"({"protein_g":10001})", R"("protein_g must be between 0 and 10000")"},
      {"PATCH", "/api/entry/1", R"({"carbs_g":null,"fat_g":-2})", R"("fat_g must be between 0 and 10000")"},
      {"PATCH", "/api/entry/1", R"({"fat_g":[]})", R"("invalid request body")"},
      {"PATCH", "/api/entry/1", R"({"kcal":null,"fat_g":null})", R"("invalid request body")"},
  };
  ASSERT_EQ(Do("POST", "/api/entry", R"({"description":"Toast","kcal":300,"protein_g":9})").status,
            201);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response res = Do(c.method, c.target, c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, Error(c.error));
  }
  EXPECT_EQ(fake_.RequestCount(), 0u);
  EXPECT_EQ(store_->GetAllEntries()->size(), 1u);
  EXPECT_EQ(store_->GetAllEntries()->front().Nutrients, (types::Macros{9, {}, {}}));
}

const char kTwoDays[] =
    R"([{"description":"Oats","kcal":380,"date":"2025-03-01","time":"08:00","protein_g":13},)"
    R"({"description":"Run","type":"exercise","kcal":300,"date":"2025-03-02","time":"07:00"},)"
    R"({"description":"Tea","kcal":2,"date":"2025-03-02","time":"09:00","fat_g":0}])";

TEST_F(ApiMacrosTest, BatchStoresEveryEntryWithoutTheModel) {
  http::Response res = Do("POST", "/api/entries", kTwoDays);
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(Unstamped(res.body),
            R"([{"id":1,"date":"2025-03-01","time":"08:00","type":"food","description":"Oats",)"
            R"("kcal":380,"created_at":"T","protein_g":13},)"
            R"({"id":2,"date":"2025-03-02","time":"07:00","type":"exercise","description":"Run",)"
            R"("kcal":300,"created_at":"T"},)"
            R"({"id":3,"date":"2025-03-02","time":"09:00","type":"food","description":"Tea",)"
            R"("kcal":2,"created_at":"T","fat_g":0}])"
            "\n");
  EXPECT_EQ(store_->GetDailySummary("2025-03-01", 0)->NetKcal, 380);
  EXPECT_EQ(store_->GetDailySummary("2025-03-02", 0)->NetKcal, -298);
  EXPECT_EQ(fake_.RequestCount(), 0u);

  // Without date and time, today at the current time; the most entries taken.
  std::string many = "[";
  for (int i = 0; i < 200; ++i) many += std::string(i ? "," : "") + R"({"description":"x","kcal":1})";
  res = Do("POST", "/api/entries", many + "]");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(store_->GetDailySummary(base::FormatDate(base::Now()), 0)->TotalConsumed, 200);

  // A write from another page is refused like every other.
  res = DoFrom("http://evil.example", "POST", "/api/entries", kTwoDays);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(store_->GetAllEntries()->size(), 203u);
}

TEST_F(ApiMacrosTest, BatchIsJudgedWholeBeforeAnythingIsStored) {
  std::string tooMany = "[";
  for (int i = 0; i < 201; ++i) tooMany += std::string(i ? "," : "") + R"({"description":"x","kcal":1})";
  tooMany += "]";
  struct Case {
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid request body"},
      {R"({"description":"x","kcal":1})", "invalid request body"},
      {"null", "invalid request body"},
      {"[1]", "invalid request body"},
      {R"([{"description":"x","kcal":1.5}])", "invalid request body"},
      {"[]", "between 1 and 200 entries"},
      {tooMany, "between 1 and 200 entries"},
      {R"([{"description":"a","kcal":1},{"description":"b","kcal":2,"date":"2025-02-30"}])",
       "entry 2: invalid date"},
      {R"([{"description":"a","kcal":1},{"description":"b","kcal":2},{"description":"c"}])",
       "entry 3: kcal is required"},
      {R"([null])", "entry 1: description is required"},
      {R"([{"description":"a","kcal":1,"type":"snack"}])", "entry 1: invalid type"},
      {R"([{"description":"a","kcal":1,"time":"7:00"}])", "entry 1: invalid time"},
      {R"([{"description":"a","kcal":1},{"description":"b","kcal":1,"carbs_g":-1}])",
       "entry 2: carbs_g must be between 0 and 10000"},
      {R"([{"description":"a","kcal":1},{"description":")" + std::string(10001, 'x') +
           R"(","kcal":1}])",
       "entry 2: description is too long (at most 10000 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    http::Response res = Do("POST", "/api/entries", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, Error(std::string("\"") + c.error + "\""));
  }
  EXPECT_TRUE(store_->GetAllEntries()->empty());
  EXPECT_TRUE(store_->GetHistory(30)->empty());
}

// One transaction for the rows and every day's totals: when one day's totals
// are refused, no entry, macros row or total of any day is left.
TEST_F(ApiMacrosTest, BatchIsAllOrNothing) {
  RawExec("CREATE TRIGGER no_second BEFORE INSERT ON daily_summary "
          "WHEN NEW.date = '2025-03-02' BEGIN SELECT RAISE(ABORT, 'totals refused'); END");
  http::Response res = Do("POST", "/api/entries", kTwoDays);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, Error(R"x("constraint failed: totals refused (1811)")x"));
  EXPECT_TRUE(store_->GetAllEntries()->empty());
  EXPECT_TRUE(store_->GetHistory(30)->empty());
  RawExec("DROP TRIGGER no_second");
  EXPECT_EQ(Do("POST", "/api/entries", kTwoDays).status, 201);
  EXPECT_EQ(store_->GetAllEntries()->size(), 3u);
}

TEST_F(ApiMacrosTest, ProteinPerKgSetting) {
  struct Case {
    const char* body;
    const char* error;  // nullptr for a change that is taken
    const char* file;   // the line config.toml holds afterwards
  };
  const char* range = "protein_g_per_kg must be above 0 and at most 5";
  const Case cases[] = {
      {R"({"protein_g_per_kg":2})", nullptr, "protein_g_per_kg = 2.0\n"},
      {R"({"protein_g_per_kg":5})", nullptr, "protein_g_per_kg = 5.0\n"},
      {R"({"protein_g_per_kg":0.01})", nullptr, "protein_g_per_kg = 0.01\n"},
      {R"({"protein_g_per_kg":0})", range, "protein_g_per_kg = 0.01\n"},
      {R"({"protein_g_per_kg":-1,"age":40})", range, "protein_g_per_kg = 0.01\n"},
      {R"({"protein_g_per_kg":5.001})", range, "protein_g_per_kg = 0.01\n"},
      {R"({"protein_g_per_kg":"2"})", "invalid request body", "protein_g_per_kg = 0.01\n"},
      {R"({"protein_g_per_kg":null,"age":40})", nullptr, "protein_g_per_kg = 0.01\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response res = Do("POST", "/api/settings", c.body);
    EXPECT_EQ(res.status, c.error == nullptr ? 200 : 400) << res.body;
    if (c.error != nullptr) {
      EXPECT_EQ(res.body, Error(std::string("\"") + c.error + "\""));
    }
    const std::string file = ConfigFile();
    EXPECT_EQ(file.substr(file.find("listen_addr")),
              std::string("listen_addr = \":8080\"\n") + c.file + "target_from = \"profile\"\n");
  }
  const std::string settings = Do("GET", "/api/settings").body;
  EXPECT_EQ(settings.substr(settings.find(R"("age")")),
            R"("age":40,"sex":"male","activity_level":"moderate","weekly_loss_kg":0.5,)"
            R"("listen_addr":":8080","has_api_key":true,"protein_g_per_kg":0.01,)"
            R"("target_from":"profile"})"
            "\n");
}

}  // namespace
}  // namespace tallowen::testing
