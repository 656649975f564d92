// Macros of entries and products: their two tables beside the four of every
// diary, written and removed with their rows, and rows left behind ignored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db_fixture.h"

namespace tallowen::db {
namespace {

using types::Entry;
using types::Macros;

Entry WithMacros(Entry e, Macros m) {
  e.Nutrients = m;
  return e;
}

// A diary as the program wrote it before macros: the four tables, a row in
// each, and nothing else.
void WriteOldDiary(const std::string& path) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  const char* sql = R"sql(
CREATE TABLE entries (id INTEGER PRIMARY KEY AUTOINCREMENT, date TEXT NOT NULL,
  time TEXT NOT NULL, type TEXT NOT NULL CHECK(type IN ('food', 'exercise')),
  description TEXT NOT NULL, kcal INTEGER NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE daily_summary (date TEXT PRIMARY KEY, total_consumed INTEGER NOT NULL DEFAULT 0,
  total_burned INTEGER NOT NULL DEFAULT 0, target_kcal INTEGER NOT NULL DEFAULT 0,
  net_kcal INTEGER NOT NULL DEFAULT 0);
CREATE TABLE weigh_ins (id INTEGER PRIMARY KEY AUTOINCREMENT, date TEXT NOT NULL,
  weight_kg REAL NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE products (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  brand TEXT NOT NULL DEFAULT '', serving_size REAL NOT NULL DEFAULT 0,
  serving_unit TEXT NOT NULL DEFAULT '', kcal_per_serving INTEGER NOT NULL,
  source TEXT NOT NULL DEFAULT 'ai', created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  last_used DATETIME DEFAULT CURRENT_TIMESTAMP);
INSERT INTO entries (date, time, type, description, kcal) VALUES ('2025-03-14', '08:00', 'food', 'Toast', 300);
INSERT INTO daily_summary VALUES ('2025-03-14', 300, 0, 0, 300);
INSERT INTO products (name, kcal_per_serving) VALUES ('Toast', 300);
)sql";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(raw);
}

// The store opened on a diary that WriteOldDiary made.
class DBOldDiaryTest : public DBTest {
 protected:
  void SetUp() override {
    WriteOldDiary(DBPath());
    DBTest::SetUp();
  }
};

TEST_F(DBOldDiaryTest, TablesAreAddedAndOldRowsReadWithoutMacros) {
  EXPECT_EQ(RawValue("SELECT group_concat(name, ',') FROM pragma_table_info('entry_nutrients')"),
            "entry_id,protein_g,carbs_g,fat_g");
  EXPECT_EQ(RawValue("SELECT group_concat(name, ',') FROM pragma_table_info('product_nutrients')"),
            "product_id,protein_g,carbs_g,fat_g");
  // The four tables are as they were.
  EXPECT_EQ(RawValue("SELECT group_concat(name, ',') FROM pragma_table_info('entries')"),
            "id,date,time,type,description,kcal,created_at");

  Result<std::vector<Entry>> old = db_->GetEntriesByDate("2025-03-14");
  ASSERT_TRUE(old.ok()) << old.error().message;
  ASSERT_EQ(old->size(), 1u);
  EXPECT_FALSE((*old)[0].Nutrients.Any());
  Result<DB::Day> day = db_->GetDay("2025-03-14", 0);
  ASSERT_TRUE(day.ok());
  EXPECT_FALSE(day->Summary.Nutrients.Any());
  Result<std::vector<types::AutocompleteResult>> found = db_->SearchProducts("toa");
  ASSERT_TRUE(found.ok() && found->size() == 1);
  EXPECT_FALSE((*found)[0].Nutrients.Any());

  // And the old file takes macros from now on.
  const Entry added = Add(WithMacros(Food("2025-03-14", "09:00", 200), {10, {}, 2.5}));
  EXPECT_EQ(RawValue("SELECT entry_id || ' ' || protein_g || ' ' || ifnull(carbs_g, '-') || ' ' "
                     "|| fat_g FROM entry_nutrients"),
            std::to_string(added.ID) + " 10.0 - 2.5");
  EXPECT_EQ(db_->GetDailySummary("2025-03-14", 0)->TotalConsumed, 500);
}

TEST_F(DBTest, MacrosRowsFollowTheirEntries) {
  const Entry oats = Add(WithMacros(Food("2025-03-14", "08:00", 380, "Oats"), {13.5, 60, 7}));
  const Entry tea = Add(Food("2025-03-14", "09:00", 20, "Tea"));
  EXPECT_EQ(oats.Nutrients, (Macros{13.5, 60, 7}));
  EXPECT_EQ(RawValue("SELECT count(*) FROM entry_nutrients"), "1");  // none for the tea

  // A change of other fields keeps the macros; a null removes one; the last
  // one removed takes the row with it.
  types::EntryChange kcal;
  kcal.Kcal = 400;
  EXPECT_EQ(db_->UpdateEntry(oats.ID, kcal)->Nutrients, (Macros{13.5, 60, 7}));
  types::EntryChange some;
  some.ProteinG = std::optional<double>();
  some.FatG = 8.0;
  EXPECT_EQ(db_->UpdateEntry(oats.ID, some)->Nutrients, (Macros{{}, 60, 8}));
  types::EntryChange rest;
  rest.CarbsG = std::optional<double>();
  rest.FatG = std::optional<double>();
  EXPECT_FALSE(db_->UpdateEntry(oats.ID, rest)->Nutrients.Any());
  EXPECT_EQ(RawValue("SELECT count(*) FROM entry_nutrients"), "0");
  types::EntryChange give;
  give.ProteinG = 1.0;
  EXPECT_EQ(db_->UpdateEntry(tea.ID, give)->Nutrients, (Macros{1, {}, {}}));

  ASSERT_TRUE(db_->DeleteEntry(tea.ID).ok());
  EXPECT_EQ(RawValue("SELECT count(*) FROM entry_nutrients"), "0");
}

TEST_F(DBTest, DayMacrosSumTheFoodThatKnowsThem) {
  Add(WithMacros(Food("2025-03-14", "08:00", 100), {0.1, {}, {}}));
  Add(WithMacros(Food("2025-03-14", "09:00", 100), {0.2, {}, 3}));
  Add(Food("2025-03-14", "10:00", 100));
  Add(WithMacros(Exercise("2025-03-14", "11:00", 300), {50, 50, 50}));
  Result<DB::Day> day = db_->GetDay("2025-03-14", 0);
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(day->Summary.Nutrients, (Macros{0.3, {}, 3}));
  Add(WithMacros(Food("2025-03-15", "08:00", 100), {{}, 0, {}}));
  EXPECT_EQ(db_->GetDay("2025-03-15", 0)->Summary.Nutrients, (Macros{{}, 0, {}}));
}

// Rows that another program left without their entry or product are never
// read, not even by a new row that is given the same id.
TEST_F(DBTest, OrphanedMacrosAreIgnored) {
  const Entry kept = Add(WithMacros(Food("2025-03-14", "08:00", 100, "kept"), {1, 2, 3}));
  const Entry gone = Add(WithMacros(Food("2025-03-14", "09:00", 100, "gone"), {4, 5, 6}));
  RawExec("DELETE FROM entries WHERE id = " + std::to_string(gone.ID));
  // The next entry is given the id of the one deleted, whose macros row is
  // still there, and the first product an id with a row too.
  RawExec("DELETE FROM sqlite_sequence");
  RawExec("INSERT INTO product_nutrients VALUES (1, 9, 9, 9), (77, 1, 1, 1)");
  RawExec("INSERT INTO entry_nutrients VALUES (999, 'text', NULL, x'00')");

  Result<DB::Day> day = db_->GetDay("2025-03-14", 0);
  ASSERT_TRUE(day.ok());
  ASSERT_EQ(day->Entries.size(), 1u);
  EXPECT_EQ(day->Summary.Nutrients, (Macros{1, 2, 3}));

  const Entry again = Add(Food("2025-03-15", "08:00", 50, "new"));
  EXPECT_EQ(again.ID, gone.ID);
  EXPECT_FALSE(db_->GetEntriesByDate("2025-03-15")->at(0).Nutrients.Any());
  // An imported entry, too, is not given the row left for its id.
  RawExec("INSERT INTO entry_nutrients VALUES (" + std::to_string(again.ID + 1) + ", 7, 7, 7)");
  ASSERT_TRUE(db_->Import({Food("2025-03-16", "08:00", 50, "imported")}, {}, true).ok());
  const std::vector<Entry> imported = db_->GetEntriesByDate("2025-03-16").value();
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].ID, again.ID + 1);
  EXPECT_FALSE(imported[0].Nutrients.Any());

  types::Product p;
  p.Name = "Plain";
  p.Source = "manual";
  ASSERT_TRUE(db_->SaveProduct(p).ok());
  Result<std::vector<types::AutocompleteResult>> found = db_->SearchProducts("plain");
  ASSERT_TRUE(found.ok() && found->size() == 1);
  EXPECT_FALSE((*found)[0].Nutrients.Any());
  EXPECT_EQ(RawValue("SELECT count(*) FROM product_nutrients WHERE product_id = 1"), "0");
  Result<std::optional<types::Product>> stored = db_->FindProduct("plain", "");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_FALSE((*stored)->Nutrients.Any());
}

// Suggestions give a product's macros whether the memory or the table
// answers them.
TEST_F(DBTest, ProductsKeepTheirMacros) {
  types::Product p;
  p.Name = "Skyr";
  p.KcalPerServing = 90;
  p.Source = "manual";
  p.Nutrients = {15, 5.5, {}};
  ASSERT_TRUE(db_->SaveProduct(p).ok());
  Result<std::vector<types::AutocompleteResult>> found = db_->SearchProducts("sky");
  ASSERT_TRUE(found.ok() && found->size() == 1);
  EXPECT_EQ((*found)[0].Nutrients, (Macros{15, 5.5, {}}));
  // A stamp that only SQLite orders rightly makes the table answer.
  RawExec("INSERT INTO products (name, kcal_per_serving, last_used) VALUES ('Skyr2', 1, 20250101)");
  found = db_->SearchProducts("sky");
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Nutrients, (Macros{15, 5.5, {}}));
  EXPECT_FALSE((*found)[1].Nutrients.Any());
  EXPECT_EQ((*db_->FindProduct("skyr", ""))->Nutrients, (Macros{15, 5.5, {}}));
}

// The batch stores every entry with the totals of each of its days, or
// nothing at all.
TEST_F(DBTest, BatchIsAllOrNothing) {
  Result<std::vector<Entry>> stored = db_->AddEntryBatch(
      {Food("2025-03-01", "08:00", 100), WithMacros(Food("2025-03-02", "08:00", 200), {5, 6, 7}),
       Exercise("2025-03-01", "18:00", 50)});
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[1].Nutrients, (Macros{5, 6, 7}));
  EXPECT_LT((*stored)[0].ID, (*stored)[2].ID);
  EXPECT_EQ(RawValue("SELECT group_concat(date || ':' || net_kcal) FROM "
                     "(SELECT * FROM daily_summary ORDER BY date)"),
            "2025-03-01:50,2025-03-02:200");

  RawExec("CREATE TRIGGER no_fourth BEFORE INSERT ON daily_summary "
          "WHEN NEW.date = '2025-03-04' BEGIN SELECT RAISE(ABORT, 'totals refused'); END");
  Result<std::vector<Entry>> refused = db_->AddEntryBatch(
      {WithMacros(Food("2025-03-03", "08:00", 1), {1, 1, 1}), Food("2025-03-04", "08:00", 2),
       Food("2025-03-05", "08:00", 3)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "constraint failed: totals refused (1811)");
  EXPECT_EQ(RawValue("SELECT count(*) FROM entries"), "3");
  EXPECT_EQ(RawValue("SELECT count(*) FROM entry_nutrients"), "1");
  EXPECT_EQ(RawValue("SELECT count(*) FROM daily_summary"), "2");
  EXPECT_TRUE(db_->GetEntriesByDate("2025-03-03")->empty());
}

}  // namespace
}  // namespace tallowen::db
