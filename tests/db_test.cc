#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "db_fixture.h"

namespace tallowen::db {
namespace {

using namespace std::chrono;

TEST_F(DBTest, NewFolderGetsTheSchema) {
  struct Table {
    const char* name;
    const char* columns;
  };
  const Table tables[] = {
      {"entries", "id,date,time,type,description,kcal,created_at"},
      {"daily_summary", "date,total_consumed,total_burned,target_kcal,net_kcal"},
      {"weigh_ins", "id,date,weight_kg,created_at"},
      {"products",
       "id,name,brand,serving_size,serving_unit,kcal_per_serving,source,created_at,last_used"},
      {"entry_nutrients", "entry_id,protein_g,carbs_g,fat_g"},
      {"product_nutrients", "product_id,protein_g,carbs_g,fat_g"},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(RawValue(std::string("SELECT group_concat(name, ',') FROM pragma_table_info('") +
                       t.name + "')"),
              t.columns);
  }
  EXPECT_EQ(RawValue("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                     "WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name)"),
            "idx_entries_date,idx_products_name,idx_weigh_ins_date");
  EXPECT_EQ(RawValue("SELECT group_concat(tbl_name || '.' || name, ',') FROM (SELECT * FROM "
                     "sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%' "
                     "ORDER BY name)"),
            "entries.idx_entries_date,products.idx_products_name,weigh_ins.idx_weigh_ins_date");
  EXPECT_EQ(RawValue("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), "1");
}

TEST_F(DBTest, ReopeningKeepsRows) {
  Add(Food("2025-03-14", "08:05", 105, "Banana"));
  ASSERT_TRUE(db_->AddWeighIn("2025-03-14", 79.4).ok());
  types::Product p;
  p.Name = "Banana";
  p.Source = "ai";
  ASSERT_TRUE(db_->SaveProduct(p).ok());
  ASSERT_TRUE(db_->Close().ok());
  // A closed store refuses work instead of touching a released handle.
  EXPECT_FALSE(db_->GetEntriesByDate("2025-03-14").ok());

  Result<std::unique_ptr<DB>> again = DB::Open(dir_.path());
  ASSERT_TRUE(again.ok()) << again.error().message;
  Result<std::vector<types::Entry>> entries = (*again)->GetEntriesByDate("2025-03-14");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Description, "Banana");
  EXPECT_EQ((*again)->GetDailySummary("2025-03-14", 0)->TotalConsumed, 105);
  EXPECT_EQ(*(*again)->GetLatestWeight(), 79.4);
  EXPECT_EQ((*again)->SearchProducts("ban")->size(), 1u);
}

TEST(DBNewTest, FindsAndCreatesTheDataFolder) {
  testing::TempDir dir;
  {
    const std::string nested = dir.File("a/b");
    testing::ScopedDataDir env(nested);
    Result<std::unique_ptr<DB>> db = DB::New();
    ASSERT_TRUE(db.ok()) << db.error().message;
    struct stat st {};
    ASSERT_EQ(::stat((nested + "/tallowen.db").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  {
    testing::WriteFile(dir.File("plain"), "x");
    testing::ScopedDataDir env(dir.File("plain"));
    Result<std::unique_ptr<DB>> db = DB::New();
    ASSERT_FALSE(db.ok());
    EXPECT_NE(db.error().message.find("not a directory"), std::string::npos)
        << db.error().message;
  }
}

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The diary is its owner's alone: what the store creates is 0600 (the file
// and, following it, the journal) or 0700 (folders), whatever the umask
// lets through; what exists keeps its mode.
TEST(DBModesTest, CreatedPrivateExistingKept) {
  const mode_t oldMask = ::umask(022);
  testing::TempDir dir;
  {
    const std::string nested = dir.File("a/b");
    ASSERT_TRUE(DB::Open(nested).ok());
    EXPECT_EQ(ModeOf(dir.File("a")), 0700);
    EXPECT_EQ(ModeOf(nested), 0700);
    EXPECT_EQ(ModeOf(nested + "/tallowen.db"), 0600);

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((nested + "/tallowen.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN; INSERT INTO weigh_ins (date, weight_kg) VALUES ('d', 1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(ModeOf(nested + "/tallowen.db-journal"), 0600);
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  {
    const std::string open = dir.File("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    testing::WriteFile(open + "/tallowen.db", "");
    ASSERT_EQ(::chmod((open + "/tallowen.db").c_str(), 0644), 0);
    ASSERT_TRUE(DB::Open(open).ok());
    EXPECT_EQ(ModeOf(open), 0755);
    EXPECT_EQ(ModeOf(open + "/tallowen.db"), 0644);
  }
  ::umask(oldMask);
}

TEST_F(DBTest, BadTypeIsRefusedByTheCheckConstraint) {
  Result<types::Entry> r = db_->AddEntry(Make("2025-03-14", "08:00", "snack", 100, "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "constraint failed: CHECK constraint failed: type IN ('food', 'exercise') (275)");
  EXPECT_EQ(RawValue("SELECT count(*) FROM entries"), "0");
  EXPECT_EQ(RawValue("SELECT count(*) FROM daily_summary"), "0");
}

TEST_F(DBTest, IdsAreNeverReused) {
  Add(Food("2025-03-14", "08:00", 1));
  const types::Entry last = Add(Food("2025-03-14", "09:00", 2));
  ASSERT_TRUE(db_->DeleteEntry(last.ID).ok());
  EXPECT_GT(Add(Food("2025-03-14", "10:00", 3)).ID, last.ID);

  ASSERT_TRUE(db_->AddWeighIn("2025-03-14", 80).ok());
  const std::int64_t w = db_->AddWeighIn("2025-03-14", 81)->ID;
  RawExec("DELETE FROM weigh_ins WHERE id = " + std::to_string(w));
  EXPECT_GT(db_->AddWeighIn("2025-03-14", 82)->ID, w);
}

const char kBusy[] = "database is locked (5) (SQLITE_BUSY)";

// Another process holding the file's lock makes a write wait for it, five
// seconds at most, and then fail with the busy error.
TEST_F(DBTest, LockedFileMakesWritesWait) {
  RawExec("BEGIN IMMEDIATE");
  const auto start = steady_clock::now();
  Result<types::WeighIn> given = db_->AddWeighIn("2025-03-14", 80);
  const auto waited = steady_clock::now() - start;
  ASSERT_FALSE(given.ok());
  EXPECT_EQ(given.error().message, kBusy);
  EXPECT_GE(waited, milliseconds(4900));
  EXPECT_LT(waited, milliseconds(8000));
  RawExec("ROLLBACK");

  // A lock let go during the wait lets the write through.
  RawExec("BEGIN IMMEDIATE");
  auto add = std::async(std::launch::async,
                        [this] { return db_->AddEntry(Food("2025-03-14", "09:00", 1)); });
  EXPECT_EQ(add.wait_for(milliseconds(300)), std::future_status::timeout);
  RawExec("COMMIT");
  Result<types::Entry> added = add.get();
  EXPECT_TRUE(added.ok()) << added.error().message;
}

// Every operation gives the same error text once the wait is over.
TEST_F(DBTest, LockedFileFailsWithBusy) {
  auto opened = DB::Open(dir_.path(), milliseconds(20));
  ASSERT_TRUE(opened.ok());
  db_ = std::move(*opened);
  const types::Entry kept = Add(Food("2025-03-14", "08:00", 100));
  const std::string busy = kBusy;
  types::Product p;
  p.Name = "Banana";

  RawExec("BEGIN IMMEDIATE");
  Result<types::Entry> add = db_->AddEntry(Food("2025-03-14", "09:00", 1));
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().message, busy);
  Status del = db_->DeleteEntry(kept.ID);
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.message(), busy);
  EXPECT_EQ(db_->AddWeighIn("", 80).error().message, busy);
  EXPECT_EQ(db_->SaveProduct(p).message(), busy);
  // A write lock still lets readers in.
  EXPECT_EQ(db_->GetEntriesByDate("2025-03-14")->size(), 1u);
  RawExec("COMMIT");

  RawExec("BEGIN EXCLUSIVE");
  Result<std::vector<types::Entry>> read = db_->GetEntriesByDate("2025-03-14");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, busy);
  Result<std::string> backup = db_->Backup(nullptr);
  ASSERT_FALSE(backup.ok());
  EXPECT_EQ(backup.error().message, busy);
  RawExec("COMMIT");

  EXPECT_TRUE(db_->AddEntry(Food("2025-03-14", "09:00", 1)).ok());
  EXPECT_EQ(db_->GetDailySummary("2025-03-14", 0)->TotalConsumed, 101);
}

// The reads that a caller may tell not to wait, each giving its error, or
// none when it read.
template <class T>
std::optional<Error> failure(const Result<T>& r) {
  return r ? std::nullopt : std::optional<Error>(r.error());
}
struct WaitingRead {
  const char* name;
  std::function<std::optional<Error>(DB&, DB::Wait)> read;
};
const WaitingRead kWaitingReads[] = {
    {"day view", [](DB& db, DB::Wait w) { return failure(db.GetDay("2025-03-14", 0, w)); }},
    {"history", [](DB& db, DB::Wait w) { return failure(db.GetHistory(30, w)); }},
    {"weight history", [](DB& db, DB::Wait w) { return failure(db.GetWeightHistory(w)); }},
    {"suggestions", [](DB& db, DB::Wait w) { return failure(db.SearchProducts("ba", w)); }},
    {"range",
     [](DB& db, DB::Wait w) { return failure(db.GetRange("2025-03-01", "2025-03-31", w)); }},
};

// Told not to wait, a read fails at once with the would-block error where
// it would wait: for another program's exclusive lock on the file, or for a
// change of this store that waits for another program's write lock. Its
// connections keep the busy timeout for reads that may wait, and once the
// locks go it reads the state that the change left.
TEST_F(DBTest, ReadsThatMayNotWaitFailAtOnce) {
  // The store's connections take and drop shared locks while they retry, so
  // the other connection's COMMIT waits for them rather than failing.
  sqlite3_busy_timeout(Raw(), 10000);
  auto opened = DB::Open(dir_.path(), milliseconds(3000));
  ASSERT_TRUE(opened.ok());
  db_ = std::move(*opened);
  Add(Food("2025-03-14", "08:00", 100));
  types::Product banana;
  banana.Name = "Banana";
  ASSERT_TRUE(db_->SaveProduct(banana).ok());
  // The product memory is loaded by a read that may wait.
  ASSERT_TRUE(db_->SearchProducts("ba", DB::Wait::kMay).ok());
  for (const WaitingRead& r : kWaitingReads) EXPECT_FALSE(r.read(*db_, DB::Wait::kNever));

  // Values read once are kept, and the look before one is given takes no
  // lock: another program's lock that has changed nothing yet holds up only
  // the reads that go to the file.
  RawExec("BEGIN EXCLUSIVE");
  for (const WaitingRead& r : kWaitingReads) {
    SCOPED_TRACE(r.name);
    std::optional<Error> e = r.read(*db_, DB::Wait::kNever);
    if (std::string_view(r.name) == "range") {
      ASSERT_TRUE(e.has_value());
      EXPECT_TRUE(e->IsWouldBlock()) << e->message;
    } else {
      EXPECT_FALSE(e.has_value()) << e->message;
    }
  }
  RawExec("COMMIT");
  // A change here leaves nothing kept.
  Add(Food("2025-03-14", "12:00", 5));

  RawExec("BEGIN EXCLUSIVE");
  for (const WaitingRead& r : kWaitingReads) {
    SCOPED_TRACE(r.name);
    const auto start = steady_clock::now();
    std::optional<Error> e = r.read(*db_, DB::Wait::kNever);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->IsWouldBlock()) << e->message;
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  }
  const auto start = steady_clock::now();
  std::optional<Error> waited = kWaitingReads[0].read(*db_, DB::Wait::kMay);
  EXPECT_GE(steady_clock::now() - start, milliseconds(2900));
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->message, kBusy);
  RawExec("COMMIT");

  // A write lock lets reads of the file in: only the weigh-in that waits
  // for it, holding the store, can make a read say it would wait.
  RawExec("BEGIN IMMEDIATE");
  auto weighIn = std::async(std::launch::async, [this] { return db_->AddWeighIn("2025-03-14", 81); });
  const auto deadline = steady_clock::now() + milliseconds(2500);
  auto blocked = [this](const WaitingRead& r) {
    std::optional<Error> e = r.read(*db_, DB::Wait::kNever);
    return e && e->IsWouldBlock();
  };
  // The range is never kept, so polling with it keeps nothing either.
  while (!blocked(kWaitingReads[4]) && steady_clock::now() < deadline) std::this_thread::yield();
  for (const WaitingRead& r : kWaitingReads) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(blocked(r));
  }
  RawExec("COMMIT");
  ASSERT_TRUE(weighIn.get().ok());
  for (const WaitingRead& r : kWaitingReads) {
    SCOPED_TRACE(r.name);
    std::optional<Error> e = r.read(*db_, DB::Wait::kNever);
    EXPECT_FALSE(e.has_value()) << e->message;
  }
  EXPECT_EQ(db_->GetDay("2025-03-14", 0, DB::Wait::kNever)->LatestWeight, 81);
  EXPECT_EQ(db_->SearchProducts("ba", DB::Wait::kNever)->size(), 1u);
}

// A change and the recomputation of its day's totals commit together: when
// the recomputation fails, the change is undone and its error returned.
TEST_F(DBTest, FailedRecomputationUndoesTheChange) {
  const types::Entry kept = Add(Food("2025-03-14", "08:00", 100));
  RawExec("CREATE TRIGGER no_totals BEFORE UPDATE ON daily_summary "
          "BEGIN SELECT RAISE(ABORT, 'totals refused'); END");

  Result<types::Entry> add = db_->AddEntry(Food("2025-03-14", "09:00", 50));
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().message, "constraint failed: totals refused (1811)");
  Status del = db_->DeleteEntry(kept.ID);
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.message(), "constraint failed: totals refused (1811)");

  EXPECT_EQ(RawValue("SELECT group_concat(kcal) FROM entries"), "100");
  EXPECT_EQ(db_->GetDailySummary("2025-03-14", 0)->TotalConsumed, 100);
}

const char kFresh[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?)";
const std::regex kStored(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// Added records carry the local clock in the local zone; read back, they
// carry the database's own stamp: UTC, whole seconds.
TEST_F(DBTest, FreshAndStoredStampForms) {
  struct Case {
    const char* zone;
    int offset;
    const char* zoneSuffix;  // a regular expression
  };
  const Case cases[] = {{"UTC", 0, "Z"}, {"Asia/Kolkata", 19800, "\\+05:30"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTZ tz(c.zone);
    const types::Entry fresh = Add(Make("", "", types::kFood, 1, c.zone));
    ASSERT_TRUE(fresh.CreatedAt.has_value());
    EXPECT_EQ(fresh.CreatedAt->OffsetSeconds, c.offset);
    const std::string text = base::FormatRFC3339(*fresh.CreatedAt);
    EXPECT_TRUE(std::regex_match(text, std::regex(kFresh + std::string(c.zoneSuffix)))) << text;
    EXPECT_EQ(fresh.Date, base::FormatDate(*fresh.CreatedAt));
    EXPECT_EQ(fresh.Time, base::FormatClock(*fresh.CreatedAt));

    Result<std::vector<types::Entry>> list = db_->GetEntriesByDate(fresh.Date);
    ASSERT_TRUE(list.ok());
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const types::Entry& e) { return e.ID == fresh.ID; });
    ASSERT_NE(it, list->end());
    const types::Entry& stored = *it;
    ASSERT_TRUE(stored.CreatedAt.has_value());
    EXPECT_EQ(stored.CreatedAt->OffsetSeconds, 0);
    EXPECT_TRUE(std::regex_match(base::FormatRFC3339(*stored.CreatedAt), kStored))
        << base::FormatRFC3339(*stored.CreatedAt);
    EXPECT_LE(abs(stored.CreatedAt->Time - fresh.CreatedAt->Time), seconds(1));

    Result<types::WeighIn> w = db_->AddWeighIn("", 80);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->CreatedAt.has_value());
    EXPECT_EQ(w->CreatedAt->OffsetSeconds, c.offset);
    EXPECT_EQ(w->Date, base::FormatDate(*w->CreatedAt));
    const types::WeighIn back = db_->GetWeightHistory()->front();
    ASSERT_EQ(back.ID, w->ID);
    EXPECT_TRUE(std::regex_match(base::FormatRFC3339(*back.CreatedAt), kStored));
    EXPECT_LE(abs(back.CreatedAt->Time - w->CreatedAt->Time), seconds(1));
  }
}

TEST_F(DBTest, StoredStampsAreReadInEveryForm) {
  struct Case {
    const char* stored;
    const char* want;  // FormatRFC3339 of what is read back
  };
  const Case cases[] = {
      {"2025-03-14 17:22:05", "2025-03-14T17:22:05Z"},
      {"2025-03-14T17:22:05", "2025-03-14T17:22:05Z"},
      {"2025-03-14 17:22:05.25", "2025-03-14T17:22:05.25Z"},
      {"2025-03-14T18:22:05+01:00", "2025-03-14T18:22:05+01:00"},
      {"2025-03-14 17:22", "2025-03-14T17:22:00Z"},
      {"2025-03-14", "2025-03-14T00:00:00Z"},
  };
  for (const Case& c : cases) {
    RawExec(std::string("INSERT INTO entries (date, time, type, description, kcal, created_at) "
                        "VALUES ('2025-03-14', '08:00', 'food', 'x', 1, '") +
            c.stored + "')");
  }
  Result<std::vector<types::Entry>> list = db_->GetEntriesByDate("2025-03-14");
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const types::Entry& e = (*list)[i];
    const Case& c = cases[e.ID - 1];
    ASSERT_TRUE(e.CreatedAt.has_value()) << c.stored;
    EXPECT_EQ(base::FormatRFC3339(*e.CreatedAt), c.want) << c.stored;
  }
}

// Another program's odd stamp on an entry or a weigh-in leaves the row
// readable with no stamp; on a product it still fails the lookup.
TEST_F(DBTest, MalformedStoredStamps) {
  const char* const odd[] = {"'yesterday'", "'2025-03-14 17:22:05 UTC'", "NULL", "42"};
  for (const char* stamp : odd) {
    SCOPED_TRACE(stamp);
    RawExec("DELETE FROM entries; DELETE FROM weigh_ins");
    RawExec(std::string("INSERT INTO entries (date, time, type, description, kcal, created_at) "
                        "VALUES ('2025-03-14', '08:00', 'food', 'x', 1, ") + stamp + ")");
    RawExec(std::string("INSERT INTO weigh_ins (date, weight_kg, created_at) "
                        "VALUES ('2025-03-14', 80, ") + stamp + ")");
    Result<std::vector<types::Entry>> day = db_->GetEntriesByDate("2025-03-14");
    ASSERT_TRUE(day.ok()) << day.error().message;
    ASSERT_EQ(day->size(), 1u);
    EXPECT_FALSE(day->front().CreatedAt.has_value());
    Result<std::vector<types::WeighIn>> history = db_->GetWeightHistory();
    ASSERT_TRUE(history.ok()) << history.error().message;
    ASSERT_EQ(history->size(), 1u);
    EXPECT_FALSE(history->front().CreatedAt.has_value());
  }
  RawExec("INSERT INTO products (name, kcal_per_serving, last_used) VALUES ('Banana', 105, 'soon')");
  EXPECT_FALSE(db_->FindProduct("banana", "").ok());
}

}  // namespace
}  // namespace tallowen::db
