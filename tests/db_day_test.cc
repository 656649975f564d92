#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_fixture.h"

namespace tallowen::db {
namespace {

std::vector<std::int64_t> IdsOf(const std::vector<types::Entry>& entries) {
  std::vector<std::int64_t> ids;
  for (const types::Entry& e : entries) ids.push_back(e.ID);
  return ids;
}

// The day view's single read gives what the three separate reads give.
TEST_F(DBTest, DayReadAgreesWithTheSeparateReads) {
  Add(Food("2024-03-01", "12:00", 500, "lunch"));
  Add(Food("2024-03-01", "08:00", 300, "breakfast"));
  Add(Exercise("2024-03-01", "18:00", 200));
  Add(Food("2024-03-02", "09:00", 400));
  ASSERT_TRUE(db_->AddWeighIn("2024-02-28", 81.5).ok());
  ASSERT_TRUE(db_->AddWeighIn("2024-03-01", 80.9).ok());

  for (const char* date : {"2024-03-01", "2024-03-02", "2023-01-01"}) {
    SCOPED_TRACE(date);
    Result<DB::Day> day = db_->GetDay(date, 2100);
    ASSERT_TRUE(day.ok()) << day.error().message;
    Result<std::vector<types::Entry>> entries = db_->GetEntriesByDate(date);
    Result<types::DailySummary> summary = db_->GetDailySummary(date, 2100);
    ASSERT_TRUE(entries.ok() && summary.ok());
    EXPECT_EQ(IdsOf(day->Entries), IdsOf(*entries));
    EXPECT_EQ(day->Summary.Date, summary->Date);
    EXPECT_EQ(day->Summary.TotalConsumed, summary->TotalConsumed);
    EXPECT_EQ(day->Summary.TotalBurned, summary->TotalBurned);
    EXPECT_EQ(day->Summary.NetKcal, summary->NetKcal);
    EXPECT_EQ(day->Summary.TargetKcal, 2100);
    EXPECT_EQ(day->LatestWeight, 80.9);
  }
}

// The read lock ends with the call: another process can write at once.
TEST_F(DBTest, DayReadLeavesTheFileUnlocked) {
  Add(Food("2024-03-01", "12:00", 500));
  ASSERT_TRUE(db_->GetDay("2024-03-01", 2100).ok());
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(Raw(), "INSERT INTO weigh_ins (date, weight_kg) VALUES ('2024-03-01', 80)",
                         nullptr, nullptr, &err),
            SQLITE_OK)
      << (err != nullptr ? err : "");
  sqlite3_free(err);
  Result<DB::Day> day = db_->GetDay("2024-03-01", 2100);
  ASSERT_TRUE(day.ok()) << day.error().message;
  EXPECT_EQ(day->LatestWeight, 80.0);
}

// An empty log reads as 0; a failed weight read leaves the weight out but
// keeps the rest of the day; a failed entries read fails the call.
TEST_F(DBTest, DayReadWeightFailures) {
  Add(Food("2024-03-01", "12:00", 500));
  Result<DB::Day> empty = db_->GetDay("2024-03-01", 2100);
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_EQ(empty->LatestWeight, 0.0);

  RawExec("DROP TABLE weigh_ins");
  Result<DB::Day> noLog = db_->GetDay("2024-03-01", 2100);
  ASSERT_TRUE(noLog.ok()) << noLog.error().message;
  EXPECT_FALSE(noLog->LatestWeight.has_value());
  EXPECT_EQ(noLog->Entries.size(), 1u);
  EXPECT_EQ(noLog->Summary.TotalConsumed, 500);

  RawExec("DROP TABLE entries");
  Result<DB::Day> noEntries = db_->GetDay("2024-03-01", 2100);
  ASSERT_FALSE(noEntries.ok());
  EXPECT_NE(noEntries.error().message.find("no such table: entries"), std::string::npos)
      << noEntries.error().message;
}

}  // namespace
}  // namespace tallowen::db
