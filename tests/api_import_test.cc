// The import endpoint through the router: a small file of every format read
// by auto-detection, what it stores, a second import and a dry run, the
// error replies, and the export read back into an empty diary.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/api_fixture.h"

namespace tallowen::testing {
namespace {

using nlohmann::json;

constexpr char kNoEntries[] = "date,time,type,description,kcal,protein_g,carbs_g,fat_g\r\n";

struct WeighInRow {
  std::string date;
  double kg;
};

class ApiImportTest : public ApiFixture {
 protected:
  std::string ExportCSV() { return Do("GET", "/api/export?format=csv").body; }

  json ExportJSON() { return json::parse(Do("GET", "/api/export?format=json").body); }

  std::vector<WeighInRow> WeighIns() {
    std::vector<WeighInRow> out;
    const json exported = ExportJSON();
    for (const json& w : exported["weigh_ins"]) out.push_back({w["date"], w["weight_kg"]});
    return out;
  }

  double CurrentWeight() {
    return json::parse(Do("GET", "/api/settings").body)["current_weight_kg"];
  }

  // Empties the diary, from another connection as another program would,
  // and puts the current weight back to its default.
  void Empty() {
    RawExec("DELETE FROM entries; DELETE FROM daily_summary; DELETE FROM weigh_ins;");
    ChangeSettings([](types::Config& c) { c.CurrentWeightKg = 80.0; });
  }

  // Runs SQL on a connection of its own to the diary file.
  void RawExec(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(tmp_.File("tallowen.db").c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err != nullptr ? err : "");
    }
    sqlite3_free(err);
    sqlite3_close(raw);
  }
};

void ExpectWeighIns(const std::vector<WeighInRow>& got, const std::vector<WeighInRow>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].date, want[i].date);
    EXPECT_DOUBLE_EQ(got[i].kg, want[i].kg);
  }
}

// One small file per format, as its program writes it, with the traps that
// the format has: quoted fields, thousands separators, deleted rows, pounds
// and kilograms, and one line with a bad date.
TEST_F(ApiImportTest, EveryFormatIsDetectedAndStored) {
  struct Case {
    const char* format;
    const char* query;  // beside format=auto
    std::string file;
    const char* reply;  // of the first import, without the format
    std::string entries;  // the CSV export afterwards
    std::vector<WeighInRow> weighIns;
  };
  const Case cases[] = {
      {"tallowen-csv", "",
       " KCAL , date,Time,TYPE,description,protein_g\r\n"
       "250,2024-03-01,08:00,food,\"Toast, \"\"buttered\"\"\",9\r\n"
       "\"1,200\",2024-03-01,18:30,exercise,\"Run\n5 km\",\r\n"
       "100,2024-13-01,09:00,food,Bad date,\r\n"
       "7,2024-03-02,07:00,food,'=1+1,\r\n"
       "7,2024-03-03,07:00,food,Whey,20000\r\n",
       R"("entries_added":3,"entries_skipped":0,"weigh_ins_added":0,"weigh_ins_skipped":0,)"
       R"("first_date":"2024-03-01","last_date":"2024-03-02","errors":[{"line":5,"error":"invalid date"},)"
       R"({"line":7,"error":"protein_g must be between 0 and 10000"}]})",
       std::string(kNoEntries) +
           "2024-03-01,08:00,food,\"Toast, \"\"buttered\"\"\",250,9,,\r\n"
           "2024-03-01,18:30,exercise,\"Run\n5 km\",1200,,,\r\n"
           "2024-03-02,07:00,food,'=1+1,7,,,\r\n",
       {}},
      {"mfp-nutrition", "",
       "Date,Meal,Calories,Fat (g),Carbohydrates (g),Protein (g),Sodium (mg)\n"
       "2024-01-05,Breakfast,\"1,050\",10,20,30,400\n"
       "2024-01-05,Dinner,612.5,1,2,3,0\n"
       "2024-02-30,Lunch,300,1,1,1,1\n",
       R"("entries_added":2,"entries_skipped":0,"weigh_ins_added":0,"weigh_ins_skipped":0,)"
       R"("first_date":"2024-01-05","last_date":"2024-01-05","errors":[{"line":4,"error":"invalid date"}]})",
       std::string(kNoEntries) +
           "2024-01-05,12:00,food,Breakfast (imported),1050,30,20,10\r\n"
           "2024-01-05,12:00,food,Dinner (imported),613,3,2,1\r\n",
       {}},
      {"mfp-weights", "&weight_unit=lb",
       "Date,Weight\n2024-01-06,179.5 kg\n2024-01-05,180\n01/07/2024,oops\n",
       R"("entries_added":0,"entries_skipped":0,"weigh_ins_added":2,"weigh_ins_skipped":0,)"
       R"("first_date":"2024-01-05","last_date":"2024-01-06","errors":[{"line":4,"error":"invalid weight"}]})",
       kNoEntries,
       {{"2024-01-05", 180 * 0.45359237}, {"2024-01-06", 179.5}}},
      {"cronometer-servings", "",
       "Day,Time,Group,Food Name,Amount,Energy (kcal),Alcohol (g),Protein (g),Carbs (g),Fat (g)\n"
       "2024-02-01,8:05 AM,Breakfast,\"Eggs, fried\",2.00 large,180.4,0,12,1,14\n"
       "2024-02-01,,Lunch,Apple,1 medium,95,0,0,25,0\n"
       "yesterday,13:00,Lunch,Apple,1 medium,95,0,0,25,0\n"
       "2024-02-01,19:30,Dinner,Rice,\"1,000 g\",\"1,300\",0,27,280,3\n",
       R"("entries_added":3,"entries_skipped":0,"weigh_ins_added":0,"weigh_ins_skipped":0,)"
       R"("first_date":"2024-02-01","last_date":"2024-02-01","errors":[{"line":4,"error":"invalid date"}]})",
       std::string(kNoEntries) +
           "2024-02-01,08:05,food,\"Eggs, fried (2.00 large)\",180,12,1,14\r\n"
           "2024-02-01,12:00,food,Apple (1 medium),95,0,25,0\r\n"
           "2024-02-01,19:30,food,\"Rice (1,000 g)\",1300,27,280,3\r\n",
       {}},
      {"cronometer-biometrics", "",
       "Day,Group,Metric,Unit,Amount\n"
       "2024-02-01,Body,Weight,kg,70.2\n"
       "2024-02-02,Body,Weight,lbs,155\n"
       "2024-02-02,Body,Body Fat,%,20\n"
       "2024-02-31,Body,Weight,kg,70\n",
       R"("entries_added":0,"entries_skipped":0,"weigh_ins_added":2,"weigh_ins_skipped":0,)"
       R"("first_date":"2024-02-01","last_date":"2024-02-02","errors":[{"line":5,"error":"invalid date"}]})",
       kNoEntries,
       {{"2024-02-01", 70.2}, {"2024-02-02", 155 * 0.45359237}}},
      {"loseit-food", "",
       "Date,Name,Icon,Type,Quantity,Units,Calories,Deleted,Fat (g),Protein (g),Carbohydrates (g)\n"
       "03/04/2024,Oatmeal,Cereal,Breakfast,1,Cup,\"1,166\",false,1,2,3\n"
       "03/04/2024,Running,Run,Exercise,30,Minutes,-320.6,false,0,0,0\n"
       "03/04/2024,Cake,Cake,Snacks,1,Slice,400,true,1,1,1\n"
       "13/04/2024,Tea,Tea,Snacks,1,Cup,2,false,0,0,0\n",
       R"("entries_added":2,"entries_skipped":0,"weigh_ins_added":0,"weigh_ins_skipped":0,)"
       R"("first_date":"2024-03-04","last_date":"2024-03-04","errors":[{"line":5,"error":"invalid date"}]})",
       std::string(kNoEntries) +
           "2024-03-04,12:00,food,Oatmeal (1 Cup),1166,2,3,1\r\n"
           "2024-03-04,12:00,exercise,Running (30 Minutes),321,,,\r\n",
       {}},
      {"loseit-weights", "&weight_unit=lb",
       "Date,Weight,Deleted\n03/04/2024,160,false\n03/05/2024,150,true\n31.02.2024,159,\n"
       "03/06/2024,72 kg,\n",
       R"("entries_added":0,"entries_skipped":0,"weigh_ins_added":2,"weigh_ins_skipped":0,)"
       R"("first_date":"2024-03-04","last_date":"2024-03-06","errors":[{"line":4,"error":"invalid date"}]})",
       kNoEntries,
       {{"2024-03-04", 160 * 0.45359237}, {"2024-03-06", 72}}},
      {"tallowen-json", "&weight_unit=lb",
       "{\"entries\":[\n"
       "{\"id\":5,\"date\":\"2024-05-01\",\"time\":\"09:00\",\"type\":\"food\",\"description\":\"Tea\","
       "\"kcal\":40,\"protein_g\":1.5,\"created_at\":\"2024-05-01T09:00:00Z\"},\n"
       "{\"id\":6,\"date\":\"2024-05-32\",\"time\":\"09:00\",\"type\":\"food\",\"description\":\"X\","
       "\"kcal\":1}],\n"
       "\"weigh_ins\":[{\"id\":1,\"date\":\"2024-05-02\",\"weight_kg\":70.5}],"
       "\"settings\":{\"current_weight_kg\":99}}",
       R"("entries_added":1,"entries_skipped":0,"weigh_ins_added":1,"weigh_ins_skipped":0,)"
       R"("first_date":"2024-05-01","last_date":"2024-05-02","errors":[{"line":3,"error":"invalid date"}]})",
       std::string(kNoEntries) + "2024-05-01,09:00,food,Tea,40,1.5,,\r\n",
       {{"2024-05-02", 70.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    Empty();
    const std::string reply =
        std::string(R"({"format":")") + c.format + "\"," + c.reply + "\n";
    const std::string query = std::string("/api/import?format=auto") + c.query;

    http::Response dry = Do("POST", query + "&dry_run=1", c.file);
    EXPECT_EQ(dry.status, 200);
    EXPECT_EQ(dry.body, reply);
    EXPECT_EQ(ExportCSV(), kNoEntries);
    EXPECT_TRUE(WeighIns().empty());

    http::Response res = Do("POST", query, c.file);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, reply);
    EXPECT_EQ(ExportCSV(), c.entries);
    ExpectWeighIns(WeighIns(), c.weighIns);
    EXPECT_DOUBLE_EQ(CurrentWeight(), c.weighIns.empty() ? 80.0 : c.weighIns.back().kg);

    // Named, the format reads the file as auto did; nothing is added twice.
    http::Response again = Do("POST", std::string("/api/import?format=") + c.format + c.query,
                              c.file);
    EXPECT_EQ(again.status, 201);
    const json first = json::parse(res.body), second = json::parse(again.body);
    EXPECT_EQ(second["format"], c.format);
    EXPECT_EQ(second["entries_added"], 0);
    EXPECT_EQ(second["entries_skipped"], first["entries_added"]);
    EXPECT_EQ(second["weigh_ins_added"], 0);
    EXPECT_EQ(second["weigh_ins_skipped"], first["weigh_ins_added"]);
    EXPECT_EQ(ExportCSV(), c.entries);
  }
}

TEST_F(ApiImportTest, RefusedRequestsStoreNothing) {
  struct Case {
    const char* name;
    std::string target, body, origin;
    int status;
    const char* error;
  };
  const std::string valid = "Date,Weight\n2024-01-05,80";
  const Case cases[] = {
      {"unknown format", "/api/import?format=xls", valid, "", 400, "invalid format"},
      {"no format fits", "/api/import", "Day,Weight\n2024-01-05,80\n", "", 400,
       "unknown file: the first line does not match an import format"},
      {"empty file", "/api/import", "", "", 400,
       "unknown file: the first line does not match an import format"},
      {"JSON without the export's keys", "/api/import", R"({"entry":[]})", "", 400,
       "unknown file: the first line does not match an import format"},
      {"named format without its column", "/api/import?format=loseit-weights", valid, "", 400,
       "missing column: Deleted"},
      {"named JSON that is not the export", "/api/import?format=tallowen-json", valid, "", 400,
       "invalid request body"},
      {"JSON value of the wrong kind", "/api/import?format=tallowen-json",
       R"({"entries":[{"date":"2024-01-05","kcal":"many"}]})", "", 400, "invalid request body"},
      {"unknown unit", "/api/import?weight_unit=stone", valid, "", 400, "invalid weight_unit"},
      {"over 32 MiB", "/api/import", valid + std::string((32u << 20) - valid.size() + 1, ' '),
       "", 413, "request body too large"},
      {"another origin", "/api/import", valid, "http://evil.example", 403,
       "cross-origin request refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res = DoFrom(c.origin, "POST", c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, json({{"error", c.error}}).dump() + "\n");
  }
  EXPECT_TRUE(WeighIns().empty());
  // Exactly 32 MiB is taken (the blanks trail the last weight).
  http::Response res =
      Do("POST", "/api/import", valid + std::string((32u << 20) - valid.size(), ' '));
  EXPECT_EQ(res.status, 201) << res.body;
}

// Each row that the diary holds absorbs one equal row of the file: two equal
// rows are both added at first and neither when the file comes again, and a
// row the diary held before the file is not added.
TEST_F(ApiImportTest, EqualRowsAreCountedAgainstTheDiary) {
  ASSERT_EQ(Do("POST", "/api/entry",
                R"({"description":"Apple","kcal":95,"date":"2024-02-01","time":"12:00"})")
                .status,
            201);
  const std::string file =
      "Day,Food Name,Amount,Energy (kcal)\n"
      "2024-02-01,Apple,,95\n2024-02-01,Apple,,95\n2024-02-01,Apple,,95\n"
      "2024-02-01,Apple,,96\n";
  http::Response res = Do("POST", "/api/import", file);
  EXPECT_EQ(json::parse(res.body)["entries_added"], 3);
  EXPECT_EQ(json::parse(res.body)["entries_skipped"], 1);
  res = Do("POST", "/api/import", file);
  EXPECT_EQ(json::parse(res.body)["entries_added"], 0);
  EXPECT_EQ(json::parse(res.body)["entries_skipped"], 4);
  const json day = json::parse(Do("GET", "/api/day/2024-02-01").body);
  EXPECT_EQ(day["entries"].size(), 4u);
  EXPECT_EQ(day["summary"]["total_consumed"], 95 * 3 + 96);

  const std::string weights = "Date,Weight\n2024-01-05,80\n2024-01-05,80\n2024-01-05,80.1\n";
  EXPECT_EQ(json::parse(Do("POST", "/api/import", weights).body)["weigh_ins_added"], 3);
  EXPECT_EQ(json::parse(Do("POST", "/api/import", weights).body)["weigh_ins_skipped"], 3);
  EXPECT_EQ(WeighIns().size(), 3u);
}

TEST_F(ApiImportTest, AtMostTwentyErrorsAreReported) {
  std::string file = "Date,Weight\n";
  for (int i = 0; i < 25; ++i) file += "2024-01-xx,80\n";
  file += "2024-01-05,80\n";
  const json reply = json::parse(Do("POST", "/api/import", file).body);
  ASSERT_EQ(reply["errors"].size(), 20u);
  EXPECT_EQ(reply["errors"][0]["line"], 2);
  EXPECT_EQ(reply["errors"][19]["line"], 21);
  EXPECT_EQ(reply["weigh_ins_added"], 1);
}

// A row the store refuses undoes the whole import: no entry, no total, no
// weigh-in, and the current weight as it was.
TEST_F(ApiImportTest, AFailedImportStoresNothing) {
  RawExec("CREATE TRIGGER refuse BEFORE INSERT ON weigh_ins WHEN NEW.weight_kg > 100 "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string file =
      "{\"entries\":[{\"date\":\"2024-05-01\",\"time\":\"09:00\",\"type\":\"food\","
      "\"description\":\"Tea\",\"kcal\":40}],"
      "\"weigh_ins\":[{\"date\":\"2024-05-01\",\"weight_kg\":70},"
      "{\"date\":\"2024-05-02\",\"weight_kg\":120}]}";
  http::Response res = Do("POST", "/api/import", file);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"constraint failed: refused (1811)\"}\n");
  EXPECT_EQ(ExportCSV(), kNoEntries);
  EXPECT_TRUE(WeighIns().empty());
  EXPECT_EQ(Do("GET", "/api/history").body, "[]\n");
  EXPECT_DOUBLE_EQ(CurrentWeight(), 80.0);
}

// The exports of a diary, imported into an empty one, export again as they
// were: the same CSV bytes, the same JSON entries and weigh-ins but for ids
// and creation stamps.
TEST_F(ApiImportTest, ExportsComeBackAsTheyWere) {
  const std::vector<types::Entry> entries = {
      {0, "2025-03-02", "12:00", "food", "Fish, chips", 800, {}, {30.5, 80, 40.25}},
      {0, "2025-03-01", "18:30", "food", R"(Say "cheese" toast)", 250, {}},
      {0, "2025-03-02", "07:15", "exercise", "Run\r\n5 km\nand back", 400, {}},
      {0, "2025-03-02", "12:00", "food", "=HYPERLINK(\"x\")", 1, {}},
      {0, "2025-03-01", "08:00", "food", "+1 apple", 95, {}, {0.1, {}, {}}},
      {0, "2025-03-01", "08:03", "food", "\tcmd", 4, {}},
      {0, "2025-03-01", "08:05", "food", "Crème brûlée 🍮, 2 = one", 420, {}},
      {0, "2025-03-01", "08:06", "food", "'already quoted", 6, {}},
      {0, "2025-03-01", "08:06", "food", "'already quoted", 6, {}},
      {0, "2024-12-31", "23:59", "food", " padded ", 7, {}},
  };
  for (const types::Entry& e : entries) ASSERT_TRUE(store_->AddEntry(e).ok());
  for (auto [date, kg] : {std::pair{"2025-03-01", 81.25}, {"2025-03-01", 81.0}, {"2025-02-01", 0.1}}) {
    ASSERT_TRUE(store_->AddWeighIn(date, kg).ok());
  }
  const std::string csv = ExportCSV();
  const json exported = ExportJSON();
  auto withoutStamps = [](json list) {
    for (json& item : list) {
      item.erase("id");
      item.erase("created_at");
    }
    return list;
  };

  // An empty diary, in turn for each export.
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    Empty();
    const std::string file = format == std::string("csv") ? csv : exported.dump();
    http::Response res = Do("POST", "/api/import", file);
    ASSERT_EQ(res.status, 201) << res.body;
    EXPECT_EQ(json::parse(res.body)["errors"], json::array());
    EXPECT_EQ(ExportCSV(), csv);
    if (format == std::string("json")) {
      const json again = ExportJSON();
      EXPECT_EQ(withoutStamps(again["entries"]), withoutStamps(exported["entries"]));
      EXPECT_EQ(withoutStamps(again["weigh_ins"]), withoutStamps(exported["weigh_ins"]));
    }
  }
}

}  // namespace
}  // namespace tallowen::testing
