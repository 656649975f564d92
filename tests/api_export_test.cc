// The export and backup endpoints through the router: the CSV read back by
// a CSV reader, the JSON export against the other endpoints' forms, and the
// backup opened with SQLite while a writer runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/api_fixture.h"
#include "support/diary_file.h"

namespace tallowen::testing {
namespace {

using nlohmann::json;

std::string Today() { return base::FormatDate(base::Now()); }

// Whether the reply is an attachment named for the day of the request: the
// day before it or after it, should midnight fall in between.
::testing::AssertionResult NamedForToday(const http::Response& res,
                                         const std::string& dayBefore, const char* extension) {
  const std::string name = res.Header("Content-Disposition");
  for (const std::string& day : {dayBefore, Today()}) {
    if (name == "attachment; filename=\"tallowen-" + day + "." + extension + "\"") {
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "Content-Disposition: " << name;
}

// Reads RFC 4180 text: records end with CRLF, a quoted field may hold
// anything with its quotes doubled. No value for text that breaks the rules
// (a bare CR or LF outside quotes, a quote inside an unquoted field, text
// after a closing quote, or a last record without its CRLF).
std::optional<std::vector<std::vector<std::string>>> ReadCSV(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        field += text[i];
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
        if (text[i] == '"') return std::nullopt;
        field += text[i++];
      }
    }
    record.push_back(std::move(field));
    field.clear();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (text.compare(i, 2, "\r\n") != 0) return std::nullopt;
    i += 2;
    records.push_back(std::move(record));
    record.clear();
  }
  return records;
}

class ApiExportTest : public ApiFixture {
 protected:
  types::Entry Add(const std::string& date, const std::string& time, const char* type,
                   const std::string& description, std::int64_t kcal,
                   types::Macros macros = {}) {
    Result<types::Entry> e =
        store_->AddEntry({0, date, time, type, description, kcal, {}, macros});
    EXPECT_TRUE(e.ok()) << e.error().message;
    return e.ok() ? *e : types::Entry{};
  }

  void SetKey(const std::string& key) {
    ChangeSettings([&](types::Config& c) { c.AnthropicAPIKey = key; });
  }

  std::string DataFolderListing() const {
    std::set<std::string> sorted;
    for (const auto& f : std::filesystem::directory_iterator(tmp_.path())) {
      sorted.insert(f.path().filename().string());
    }
    std::string names;
    for (const std::string& name : sorted) names += name + " ";
    return names;
  }
};

TEST_F(ApiExportTest, CSVReadsBackAsTheEntries) {
  struct Row {
    const char *date, *time, *type, *description;
    std::int64_t kcal;
    const char* exported;  // the description as the file holds it
    types::Macros macros = {};
    std::vector<std::string> macroCells = {"", "", ""};
  };
  // Stored out of order; the two at 2025-03-02 12:00 are ordered by id.
  const Row rows[] = {
      {"2025-03-02", "12:00", "food", "Fish, chips", 800, "Fish, chips"},
      {"2025-03-01", "18:30", "food", R"(Say "cheese" toast)", 250, R"(Say "cheese" toast)"},
      {"2025-03-02", "07:15", "exercise", "Run\r\n5 km\nand back", 400, "Run\r\n5 km\nand back"},
      {"2025-03-02", "12:00", "food", "=HYPERLINK(\"x\")", 1, "'=HYPERLINK(\"x\")"},
      {"2025-03-01", "08:00", "food", "+1 apple", 95, "'+1 apple"},
      {"2025-03-01", "08:01", "food", "-2 kcal fix", -2, "'-2 kcal fix"},
      {"2025-03-01", "08:02", "food", "@SUM(A1)", 3, "'@SUM(A1)"},
      {"2025-03-01", "08:03", "food", "\tcmd", 4, "'\tcmd"},
      {"2025-03-01", "08:04", "food", "\rcmd", 5, "'\rcmd"},
      {"2025-03-01", "08:05", "food", "Crème brûlée 🍮, 2 = one", 420, "Crème brûlée 🍮, 2 = one"},
      {"2025-03-01", "08:06", "food", "'already quoted", 6, "'already quoted"},
      {"2024-12-31", "23:59", "food", "a=b", 7, "a=b"},
      {"2025-03-03", "08:00", "food", "Oats", 380, "Oats", {13.5, 60, 7.25}, {"13.5", "60", "7.25"}},
      {"2025-03-03", "09:00", "food", "Tea", 20, "Tea", {{}, 1e-7, {}}, {"", "1e-7", ""}},
  };
  std::map<std::int64_t, const Row*> byID;
  for (const Row& r : rows) {
    byID[Add(r.date, r.time, r.type, r.description, r.kcal, r.macros).ID] = &r;
  }

  const std::string day = Today();
  http::Response res = Do("GET", "/api/export?format=csv");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(NamedForToday(res, day, "csv"));
  EXPECT_EQ(Do("GET", "/api/export").body, res.body);

  std::optional<std::vector<std::vector<std::string>>> csv = ReadCSV(res.body);
  ASSERT_TRUE(csv) << res.body;
  ASSERT_EQ(csv->size(), std::size(rows) + 1);
  EXPECT_EQ((*csv)[0], (std::vector<std::string>{"date", "time", "type", "description", "kcal",
                                                 "protein_g", "carbs_g", "fat_g"}));

  // Expected order: date, time, id.
  std::vector<std::pair<std::string, std::int64_t>> order;
  for (const auto& [id, r] : byID) order.push_back({std::string(r->date) + " " + r->time, id});
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Row& r = *byID[order[i].second];
    SCOPED_TRACE(r.description);
    std::vector<std::string> want{r.date, r.time, r.type, r.exported, std::to_string(r.kcal)};
    want.insert(want.end(), r.macroCells.begin(), r.macroCells.end());
    EXPECT_EQ((*csv)[i + 1], want);
  }
}

TEST_F(ApiExportTest, EmptyDiaryAndInvalidFormats) {
  EXPECT_EQ(Do("GET", "/api/export").body,
            "date,time,type,description,kcal,protein_g,carbs_g,fat_g\r\n");
  std::string settings = Do("GET", "/api/settings").body;
  settings.pop_back();  // its newline
  EXPECT_EQ(Do("GET", "/api/export?format=json").body,
            R"({"entries":[],"weigh_ins":[],"settings":)" + settings + "}\n");
  for (const char* format : {"xml", "CSV", "", "csv%20", "json,csv"}) {
    SCOPED_TRACE(format);
    http::Response res = Do("GET", std::string("/api/export?format=") + format);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.Header("Content-Disposition"), "");
    EXPECT_EQ(res.body, "{\"error\":\"invalid format\"}\n");
  }
}

TEST_F(ApiExportTest, JSONHoldsTheRecordsInTheirOwnForms) {
  Add("2025-03-02", "09:00", "food", "Porridge <oats>", 300);
  Add("2025-03-01", "19:00", "exercise", "Swim", 250);
  Add("2025-03-01", "08:00", "food", "Egg", 90);
  ASSERT_TRUE(store_->AddWeighIn("2025-03-02", 80.5).ok());
  ASSERT_TRUE(store_->AddWeighIn("2025-03-01", 81).ok());
  SetKey("sk-ant-export-secret");

  const std::string day = Today();
  http::Response res = Do("GET", "/api/export?format=json");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_TRUE(NamedForToday(res, day, "json"));
  EXPECT_EQ(res.body.find("sk-ant-export-secret"), std::string::npos);
  const json body = json::parse(res.body);
  ASSERT_EQ(body.size(), 3u);

  json entries = json::array();
  for (const char* date : {"2025-03-01", "2025-03-02"}) {
    const json day = json::parse(Do("GET", std::string("/api/day/") + date).body);
    for (const json& e : day["entries"]) entries.push_back(e);
  }
  EXPECT_EQ(body["entries"], entries);
  json history = json::parse(Do("GET", "/api/weight-history").body);  // newest first
  std::reverse(history.begin(), history.end());
  EXPECT_EQ(body["weigh_ins"], history);
  EXPECT_EQ(body["settings"], json::parse(Do("GET", "/api/settings").body));
  EXPECT_EQ(body["settings"]["has_api_key"], true);
  // The text of a record is the writer's: markup escaped as elsewhere.
  EXPECT_NE(res.body.find(R"("description":"Porridge \u003coats\u003e")"), std::string::npos);
}

// Seeds enough rows, in one transaction beside the store, that the copy
// takes many steps.
void SeedBulk(const std::string& dbPath, int rows) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &raw), SQLITE_OK);
  const std::string sql =
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) +
      ") INSERT INTO entries (date, time, type, description, kcal) "
      "SELECT printf('2024-%02d-%02d', 1 + i % 12, 1 + i % 28), '12:00', "
      "CASE i % 3 WHEN 0 THEN 'exercise' ELSE 'food' END, "
      "printf('bulk %d ', i) || hex(randomblob(150)), i % 700 FROM n;"
      "INSERT INTO daily_summary (date, total_consumed, total_burned, target_kcal, net_kcal) "
      "SELECT date, SUM(CASE type WHEN 'food' THEN kcal ELSE 0 END), "
      "SUM(CASE type WHEN 'exercise' THEN kcal ELSE 0 END), 0, "
      "SUM(CASE type WHEN 'food' THEN kcal ELSE -kcal END) FROM entries GROUP BY date;"
      "COMMIT;";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << (err != nullptr ? err : "");
  sqlite3_free(err);
  sqlite3_close(raw);
}

TEST_F(ApiExportTest, BackupIsAConsistentCopyWhileWritesGoOn) {
  SeedBulk(tmp_.File("tallowen.db"), 6000);  // about 2 MB: dozens of steps
  ASSERT_TRUE(store_->AddWeighIn("2024-05-05", 77.7).ok());
  SetKey("sk-ant-backup-secret");

  // The writer adds entries and weigh-ins until the copy is done; its first
  // write lands before the request.
  Add(Today(), "10:00", "food", "before the copy", 111);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      ASSERT_TRUE(store_->AddEntry({0, Today(), "11:00", "exercise", "during", 7, {}}).ok());
      if (i % 10 == 0) {
        ASSERT_TRUE(store_->AddWeighIn("", 70 + i / 100.0).ok());
      }
    }
  });
  Result<std::vector<types::Entry>> before = store_->GetAllEntries();
  Result<std::vector<types::WeighIn>> weighInsBefore = store_->GetAllWeighIns();
  const std::string day = Today();
  http::Response res = Do("GET", "/api/backup");
  stop.store(true);
  writer.join();
  ASSERT_TRUE(before.ok() && weighInsBefore.ok());

  ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/vnd.sqlite3");
  EXPECT_TRUE(NamedForToday(res, day, "db"));
  EXPECT_EQ(res.body.find("sk-ant-backup-secret"), std::string::npos);
  EXPECT_EQ(DataFolderListing(), "config.toml tallowen.db ");  // no temporary file left

  const std::string copyPath = tmp_.File("copy.db");
  WriteFile(copyPath, res.body);
  const DiaryFile copy = ReadDiary(copyPath);
  const DiaryFile now = ReadDiary(tmp_.File("tallowen.db"));
  ASSERT_EQ(copy.error, "");
  ASSERT_EQ(now.error, "");
  EXPECT_EQ(copy.integrity, "ok");
  EXPECT_EQ(TotalsMismatches(copy), std::vector<std::string>{});

  // Every row committed before the request is there, unchanged; the rest are
  // a prefix of what the writer went on to store, as one moment's state is.
  for (const types::Entry& e : *before) {
    ASSERT_EQ(copy.entries.count(e.ID), 1u) << e.ID;
    EXPECT_EQ(copy.entries.at(e.ID).description, e.Description);
    EXPECT_EQ(copy.entries.at(e.ID).kcal, e.Kcal);
  }
  for (const types::WeighIn& w : *weighInsBefore) EXPECT_EQ(copy.weighIns.count(w.ID), 1u);
  ASSERT_FALSE(copy.entries.empty());
  const std::int64_t lastCopied = copy.entries.rbegin()->first;
  std::size_t upToLast = 0;
  for (const auto& [id, e] : now.entries) {
    if (id > lastCopied) break;
    ++upToLast;
    ASSERT_EQ(copy.entries.count(id), 1u) << id;
    EXPECT_EQ(copy.entries.at(id).description, e.description);
  }
  EXPECT_EQ(upToLast, copy.entries.size());
  EXPECT_EQ(copy.products, now.products);
}

TEST_F(ApiExportTest, BackupStopsWhenTheClientLeaves) {
  SeedBulk(tmp_.File("tallowen.db"), 100);
  http::Request req;
  req.method = "GET";
  req.target = "/api/backup";
  req.headers.emplace_back("Host", "localhost:8080");
  req.cancelled = std::make_shared<std::atomic<bool>>(true);
  http::Response res;
  router_.Serve(req, res);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"backup cancelled\"}\n");
  EXPECT_EQ(res.Header("Content-Disposition"), "");
  EXPECT_EQ(DataFolderListing(), "tallowen.db ");
  // The store is free again: a later copy and a write both work.
  EXPECT_EQ(Do("GET", "/api/backup").status, 200);
  Add(Today(), "12:00", "food", "after", 1);
}

}  // namespace
}  // namespace tallowen::testing
