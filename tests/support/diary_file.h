#pragma once

// The diary database as a test finds it on disk, read with SQLite directly
// rather than through the program.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tallowen::testing {

struct DiaryEntry {
  std::string date, type, description;
  std::int64_t kcal = 0;
};

struct DiarySummary {
  std::string date;
  std::int64_t consumed = 0, burned = 0, net = 0;
};

struct DiaryFile {
  std::string error;      // why the file could not be read; "" when it was
  std::string integrity;  // what PRAGMA integrity_check said ("ok")
  std::map<std::int64_t, DiaryEntry> entries;
  std::vector<DiarySummary> summaries;
  std::map<std::int64_t, double> weighIns;  // id -> weight
  std::int64_t products = 0;
};

namespace diary_detail {

inline std::string text(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// Runs a query and hands every row to `row`; false with `error` set on failure.
template <class Row>
bool eachRow(sqlite3* db, const char* sql, std::string* error, Row row) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    *error = std::string(sql) + ": " + sqlite3_errmsg(db);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
  if (rc != SQLITE_DONE) *error = std::string(sql) + ": " + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

}  // namespace diary_detail

// Opens the database file read-write, so that a journal left behind by a
// killed process is rolled back as any later opener would, checks its
// integrity and reads every entry, daily total, weigh-in and the number of
// products.
inline DiaryFile ReadDiary(const std::string& path) {
  using diary_detail::eachRow;
  using diary_detail::text;
  DiaryFile out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out.error = "open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  const bool ok =
      eachRow(db, "PRAGMA integrity_check", &out.error,
              [&](sqlite3_stmt* st) { out.integrity += text(st, 0); }) &&
      eachRow(db, "SELECT id, date, type, description, kcal FROM entries", &out.error,
              [&](sqlite3_stmt* st) {
                out.entries[sqlite3_column_int64(st, 0)] = {text(st, 1), text(st, 2),
                                                            text(st, 3),
                                                            sqlite3_column_int64(st, 4)};
              }) &&
      eachRow(db,
              "SELECT date, total_consumed, total_burned, net_kcal FROM daily_summary",
              &out.error,
              [&](sqlite3_stmt* st) {
                out.summaries.push_back({text(st, 0), sqlite3_column_int64(st, 1),
                                         sqlite3_column_int64(st, 2),
                                         sqlite3_column_int64(st, 3)});
              }) &&
      eachRow(db, "SELECT id, weight_kg FROM weigh_ins", &out.error,
              [&](sqlite3_stmt* st) {
                out.weighIns[sqlite3_column_int64(st, 0)] = sqlite3_column_double(st, 1);
              }) &&
      eachRow(db, "SELECT COUNT(*) FROM products", &out.error,
              [&](sqlite3_stmt* st) { out.products = sqlite3_column_int64(st, 0); });
  static_cast<void>(ok);  // the error text says what failed
  sqlite3_close(db);
  return out;
}

// Each day whose stored totals differ from the sums of its entries, or whose
// entries have no totals row, described in words; empty when all agree.
inline std::vector<std::string> TotalsMismatches(const DiaryFile& diary) {
  struct Sums {
    std::int64_t food = 0, exercise = 0;
  };
  std::map<std::string, Sums> sums;
  for (const auto& [id, e] : diary.entries) {
    Sums& s = sums[e.date];
    (e.type == "exercise" ? s.exercise : s.food) += e.kcal;
  }
  std::vector<std::string> problems;
  for (const DiarySummary& d : diary.summaries) {
    const Sums s = sums.count(d.date) ? sums[d.date] : Sums{};
    if (d.consumed != s.food || d.burned != s.exercise || d.net != s.food - s.exercise) {
      problems.push_back(d.date + ": stored " + std::to_string(d.consumed) + "/" +
                         std::to_string(d.burned) + "/" + std::to_string(d.net) +
                         ", entries sum to " + std::to_string(s.food) + "/" +
                         std::to_string(s.exercise));
    }
    sums.erase(d.date);
  }
  for (const auto& [date, s] : sums) problems.push_back(date + ": entries but no totals row");
  return problems;
}

}  // namespace tallowen::testing
