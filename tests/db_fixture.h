#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "db/db.h"
#include "support/temp_dir.h"

namespace tallowen::db {

// A store in a fresh data folder, and a second connection to its file for
// what a test must arrange behind the store's back (stamps in other forms, a
// lock held by another process).
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<DB>> r = DB::Open(dir_.path());
    ASSERT_TRUE(r.ok()) << r.error().message;
    db_ = std::move(*r);
  }

  void TearDown() override {
    if (raw_ != nullptr) sqlite3_close(raw_);
  }

  std::string DBPath() const { return dir_.File("tallowen.db"); }

  // The second connection, opened on first use.
  sqlite3* Raw() {
    if (raw_ == nullptr) {
      EXPECT_EQ(sqlite3_open(DBPath().c_str(), &raw_), SQLITE_OK);
    }
    return raw_;
  }

  // Runs SQL on the second connection; fails the test when it fails.
  void RawExec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(Raw(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err != nullptr ? err : "");
    }
    sqlite3_free(err);
  }

  // The first column of the first row of a query on the second connection.
  std::string RawValue(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(Raw(), sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return out;
  }

  static types::Entry Food(std::string date, std::string time, std::int64_t kcal,
                           std::string description = "food") {
    return Make(std::move(date), std::move(time), types::kFood, kcal, std::move(description));
  }
  static types::Entry Exercise(std::string date, std::string time, std::int64_t kcal) {
    return Make(std::move(date), std::move(time), types::kExercise, kcal, "exercise");
  }
  static types::Entry Make(std::string date, std::string time, std::string type,
                           std::int64_t kcal, std::string description) {
    types::Entry e;
    e.Date = std::move(date);
    e.Time = std::move(time);
    e.Type = std::move(type);
    e.Kcal = kcal;
    e.Description = std::move(description);
    return e;
  }

  // Adds an entry that must be stored.
  types::Entry Add(const types::Entry& e) {
    Result<types::Entry> r = db_->AddEntry(e);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : types::Entry{};
  }

  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
  sqlite3* raw_ = nullptr;
};

// Sets TZ for the object's lifetime and restores the previous zone after.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    if (const char* old = ::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace tallowen::db
