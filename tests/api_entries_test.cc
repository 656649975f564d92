// Adding entries through the estimator, deleting them, and suggestions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/clock.h"
#include "json/writer.h"
#include "types/json_forms.h"
#include "support/api_fixture.h"
#include "support/fake_messages_api.h"

namespace tallowen::testing {
namespace {

const char kTwoItems[] =
    R"({"items":[{"name":"Snickers Bar","brand":"Mars","kcal":250,"serving_size":52,)"
    R"("serving_unit":"g"},{"name":"Banana","brand":"","kcal":105,"serving_size":1,)"
    R"("serving_unit":"piece"}]})";

class ApiEntriesTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    ChangeSettings([](types::Config& c) { c.AnthropicAPIKey = "sk-ant-test-key"; });
  }

  std::string Today() const { return base::FormatDate(base::Now()); }
  std::size_t Stored(const std::string& date) {
    return store_->GetEntriesByDate(date).value().size();
  }

  FakeMessagesAPI fake_;
  ScopedEnv baseURL_{"ANTHROPIC_BASE_URL", fake_.base_url()};
};

// Captures what the code under test writes to standard error.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    std::string text;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  std::FILE* file_;
  int saved_;
};

TEST_F(ApiEntriesTest, RefusedBodies) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid request body"},
      {"{oops", "invalid request body"},
      {R"({"description":42})", "invalid request body"},
      {R"({"type":"food"})", "description is required"},
      {R"({"description":""})", "description is required"},
      {R"({"description":null})", "description is required"},
      // A given kcal: a whole number in range, and the type judged up front.
      {R"({"description":"x","kcal":12.5})", "invalid request body"},
      {R"({"description":"x","kcal":1e2})", "invalid request body"},
      {R"({"description":"x","kcal":"80"})", "invalid request body"},
      {R"({"description":"x","kcal":null})", "invalid request body"},
      {R"({"description":"x","kcal":99999999999999999999})", "invalid request body"},
      {R"({"description":"x","date":20250314})", "invalid request body"},
      {R"({"kcal":5})", "description is required"},
      {R"({"description":"","kcal":-1,"type":"snack"})", "description is required"},
      {R"({"description":"x","kcal":5,"type":"snack"})", "invalid type"},
      {R"({"description":"x","kcal":5,"type":"Food"})", "invalid type"},
      {R"({"description":"x","kcal":-1,"type":"snack"})", "invalid type"},
      {R"({"description":"x","kcal":-1})", "kcal must be between 0 and 100000"},
      {R"({"description":"x","kcal":100001,"date":"bad"})", "kcal must be between 0 and 100000"},
      // Date and time are judged before the model is asked, too.
      {R"({"description":"x","date":"2025-02-29"})", "invalid date"},
      {R"({"description":"x","date":"","time":"bad"})", "invalid date"},
      {R"({"description":"x","kcal":5,"date":"2025-03-14","time":"24:00"})", "invalid time"},
      {R"({"description":"x","time":""})", "invalid time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response res = Do("POST", "/api/entry", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, std::string("{\"error\":\"") + c.error + "\"}\n");
  }
  EXPECT_EQ(fake_.RequestCount(), 0u);
  EXPECT_TRUE(store_->GetHistory(30)->empty());
  EXPECT_TRUE(store_->SearchProducts("%%")->empty());
}

// A description is counted in bytes, on adds and changes alike, and one
// that is too long never reaches the model.
TEST_F(ApiEntriesTest, DescriptionLengthInBytes) {
  ASSERT_TRUE(store_->AddEntry({0, "2025-03-14", "08:00", "food", "Toast", 500, {}}).ok());
  const std::string longest(10000, 'a');
  struct Case {
    const char* name;
    std::string description;
    bool fits;
  };
  const Case cases[] = {
      {"10,000 bytes", longest, true},
      {"10,001 bytes", longest + "a", false},
      {"5,001 two-byte letters", [] {
         std::string s;
         for (int i = 0; i < 5001; ++i) s += "\u00e9";
         return s;
       }(), false},
  };
  const std::string tooLong =
      "{\"error\":\"description is too long (at most 10000 bytes)\"}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "\"" + c.description + "\"";
    http::Response added = Do("POST", "/api/entry", R"({"kcal":5,"description":)" + text + "}");
    http::Response estimated = Do("POST", "/api/entry", R"({"description":)" + text + "}");
    http::Response changed = Do("PATCH", "/api/entry/1", R"({"description":)" + text + "}");
    if (c.fits) {
      EXPECT_EQ(added.status, 201);
      EXPECT_EQ(changed.status, 200);
    } else {
      for (const http::Response* res : {&added, &estimated, &changed}) {
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->body, tooLong);
      }
    }
  }
  // Only the description that fits was sent to the model.
  EXPECT_EQ(fake_.RequestCount(), 1u);
}

// One table of texts for every place that takes a date or a time.
TEST_F(ApiEntriesTest, CalendarDatesAndClockTimes) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case dates[] = {
      {"2024-02-29", true},  {"2000-02-29", true},   {"2025-12-31", true},
      {"0001-01-01", true},  {"2025-02-29", false},  {"1900-02-29", false},
      {"2025-04-31", false}, {"2025-13-01", false},  {"2025-00-10", false},
      {"2025-01-00", false}, {"2025-1-01", false},   {"25-01-01", false},
      {"2025-01-01x", false}, {"2025.01.01", false}, {"2025-01-+1", false},
      {"hello", false},      {"yesterday", false},
  };
  for (const Case& c : dates) {
    SCOPED_TRACE(c.text);
    http::Response day = Do("GET", std::string("/api/day/") + c.text);
    EXPECT_EQ(day.status, c.ok ? 200 : 400);
    if (!c.ok) {
      EXPECT_EQ(day.body, "{\"error\":\"invalid date\"}\n");
    }
    const std::string body =
        std::string(R"({"description":"d","kcal":1,"date":")") + c.text + "\"}";
    EXPECT_EQ(Do("POST", "/api/entry", body).status, c.ok ? 201 : 400);
  }
  const Case times[] = {
      {"00:00", true},  {"23:59", true},  {"07:05", true},     {"24:00", false},
      {"12:60", false}, {"7:30", false},  {"12:30:00", false}, {"12-30", false},
      {"ab:cd", false}, {" 12:30", false},
  };
  for (const Case& c : times) {
    SCOPED_TRACE(c.text);
    const std::string body =
        std::string(R"({"description":"t","kcal":1,"time":")") + c.text + "\"}";
    http::Response res = Do("POST", "/api/entry", body);
    EXPECT_EQ(res.status, c.ok ? 201 : 400);
    if (!c.ok) {
      EXPECT_EQ(res.body, "{\"error\":\"invalid time\"}\n");
    }
  }
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

TEST_F(ApiEntriesTest, ItemsBecomeEntriesInOrder) {
  fake_.Enqueue(TextReply(kTwoItems));
  http::Response res = Do("POST", "/api/entry", R"({"description":"snickers and a banana"})");
  ASSERT_EQ(res.status, 201) << res.body;
  const std::string prefix = R"({"entries":[{"id":1,"date":")" + Today() + R"(","time":")";
  EXPECT_EQ(res.body.rfind(prefix, 0), 0u) << res.body;
  const std::size_t first = res.body.find(
      R"x("type":"food","description":"Snickers Bar (Mars)","kcal":250,)x");
  const std::size_t second = res.body.find(R"("id":2,)");
  const std::size_t banana = res.body.find(R"("type":"food","description":"Banana","kcal":105,)");
  EXPECT_NE(first, std::string::npos) << res.body;
  EXPECT_LT(first, second);
  EXPECT_LT(second, banana);
  EXPECT_EQ(Stored(Today()), 2u);
  EXPECT_EQ(store_->GetDailySummary(Today(), 0)->TotalConsumed, 355);
  // The type defaults to food, so the memory learned both products.
  EXPECT_EQ(store_->SearchProducts("an")->size(), 1u);
  EXPECT_EQ(store_->SearchProducts("mar")->size(), 1u);
  ASSERT_EQ(fake_.RequestCount(), 1u);
  EXPECT_NE(fake_.Requests()[0].body.find("Estimate calories for this food: snickers and a banana"),
            std::string::npos);
}

TEST_F(ApiEntriesTest, ExerciseAndOtherTypes) {
  fake_.SetDefault(TextReply(
      R"({"items":[{"name":"Running 5K","brand":"","kcal":350,"serving_size":5,"serving_unit":"km"}]})"));
  http::Response res = Do("POST", "/api/entry", R"({"type":"exercise","description":"ran 5k"})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_NE(res.body.find(R"("type":"exercise","description":"Running 5K","kcal":350)"),
            std::string::npos);
  EXPECT_EQ(store_->GetDailySummary(Today(), 0)->TotalBurned, 350);
  EXPECT_TRUE(store_->SearchProducts("running")->empty());

  // Only the database judges the type: one model call, then its refusal.
  res = Do("POST", "/api/entry", R"({"type":"Food","description":"   "})");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("CHECK constraint failed"), std::string::npos) << res.body;
  EXPECT_EQ(fake_.RequestCount(), 2u);
  EXPECT_NE(fake_.Requests()[1].body.find("Estimate calories for this Food:    "),
            std::string::npos);
  EXPECT_EQ(Stored(Today()), 1u);
}

TEST_F(ApiEntriesTest, NoItemsStoresNothing) {
  fake_.Enqueue(TextReply(R"({"items":[]})"));
  http::Response res = Do("POST", "/api/entry", R"({"description":"air"})");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"entries\":null}\n");
  EXPECT_EQ(Stored(Today()), 0u);
  EXPECT_TRUE(store_->GetHistory(30)->empty());
}

TEST_F(ApiEntriesTest, EstimateFailuresAreLoggedAndReported) {
  fake_.Enqueue(ErrorReply(401, "authentication_error", "invalid x-api-key", "req_123"));
  StderrCapture err;
  http::Response res = Do("POST", "/api/entry", R"({"description":"toast"})");
  const std::string log = err.Restore();
  EXPECT_EQ(res.status, 500);
  const std::string message = "anthropic API error: POST \"" + fake_.base_url() +
                              "/v1/messages\": 401 Unauthorized (Request-ID: req_123) ";
  std::string quoted = JSONString("failed to estimate calories: " + message);
  quoted.pop_back();  // the reply goes on with the service's error body
  EXPECT_EQ(res.body.rfind("{\"error\":" + quoted, 0), 0u) << res.body;
  EXPECT_NE(log.find(" AI estimation error: " + message), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-ant-test-key"), std::string::npos);
  EXPECT_EQ(res.body.find("sk-ant-test-key"), std::string::npos);
  EXPECT_EQ(Stored(Today()), 0u);
}

TEST_F(ApiEntriesTest, MissingKeySendsNothing) {
  ChangeSettings([](types::Config& c) { c.AnthropicAPIKey.clear(); });
  ScopedEnv envKey("ANTHROPIC_API_KEY", "sk-ant-from-env");
  http::Response res = Do("POST", "/api/entry", R"({"description":"toast"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            "{\"error\":\"failed to estimate calories: Anthropic API key not configured - go "
            "to settings to add it\"}\n");
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

TEST_F(ApiEntriesTest, DeleteIdentifiers) {
  ASSERT_TRUE(store_->AddEntry({0, "2025-03-14", "08:00", "food", "Toast", 500, {}}).ok());
  ASSERT_TRUE(store_->AddEntry({0, "2025-03-14", "09:00", "exercise", "Walk", 200, {}}).ok());
  struct Case {
    const char* id;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"abc", 400, R"({"error":"invalid entry id"})"},
      {"1.5", 400, R"({"error":"invalid entry id"})"},
      {"0x1", 400, R"({"error":"invalid entry id"})"},
      {"%201", 400, R"({"error":"invalid entry id"})"},
      {"9223372036854775808", 400, R"({"error":"invalid entry id"})"},
      {"-9223372036854775808", 500, R"({"error":"sql: no rows in result set"})"},
      {"99", 500, R"({"error":"sql: no rows in result set"})"},
      {"+2", 200, R"({"status":"deleted"})"},
      {"2", 500, R"({"error":"sql: no rows in result set"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    http::Response res = Do("DELETE", std::string("/api/entry/") + c.id);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, std::string(c.body) + "\n");
  }
  types::DailySummary day = store_->GetDailySummary("2025-03-14", 0).value();
  EXPECT_EQ(day.TotalConsumed, 500);
  EXPECT_EQ(day.TotalBurned, 0);
  EXPECT_EQ(day.NetKcal, 500);
}

TEST_F(ApiEntriesTest, GivenKcalStoresOneEntryWithoutTheModel) {
  http::Response res = Do("POST", "/api/entry", R"({"description":"latte and cake","kcal":120})");
  ASSERT_EQ(res.status, 201) << res.body;
  const std::string prefix = R"({"entries":[{"id":1,"date":")" + Today() + R"(","time":")";
  EXPECT_EQ(res.body.rfind(prefix, 0), 0u) << res.body;
  EXPECT_NE(res.body.find(R"("type":"food","description":"latte and cake","kcal":120,)"),
            std::string::npos);
  EXPECT_EQ(store_->GetDailySummary(Today(), 0)->TotalConsumed, 120);

  // The memory learned it as typed, once: a second add finds it by name.
  auto learned = store_->FindProduct("LATTE AND CAKE", "").value();
  ASSERT_TRUE(learned.has_value());
  EXPECT_EQ(learned->KcalPerServing, 120);
  EXPECT_EQ(learned->ServingSize, 1);
  EXPECT_EQ(learned->ServingUnit, "serving");
  EXPECT_EQ(learned->Source, "manual");
  ASSERT_EQ(Do("POST", "/api/entry", R"({"description":"Latte and cake","kcal":150})").status,
            201);
  ASSERT_EQ(store_->SearchProducts("latte")->size(), 1u);
  EXPECT_EQ(store_->SearchProducts("latte")->front().KcalPerServing, 120);

  // Exercise, on a day and at a time of its own, and teaching nothing.
  res = Do("POST", "/api/entry",
           R"({"description":"swim","kcal":0,"type":"exercise","date":"2024-02-29",)"
           R"("time":"06:15"})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_NE(res.body.find(R"("date":"2024-02-29","time":"06:15","type":"exercise",)"),
            std::string::npos);
  EXPECT_TRUE(store_->SearchProducts("swim")->empty());
  EXPECT_EQ(store_->GetEntriesByDate("2024-02-29")->size(), 1u);
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

TEST_F(ApiEntriesTest, EstimateStoredOnTheGivenDayAndTime) {
  fake_.Enqueue(TextReply(kTwoItems));
  http::Response res =
      Do("POST", "/api/entry",
         R"({"description":"snickers and a banana","date":"2025-03-14","time":"21:05"})");
  ASSERT_EQ(res.status, 201) << res.body;
  const std::vector<types::Entry> stored = store_->GetEntriesByDate("2025-03-14").value();
  ASSERT_EQ(stored.size(), 2u);
  for (const types::Entry& e : stored) EXPECT_EQ(e.Time, "21:05");
  EXPECT_EQ(store_->GetDailySummary("2025-03-14", 0)->TotalConsumed, 355);
  EXPECT_EQ(Stored(Today()), 0u);
  EXPECT_EQ(fake_.RequestCount(), 1u);
}

std::string EntryJSON(const types::Entry& e) {
  json::Writer w;
  types::WriteJSON(w, e);
  return std::move(w).Finish().value() + "\n";
}

TEST_F(ApiEntriesTest, PatchMovesAnEntryAndBothDaysTotals) {
  ASSERT_TRUE(store_->AddEntry({0, "2025-03-14", "08:00", "food", "Toast", 500, {}}).ok());
  ASSERT_TRUE(store_->AddEntry({0, "2025-03-14", "09:00", "exercise", "Walk", 200, {}}).ok());
  ASSERT_TRUE(store_->AddEntry({0, "2025-03-15", "10:00", "food", "Tea", 30, {}}).ok());
  const types::Entry before = store_->GetEntriesByDate("2025-03-14")->front();

  http::Response res = Do("PATCH", "/api/entry/1",
                          R"({"date":"2025-03-15","kcal":450,"time":"12:00","id":7,"x":[]})");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::vector<types::Entry> moved = store_->GetEntriesByDate("2025-03-15").value();
  ASSERT_EQ(moved.size(), 2u);
  const types::Entry& toast = moved[1];
  EXPECT_EQ(res.body, EntryJSON(toast));
  EXPECT_EQ(toast.ID, 1);
  EXPECT_EQ(toast.CreatedAt, before.CreatedAt);
  EXPECT_EQ(toast.Description, "Toast");
  EXPECT_EQ(toast.Kcal, 450);
  const types::DailySummary old = store_->GetDailySummary("2025-03-14", 0).value();
  const types::DailySummary now = store_->GetDailySummary("2025-03-15", 0).value();
  EXPECT_EQ(old.TotalConsumed, 0);
  EXPECT_EQ(old.NetKcal, -200);
  EXPECT_EQ(now.TotalConsumed, 480);

  res = Do("PATCH", "/api/entry/+1", R"({"Type":"exercise","description":"Rowing"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(R"("type":"exercise","description":"Rowing","kcal":450,)"),
            std::string::npos);
  EXPECT_EQ(store_->GetDailySummary("2025-03-15", 0)->TotalBurned, 450);
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

TEST_F(ApiEntriesTest, PatchRefusals) {
  ASSERT_TRUE(store_->AddEntry({0, "2025-03-14", "08:00", "food", "Toast", 500, {}}).ok());
  const std::string before = EntryJSON(store_->GetEntriesByDate("2025-03-14")->front());
  struct Case {
    const char* id;
    const char* body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"abc", R"({"kcal":1})", 400, "invalid entry id"},
      {"1.5", "", 400, "invalid entry id"},
      {"1", "", 400, "invalid request body"},
      {"1", "[]", 400, "invalid request body"},
      {"1", R"({"kcal":null})", 400, "invalid request body"},
      {"1", R"({"kcal":"5"})", 400, "invalid request body"},
      {"1", "{}", 400, "nothing to change"},
      {"1", "null", 400, "nothing to change"},
      {"1", R"({"id":2,"created_at":"x","description":null})", 400, "nothing to change"},
      {"1", R"({"description":"","type":"snack"})", 400, "description is required"},
      {"1", R"({"type":"snack","kcal":-1})", 400, "invalid type"},
      {"1", R"({"type":""})", 400, "invalid type"},
      {"1", R"({"kcal":100001})", 400, "kcal must be between 0 and 100000"},
      {"1", R"({"date":"2025-02-29","time":"x"})", 400, "invalid date"},
      {"1", R"({"time":"23:60"})", 400, "invalid time"},
      {"99", R"({"date":"bad"})", 400, "invalid date"},
      {"99", R"({"kcal":1})", 404, "entry not found"},
      {"-9223372036854775808", R"({"kcal":1})", 404, "entry not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.body);
    http::Response res = Do("PATCH", std::string("/api/entry/") + c.id, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, std::string("{\"error\":\"") + c.error + "\"}\n");
  }

  // A write from another site's page is refused before the handler.
  http::Request req;
  req.method = "PATCH";
  req.target = "/api/entry/1";
  req.body = R"({"kcal":1})";
  req.headers = {{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}};
  http::Response res;
  router_.Serve(req, res);
  EXPECT_EQ(res.status, 403);

  EXPECT_EQ(EntryJSON(store_->GetEntriesByDate("2025-03-14")->front()), before);
  EXPECT_EQ(store_->GetDailySummary("2025-03-14", 0)->TotalConsumed, 500);
}

TEST_F(ApiEntriesTest, AutocompleteQueries) {
  for (const char* name : {"Banana", "Bun", "\xc3\xa9" "clair"}) {
    ASSERT_TRUE(store_->SaveProduct({0, name, "", 1, "piece", 100, "ai", {}, {}}).ok());
  }
  struct Case {
    const char* target;
    std::size_t count;
  };
  const Case cases[] = {
      {"/api/autocomplete", 0},
      {"/api/autocomplete?q=", 0},
      {"/api/autocomplete?q=%25", 0},  // one byte: too short, even as a wildcard
      {"/api/autocomplete?q=%25%25", 3},
      {"/api/autocomplete?q=BA", 1},
      {"/api/autocomplete?q=b_n", 2},
      {"/api/autocomplete?q=%C3%A9", 1},  // one letter, two bytes
      {"/api/autocomplete?q=zz&q=ban", 0},
      {"/api/autocomplete?q=ban&q=zz", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response res = Do("GET", c.target);
    EXPECT_EQ(res.status, 200);
    std::size_t found = 0;
    for (std::size_t at = res.body.find("\"name\""); at != std::string::npos;
         at = res.body.find("\"name\"", at + 1)) {
      ++found;
    }
    EXPECT_EQ(found, c.count) << res.body;
    if (c.count == 0) {
      EXPECT_EQ(res.body, "[]\n");
    }
  }
  EXPECT_EQ(Do("GET", "/api/autocomplete?q=ban").body,
            R"([{"name":"Banana","brand":"","kcal_per_serving":100,"serving_size":1,)"
            R"("serving_unit":"piece"}])"
            "\n");
}

}  // namespace
}  // namespace tallowen::testing
