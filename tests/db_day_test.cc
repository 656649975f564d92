#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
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

// Views are kept between calls; each change, made here or by another
// process, shows in the next view of its day.
TEST_F(DBTest, DayViewFollowsEveryChange) {
  const types::Entry lunch = Add(Food("2024-03-01", "12:00", 500, "lunch"));
  auto view = [&] {
    Result<DB::Day> day = db_->GetDay("2024-03-01", 2100);
    EXPECT_TRUE(day.ok()) << day.error().message;
    std::string text;
    for (const types::Entry& e : day->Entries) {
      text += e.Description + " " + std::to_string(e.Kcal) + ", ";
    }
    return text + "net " + std::to_string(day->Summary.NetKcal) + ", weight " +
           std::to_string(day->LatestWeight.value_or(-1));
  };
  EXPECT_EQ(view(), "lunch 500, net 500, weight 0.000000");
  EXPECT_EQ(view(), "lunch 500, net 500, weight 0.000000");

  struct Step {
    const char* name;
    std::function<void()> change;
    const char* want;
  };
  const Step steps[] = {
      {"add", [&] { Add(Exercise("2024-03-01", "18:00", 200)); },
       "lunch 500, exercise 200, net 300, weight 0.000000"},
      {"update",
       [&] {
         types::EntryChange c;
         c.Kcal = 450;
         ASSERT_TRUE(db_->UpdateEntry(lunch.ID, c).ok());
       },
       "lunch 450, exercise 200, net 250, weight 0.000000"},
      {"weigh-in", [&] { ASSERT_TRUE(db_->AddWeighIn("2024-02-01", 81.5).ok()); },
       "lunch 450, exercise 200, net 250, weight 81.500000"},
      {"add in one transaction",
       [&] {
         ASSERT_TRUE(db_->AddEntries({}, {Food("2024-03-01", "07:00", 100, "tea")}).ok());
       },
       "tea 100, lunch 450, exercise 200, net 350, weight 81.500000"},
      {"delete", [&] { ASSERT_TRUE(db_->DeleteEntry(lunch.ID).ok()); },
       "tea 100, exercise 200, net -100, weight 81.500000"},
      {"another process's entry",
       [&] {
         RawExec("INSERT INTO entries (date, time, type, description, kcal) "
                 "VALUES ('2024-03-01', '20:00', 'food', 'cake', 300)");
       },
       "tea 100, exercise 200, cake 300, net -100, weight 81.500000"},
      {"another process's totals",
       [&] { RawExec("UPDATE daily_summary SET net_kcal = 7"); },
       "tea 100, exercise 200, cake 300, net 7, weight 81.500000"},
      {"another process's weigh-in",
       [&] { RawExec("INSERT INTO weigh_ins (date, weight_kg) VALUES ('2024-02-02', 79)"); },
       "tea 100, exercise 200, cake 300, net 7, weight 79.000000"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(view(), step.want);
    EXPECT_EQ(view(), step.want);
  }
}

// The history and the weight history are kept between calls too, and
// follow each change made here or by another process.
TEST_F(DBTest, KeptListsFollowEveryChange) {
  auto history = [&] {
    const std::vector<types::DailySummary> days = db_->GetHistory(30).value();
    std::string text;
    for (const types::DailySummary& d : days) {
      text += d.Date + " " + std::to_string(d.NetKcal) + ", ";
    }
    return text;
  };
  auto weights = [&] {
    const std::vector<types::WeighIn> log = db_->GetWeightHistory().value();
    std::string text;
    for (const types::WeighIn& w : log) {
      text += w.Date + " " + std::to_string(w.WeightKg).substr(0, 4) + ", ";
    }
    return text;
  };
  Add(Food("2024-03-01", "12:00", 500));
  ASSERT_TRUE(db_->AddWeighIn("2024-03-01", 80.5).ok());
  EXPECT_EQ(history(), "2024-03-01 500, ");
  EXPECT_EQ(weights(), "2024-03-01 80.5, ");

  Add(Exercise("2024-03-02", "18:00", 200));
  ASSERT_TRUE(db_->AddWeighIn("2024-03-02", 80.1).ok());
  EXPECT_EQ(history(), "2024-03-02 -200, 2024-03-01 500, ");
  EXPECT_EQ(weights(), "2024-03-02 80.1, 2024-03-01 80.5, ");

  RawExec("UPDATE daily_summary SET net_kcal = 7 WHERE date = '2024-03-01'");
  RawExec("INSERT INTO weigh_ins (date, weight_kg) VALUES ('2024-03-03', 79.9)");
  EXPECT_EQ(history(), "2024-03-02 -200, 2024-03-01 7, ");
  EXPECT_EQ(weights(), "2024-03-03 79.9, 2024-03-02 80.1, 2024-03-01 80.5, ");
}

// The look before a kept view reads the file's change counter: another
// program's commit that leaves the file's size and modification time as
// they were still shows at the next read.
TEST_F(DBTest, AChangeThatKeepsSizeAndTimeStillShows) {
  Add(Food("2024-03-01", "12:00", 500));
  EXPECT_EQ(db_->GetDay("2024-03-01", 0)->Summary.NetKcal, 500);
  struct stat before {};
  ASSERT_EQ(::stat(DBPath().c_str(), &before), 0);
  RawExec("UPDATE daily_summary SET net_kcal = 7");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, DBPath().c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(DBPath().c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(db_->GetDay("2024-03-01", 0)->Summary.NetKcal, 7);
}

// Views read beside changes always show a day whose totals are the sums of
// the entries shown: never half a change, never a stale copy of one.
TEST_F(DBTest, DayViewsBesideChangesAreConsistent) {
  constexpr int kWriters = 3;
  constexpr int kReaders = 4;
  constexpr int kChanges = 60;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        Result<types::Entry> e = db_->AddEntry(i % 2 ? Food("2024-03-01", "12:00", 10 + t)
                                                     : Exercise("2024-03-01", "18:00", 3));
        if (!e.ok() || (i % 3 == 0 && !db_->DeleteEntry(e->ID).ok())) ++failures;
      }
      --writersLeft;
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      // At least one view after the last change, so that a stale copy shows.
      for (bool last = false; !last;) {
        last = writersLeft.load() == 0;
        Result<DB::Day> day = db_->GetDay("2024-03-01", 2100);
        if (!day.ok()) {
          ++failures;
          continue;
        }
        std::int64_t net = 0;
        for (const types::Entry& e : day->Entries) net += e.Type == "food" ? e.Kcal : -e.Kcal;
        if (net != day->Summary.NetKcal) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Result<DB::Day> day = db_->GetDay("2024-03-01", 2100);
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(IdsOf(day->Entries), IdsOf(*db_->GetEntriesByDate("2024-03-01")));
}

}  // namespace
}  // namespace tallowen::db
