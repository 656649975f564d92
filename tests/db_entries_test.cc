/*
 * Checks that a day's stored totals stay equal to the sums of its entries through adds, updates,
 * deletes, refused writes and concurrent threads. Changes go through db_, and the results are read
 * back both through db_ and with raw SQL, so that the stored rows are checked apart from what the
 * calls report. ExpectTotals does the comparison for one day. Where a failure is needed, a test
 * provokes it inside SQLite, with a trigger that aborts a chosen insert or a raw transaction that
 * holds a read lock, and then checks what was kept and what was undone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "db_fixture.h"

namespace tallowen::db {
namespace {

using types::DailySummary;
using types::Entry;

// Braced initialisers rely on the order consumed, burned, net. The net is written out by the
// caller and not derived, so a wrong subtraction in the database shows: {0, 200, -200} is a day
// with exercise only.
struct Totals {
  std::int64_t consumed, burned, net;
};

// The target of 2100 is handed in and must come back unchanged, whatever the row holds. A failed
// ASSERT here leaves only this helper, so the calling test runs on.
void ExpectTotals(DB& db, const std::string& date, Totals want) {
  Result<DailySummary> s = db.GetDailySummary(date, 2100);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->Date, date);
  EXPECT_EQ(s->TotalConsumed, want.consumed);
  EXPECT_EQ(s->TotalBurned, want.burned);
  EXPECT_EQ(s->NetKcal, want.net);
  EXPECT_EQ(s->TargetKcal, 2100);
}

TEST_F(DBTest, TotalsFollowEveryChange) {
  const Entry food = Add(Food("2025-03-14", "08:00", 500));
  // The row itself keeps a target of 0; the summary reports the target its caller passes.
  EXPECT_EQ(RawValue("SELECT target_kcal FROM daily_summary WHERE date = '2025-03-14'"), "0");
  const Entry run = Add(Exercise("2025-03-14", "18:00", 200));
  ExpectTotals(*db_, "2025-03-14", {500, 200, 300});

  ASSERT_TRUE(db_->DeleteEntry(run.ID).ok());
  ExpectTotals(*db_, "2025-03-14", {500, 0, 500});

  // A negative value is stored and lowers the sums.
  const Entry correction = Add(Food("2025-03-14", "09:00", -100));
  ExpectTotals(*db_, "2025-03-14", {400, 0, 400});
  ASSERT_TRUE(db_->DeleteEntry(correction.ID).ok());

  // Deleting the day's last entry keeps its row, with zero totals.
  ASSERT_TRUE(db_->DeleteEntry(food.ID).ok());
  ExpectTotals(*db_, "2025-03-14", {0, 0, 0});
  Result<std::vector<DailySummary>> history = db_->GetHistory(30);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].Date, "2025-03-14");
}

TEST_F(DBTest, PresetDateChangesOnlyThatDay) {
  Add(Food("2025-03-14", "08:00", 300));
  const Entry past = Add(Food("2024-12-31", "20:00", 700));
  EXPECT_EQ(past.Date, "2024-12-31");
  EXPECT_EQ(past.Time, "20:00");
  ExpectTotals(*db_, "2025-03-14", {300, 0, 300});
  ExpectTotals(*db_, "2024-12-31", {700, 0, 700});
}

// A read of a day that has no row answers with zeros and the caller's target, and must not create
// the row as a side effect.
TEST_F(DBTest, DailySummaryOfADayWithoutRow) {
  Result<DailySummary> s = db_->GetDailySummary("2025-03-14", 1800);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Date, "2025-03-14");
  EXPECT_EQ(s->TotalConsumed, 0);
  EXPECT_EQ(s->TotalBurned, 0);
  EXPECT_EQ(s->NetKcal, 0);
  EXPECT_EQ(s->TargetKcal, 1800);
  EXPECT_EQ(RawValue("SELECT count(*) FROM daily_summary"), "0");
}

// The later meal is added first, so a list in order of id would fail here. The description with a
// quote and SQL in it must come back as plain text, and a date that matches nothing, even a
// malformed or empty one, gives an empty list and not an error.
TEST_F(DBTest, EntriesAreListedByTimeOfDay) {
  const std::string hostile = "x'); DROP TABLE entries; --";
  const Entry noon = Add(Food("2025-03-14", "12:10", 600, "Lunch"));
  const Entry morning = Add(Food("2025-03-14", "07:30", 300, hostile));
  Add(Food("2025-03-15", "06:00", 1));

  Result<std::vector<Entry>> list = db_->GetEntriesByDate("2025-03-14");
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, morning.ID);
  EXPECT_EQ((*list)[0].Description, hostile);
  EXPECT_EQ((*list)[0].Time, "07:30");
  EXPECT_EQ((*list)[0].Type, "food");
  EXPECT_EQ((*list)[0].Kcal, 300);
  EXPECT_EQ((*list)[1].ID, noon.ID);

  for (const char* date : {"2025-03-16", "not a date", ""}) {
    Result<std::vector<Entry>> none = db_->GetEntriesByDate(date);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty()) << date;
  }
}

// In a fresh database the first entry gets id 1, so the 999 set by the caller must have been
// dropped.
TEST_F(DBTest, AddEntryIgnoresCallersIdAndStamp) {
  Entry e = Food("2025-03-14", "08:00", 1);
  e.ID = 999;
  const Entry stored = Add(e);
  EXPECT_EQ(stored.ID, 1);
  EXPECT_EQ(RawValue("SELECT count(*) FROM entries WHERE id = 999"), "0");
}

TEST_F(DBTest, DeletingAnUnknownIdIsNoRows) {
  Add(Food("2025-03-14", "08:00", 100));
  Status s = db_->DeleteEntry(42);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().IsNoRows());
  EXPECT_EQ(s.message(), "sql: no rows in result set");
  ExpectTotals(*db_, "2025-03-14", {100, 0, 100});
}

TEST_F(DBTest, UpdateEntryChangesGivenFieldsAndBothDays) {
  const Entry food = Add(Food("2025-03-14", "08:00", 500, "Toast"));
  Add(Exercise("2025-03-14", "18:00", 200));
  // Read before the move, to show afterwards that an update keeps the original creation stamp.
  const Entry stored = db_->GetEntriesByDate("2025-03-14")->front();

  // Fields left unset keep their stored values, here the time and description. Both days are
  // recomputed: the old one keeps just its 200 burned, net -200, and the new one gets 450
  // consumed.
  types::EntryChange move;
  move.Date = "2025-03-15";
  move.Kcal = 450;
  Result<Entry> moved = db_->UpdateEntry(food.ID, move);
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_EQ(moved->ID, food.ID);
  EXPECT_EQ(moved->CreatedAt, stored.CreatedAt);
  EXPECT_EQ(moved->Date, "2025-03-15");
  EXPECT_EQ(moved->Time, "08:00");
  EXPECT_EQ(moved->Description, "Toast");
  EXPECT_EQ(moved->Kcal, 450);
  ExpectTotals(*db_, "2025-03-14", {0, 200, -200});
  ExpectTotals(*db_, "2025-03-15", {450, 0, 450});

  // With no new calories given, the stored 450 crosses from consumed to burned, so the net goes
  // from 450 to -450 on the same day.
  types::EntryChange retype;
  retype.Type = types::kExercise;
  retype.Description = "Rowing";
  retype.Time = "06:30";
  ASSERT_TRUE(db_->UpdateEntry(food.ID, retype).ok());
  ExpectTotals(*db_, "2025-03-15", {0, 450, -450});
  const Entry after = db_->GetEntriesByDate("2025-03-15")->front();
  EXPECT_EQ(after.Description, "Rowing");
  EXPECT_EQ(after.Time, "06:30");
  EXPECT_EQ(after.Type, "exercise");

  Result<Entry> unknown = db_->UpdateEntry(42, retype);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().IsNoRows());
}

// The move and both days' totals commit together: when the new day's totals
// cannot be written, the entry stays where it was and so do the old totals.
TEST_F(DBTest, FailedUpdateUndoesEverything) {
  const Entry food = Add(Food("2025-03-14", "08:00", 500));
  // Only a totals row for the new day is refused, so the update fails on the totals and not on the
  // entry's own values.
  RawExec("CREATE TRIGGER no_new_day BEFORE INSERT ON daily_summary "
          "WHEN NEW.date = '2025-03-16' BEGIN SELECT RAISE(ABORT, 'totals refused'); END");
  types::EntryChange move;
  move.Date = "2025-03-16";
  Result<Entry> moved = db_->UpdateEntry(food.ID, move);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message, "constraint failed: totals refused (1811)");

  // The calories change along with the refused type; finding 500 below shows that no part of the
  // change was applied.
  types::EntryChange badType;
  badType.Type = "snack";
  badType.Kcal = 1;
  EXPECT_NE(db_->UpdateEntry(food.ID, badType).error().message.find("CHECK constraint failed"),
            std::string::npos);

  EXPECT_EQ(RawValue("SELECT date || ' ' || type || ' ' || kcal FROM entries"),
            "2025-03-14 food 500");
  ExpectTotals(*db_, "2025-03-14", {500, 0, 500});
  EXPECT_EQ(RawValue("SELECT count(*) FROM daily_summary"), "1");
}

// The file change counter of the database header, which every commit moves
// on by one.
std::uint32_t CommitCounter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char b[28] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  // The counter is stored with its high byte first. The cast on the first byte keeps a value of
  // 128 or more from overflowing a signed int when shifted by 24.
  return static_cast<std::uint32_t>(b[24]) << 24 | b[25] << 16 | b[26] << 8 | b[27];
}

types::Product Remembered(const std::string& name) {
  types::Product p;
  p.Name = name;
  p.ServingSize = 1;
  p.ServingUnit = "piece";
  p.KcalPerServing = 90;
  p.Source = "ai";
  return p;
}

// An add commits once; each item has a savepoint, so a refused product is
// left out and a refused entry ends the add with the earlier ones kept.
TEST_F(DBTest, AddCommitsOnceWithASavepointPerItem) {
  RawExec("CREATE TRIGGER no_bad BEFORE INSERT ON entries WHEN NEW.description = 'bad' "
          "BEGIN SELECT RAISE(ABORT, 'entry refused'); END");
  RawExec("CREATE TRIGGER no_refused BEFORE INSERT ON products WHEN NEW.name = 'Refused' "
          "BEGIN SELECT RAISE(ABORT, 'product refused'); END");
  // Taken after the triggers are created, since creating them commits too and would move the
  // counter.
  const std::uint32_t before = CommitCounter(DBPath());
  // The call still succeeds when an item is refused. "BANANA" adds no second product beside
  // "Banana", and Kiwi is stored although it follows a refused one. Among the entries, "bad" stops
  // the list, so "never" is not tried, and its error is returned in Failure beside the one stored
  // entry.
  Result<DB::Added> added = db_->AddEntries(
      {Remembered("Banana"), Remembered("Refused"), Remembered("BANANA"), Remembered("Kiwi")},
      {Food("2024-03-01", "08:00", 100, "Banana"), Food("2024-03-01", "08:00", 5, "bad"),
       Food("2024-03-01", "08:00", 7, "never")});
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_EQ(CommitCounter(DBPath()), before + 1);
  ASSERT_EQ(added->Entries.size(), 1u);
  EXPECT_EQ(added->Entries[0].Description, "Banana");
  EXPECT_EQ(added->Failure.message(), "constraint failed: entry refused (1811)");
  EXPECT_EQ(RawValue("SELECT group_concat(description) FROM entries"), "Banana");
  ExpectTotals(*db_, "2024-03-01", {100, 0, 100});
  EXPECT_EQ(RawValue("SELECT group_concat(name) FROM products"), "Banana,Kiwi");
}

// Nothing of an add is stored when its commit fails: here another process
// reads the file, so the commit cannot take it.
TEST_F(DBTest, AddWhoseCommitFailsStoresNothing) {
  // Reopened with a short wait for locks, so that the blocked commit gives up after about 20 ms.
  auto opened = DB::Open(dir_.path(), std::chrono::milliseconds(20));
  ASSERT_TRUE(opened.ok());
  db_ = std::move(*opened);
  // A plain BEGIN takes no lock; the SELECT after it takes the read lock, which is then held until
  // COMMIT.
  RawExec("BEGIN");
  RawValue("SELECT count(*) FROM entries");
  Result<DB::Added> added =
      db_->AddEntries({Remembered("Banana")}, {Food("2024-03-01", "08:00", 100)});
  // Ends the read before the assertions, so that a failing one does not leave the transaction
  // open.
  RawExec("COMMIT");
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().message.find("(SQLITE_BUSY)"), std::string::npos)
      << added.error().message;
  EXPECT_EQ(RawValue("SELECT count(*) FROM entries"), "0");
  EXPECT_EQ(RawValue("SELECT count(*) FROM daily_summary"), "0");
  EXPECT_TRUE(db_->SearchProducts("banana")->empty());
  EXPECT_FALSE(db_->FindProduct("banana", "")->has_value());
}

TEST_F(DBTest, HistoryIsTheLatestDaysWithRows) {
  // Days 1 to 45 of 2025, with the rows inserted out of order.
  for (int i = 45; i >= 1; --i) {
    char date[16];
    // Day 31 is 2025-01-31 and day 32 becomes 2025-02-01. The newest, 45, is 2025-02-14, and the
    // 30 latest days reach back to 16, which is 2025-01-16.
    std::snprintf(date, sizeof date, "2025-%02d-%02d", i <= 31 ? 1 : 2, i <= 31 ? i : i - 31);
    Add(Food(date, "08:00", i));
  }
  Result<std::vector<DailySummary>> history = db_->GetHistory(30);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 30u);
  EXPECT_EQ((*history)[0].Date, "2025-02-14");
  EXPECT_EQ((*history)[0].TotalConsumed, 45);
  EXPECT_EQ((*history)[29].Date, "2025-01-16");
  for (const DailySummary& d : *history) EXPECT_EQ(d.TargetKcal, 0);
  EXPECT_TRUE(db_->GetHistory(0)->empty());
}

// Many requests that add and delete on the same day at once: afterwards each
// day's totals equal the sums of its entries.
TEST_F(DBTest, TotalsStayRightUnderConcurrentChanges) {
  constexpr int kThreads = 8;
  constexpr int kOpsPerThread = 40;
  const std::string days[] = {"2025-03-14", "2025-03-15"};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread's number repeats the same choices on each run; only the
      // interleaving of the threads differs.
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<std::int64_t> mine;
      for (int i = 0; i < kOpsPerThread; ++i) {
        // A thread deletes only ids it added itself and drops each one after the attempt, so a
        // delete that finds no row is a real failure and not a race with another thread.
        if (!mine.empty() && rng() % 3 == 0) {
          if (!db_->DeleteEntry(mine.back()).ok()) ++failures;
          mine.pop_back();
          continue;
        }
        // About three in four adds go to the first day, which makes the threads collide on one
        // totals row while the second day still changes.
        const std::string& day = days[rng() % 4 == 0 ? 1 : 0];
        const std::int64_t kcal = static_cast<std::int64_t>(rng() % 900) + 1;
        Result<Entry> e = db_->AddEntry(rng() % 2 ? Food(day, "12:00", kcal)
                                                  : Exercise(day, "18:00", kcal));
        if (!e.ok()) {
          ++failures;
        } else {
          mine.push_back(e->ID);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  for (const std::string& day : days) {
    SCOPED_TRACE(day);
    Result<std::vector<Entry>> list = db_->GetEntriesByDate(day);
    ASSERT_TRUE(list.ok());
    Totals want{0, 0, 0};
    // The conditional picks which sum to add to; whatever is not food counts as burned.
    for (const Entry& e : *list) (e.Type == "food" ? want.consumed : want.burned) += e.Kcal;
    want.net = want.consumed - want.burned;
    ExpectTotals(*db_, day, want);
  }
}

}  // namespace
}  // namespace tallowen::db
