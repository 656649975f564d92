// Timing of the diary store's calls against realistic diaries of 1, 5 and 20
// years: about 8 entries a day, a weigh-in most days, 5,000 products; and a
// 5-year diary with 100,000 products for the suggestions.
//
//   build/db_bench [--benchmark_filter=DayView]
//
// The day view is timed as the page asks for it again and again (DayView:
// kept from the last read) and for a new day each time (DayViewOfNewDays:
// read in full); the reads also on 4 threads at once. MeasuredTarget is what
// a measured target adds to a day view. SearchBySQL and LookupBySQL time
// the suggestion query and the lookup by name as plain SQL, what the store
// would cost without its product memory.
//
// The stores live in a temporary folder that is removed at the end.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <random>
#include <string>

#include "base/clock.h"
#include "calc/calc.h"
#include "db/db.h"

namespace {

using tallowen::Result;
using tallowen::db::DB;

constexpr char kLastDay[] = "2025-03-14";
constexpr int kProducts = 5000;
constexpr int kManyProducts = 100000;

// A folder under the system's temporary folder; main removes it.
const std::string& benchRoot() {
  static const std::string root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tallowen-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return root;
}

void mustExec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err);
    std::abort();
  }
}

sqlite3_stmt* mustPrepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
  return s;
}

void mustStep(sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE) std::abort();
  sqlite3_reset(s);
}

void bindText(sqlite3_stmt* s, int pos, const std::string& v) {
  sqlite3_bind_text(s, pos, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string dayText(std::chrono::sys_days d) {
  return tallowen::base::FormatDate(tallowen::base::Timestamp{d, 0});
}

// Fills a new store's file in one transaction: one commit instead of one disk
// sync per row.
void seed(const std::string& path, int years, int productCount) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  mustExec(db, "BEGIN");
  sqlite3_stmt* entry = mustPrepare(
      db, "INSERT INTO entries (date, time, type, description, kcal, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?)");
  sqlite3_stmt* weigh = mustPrepare(
      db, "INSERT INTO weigh_ins (date, weight_kg, created_at) VALUES (?, ?, ?)");
  sqlite3_stmt* product = mustPrepare(
      db, "INSERT INTO products (name, brand, serving_size, serving_unit, kcal_per_serving, "
          "source, created_at, last_used) VALUES (?, ?, ?, 'g', ?, 'ai', ?, ?)");

  std::mt19937 rng(42);
  const auto last = std::chrono::sys_days(std::chrono::year(2025) / 3 / 14);
  const int days = years * 365;
  const char* meals[] = {"Porridge with banana", "Coffee with milk", "Chicken salad",
                         "Apple", "Pasta bolognese", "Yoghurt", "Dark chocolate"};
  for (int i = days - 1; i >= 0; --i) {
    const std::string date = dayText(last - std::chrono::days(i));
    for (int k = 0; k < 8; ++k) {
      const bool exercise = k == 7;
      char time[8];
      std::snprintf(time, sizeof time, "%02d:%02d", 7 + k * 2, static_cast<int>(rng() % 60));
      bindText(entry, 1, date);
      bindText(entry, 2, time);
      bindText(entry, 3, exercise ? "exercise" : "food");
      bindText(entry, 4, exercise ? "Ran 5k" : meals[k]);
      sqlite3_bind_int64(entry, 5, 50 + static_cast<int>(rng() % 600));
      bindText(entry, 6, date + " " + time + ":00");
      mustStep(entry);
    }
    if (rng() % 10 < 8) {
      bindText(weigh, 1, date);
      sqlite3_bind_double(weigh, 2, 70 + (rng() % 200) / 10.0);
      bindText(weigh, 3, date + " 06:30:00");
      mustStep(weigh);
    }
  }
  const char* foods[] = {"Banana", "Bread", "Cheese", "Rice", "Soup", "Muesli", "Tofu",
                         "Bagel", "Noodles", "Salad", "Juice", "Cake", "Pizza", "Curry",
                         "Beans", "Oats", "Wrap", "Tea", "Milk", "Egg"};
  const char* brands[] = {"", "", "", "Mars", "Nestle", "Kellogg", "Danone", "Heinz"};
  for (int i = 0; i < productCount; ++i) {
    const std::string name =
        std::string(foods[rng() % std::size(foods)]) + " " + std::to_string(i);
    const std::string stamp = dayText(last - std::chrono::days(rng() % days)) + " 12:00:00";
    bindText(product, 1, name);
    bindText(product, 2, brands[rng() % std::size(brands)]);
    sqlite3_bind_double(product, 3, 100);
    sqlite3_bind_int64(product, 4, 50 + static_cast<int>(rng() % 500));
    bindText(product, 5, stamp);
    bindText(product, 6, stamp);
    mustStep(product);
  }
  mustExec(db,
           "INSERT INTO daily_summary (date, total_consumed, total_burned, target_kcal, net_kcal) "
           "SELECT date, SUM(CASE WHEN type = 'food' THEN kcal ELSE 0 END), "
           "SUM(CASE WHEN type = 'exercise' THEN kcal ELSE 0 END), 0, "
           "SUM(CASE WHEN type = 'food' THEN kcal ELSE -kcal END) FROM entries GROUP BY date");
  sqlite3_finalize(entry);
  sqlite3_finalize(weigh);
  sqlite3_finalize(product);
  mustExec(db, "COMMIT");
  sqlite3_close(db);
}

struct Store {
  std::string dir;
  std::unique_ptr<DB> db;
};

std::map<std::pair<int, int>, Store> stores;
std::mutex storesMu;  // benchmarks on several threads ask at once

// The store of a diary of `years` years and `products` products, built on
// first use.
Store& storeOf(int years, int products = kProducts) {
  std::lock_guard<std::mutex> lock(storesMu);
  auto it = stores.find({years, products});
  if (it != stores.end()) return it->second;
  Store s;
  s.dir = benchRoot() + "/" + std::to_string(years) + "y" + std::to_string(products) + "p";
  Result<std::unique_ptr<DB>> db = DB::Open(s.dir);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message.c_str());
    std::abort();
  }
  seed(s.dir + "/tallowen.db", years, products);
  s.db = std::move(*db);
  return stores.emplace(std::make_pair(years, products), std::move(s)).first->second;
}

void check(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("store call failed");
}

// What the day view asks of the store for one day, as the page asks again.
void BM_DayView(benchmark::State& state) {
  DB& db = *storeOf(static_cast<int>(state.range(0))).db;
  for (auto _ : state) {
    auto day = db.GetDay(kLastDay, 2160);
    check(day.ok() && !day->Entries.empty(), state);
    benchmark::DoNotOptimize(day);
  }
}

// The day view of a different day each time, beyond what the store keeps.
void BM_DayViewOfNewDays(benchmark::State& state) {
  DB& db = *storeOf(static_cast<int>(state.range(0))).db;
  const auto last = std::chrono::sys_days(std::chrono::year(2025) / 3 / 14);
  int i = 0;
  for (auto _ : state) {
    auto day = db.GetDay(dayText(last - std::chrono::days(i++ % 64)), 2160);
    check(day.ok() && !day->Entries.empty(), state);
    benchmark::DoNotOptimize(day);
  }
}

void BM_History30(benchmark::State& state) {
  DB& db = *storeOf(static_cast<int>(state.range(0))).db;
  for (auto _ : state) {
    auto history = db.GetHistory(30);
    check(history.ok() && history->size() == 30, state);
    benchmark::DoNotOptimize(history);
  }
}

void BM_WeightHistory(benchmark::State& state) {
  DB& db = *storeOf(static_cast<int>(state.range(0))).db;
  for (auto _ : state) {
    auto history = db.GetWeightHistory();
    check(history.ok() && history->size() == 90, state);
    benchmark::DoNotOptimize(history);
  }
}

// What a day view with a measured target adds: the energy log (28 days
// with a food entry, the weigh-ins of 766 days), kept from the last read,
// and the trend and the expenditure worked from it.
void BM_MeasuredTarget(benchmark::State& state) {
  DB& db = *storeOf(static_cast<int>(state.range(0))).db;
  const tallowen::types::Config cfg;
  const std::int64_t today =
      std::chrono::sys_days(std::chrono::year(2025) / 3 / 15).time_since_epoch().count();
  for (auto _ : state) {
    auto log = db.GetEnergyLog("2025-02-15", "2025-03-15", "2023-02-07");
    check(log.ok() && (*log)->LoggedDays.size() == 28, state);
    const std::vector<double> trend = tallowen::calc::TrendWeights((*log)->WeighIns);
    auto e = tallowen::calc::MeasureExpenditure(cfg, (*log)->LoggedDays, (*log)->WeighIns, trend,
                                                today - 28, today - 1);
    benchmark::DoNotOptimize(e);
  }
}

// The energy log read in full: a window of another day each time, beyond
// the two the store keeps.
void BM_EnergyLogOfNewDays(benchmark::State& state) {
  DB& db = *storeOf(static_cast<int>(state.range(0))).db;
  const auto last = std::chrono::sys_days(std::chrono::year(2025) / 3 / 14);
  int i = 0;
  for (auto _ : state) {
    const auto to = last - std::chrono::days(i++ % 64);
    auto log = db.GetEnergyLog(dayText(to - std::chrono::days(28)), dayText(to),
                               dayText(to - std::chrono::days(766)));
    check(log.ok() && !(*log)->WeighIns.empty(), state);
    benchmark::DoNotOptimize(log);
  }
}

void BM_SearchProducts(benchmark::State& state) {
  DB& db = *storeOf(5, static_cast<int>(state.range(0))).db;
  check(db.SearchProducts("warm").ok(), state);  // the first search reads the products
  for (auto _ : state) {
    auto found = db.SearchProducts("ban");
    check(found.ok() && found->size() == 10, state);
    benchmark::DoNotOptimize(found);
  }
}

// A text that no product holds: every product is looked at.
void BM_SearchProductsNoMatch(benchmark::State& state) {
  DB& db = *storeOf(5, static_cast<int>(state.range(0))).db;
  check(db.SearchProducts("warm").ok(), state);
  for (auto _ : state) {
    auto found = db.SearchProducts("zzq");
    check(found.ok() && found->empty(), state);
    benchmark::DoNotOptimize(found);
  }
}

// A search after another process changed a product: the store reads the
// products afresh first.
void BM_SearchAfterAChangeElsewhere(benchmark::State& state) {
  const Store& store = storeOf(5, static_cast<int>(state.range(0)));
  sqlite3* other = nullptr;
  if (sqlite3_open((store.dir + "/tallowen.db").c_str(), &other) != SQLITE_OK) std::abort();
  // A value other than the one stored, or SQLite writes nothing.
  sqlite3_stmt* change =
      mustPrepare(other, "UPDATE products SET kcal_per_serving = kcal_per_serving % 2 + 1 "
                         "WHERE id = 1");
  for (auto _ : state) {
    state.PauseTiming();
    mustStep(change);
    state.ResumeTiming();
    auto found = store.db->SearchProducts("ban");
    check(found.ok() && found->size() == 10, state);
  }
  sqlite3_finalize(change);
  sqlite3_close(other);
}

// What the store would cost without its product memory: the suggestion
// query and the lookup by name as plain SQL on a connection of their own,
// with the products' name index (LIKE with a leading % and LOWER() cannot
// use it, so both scan the table).
void sqlOnly(benchmark::State& state, const char* sql, const char* a, const char* b,
             int rows) {
  const Store& store = storeOf(5, static_cast<int>(state.range(0)));
  sqlite3* db = nullptr;
  if (sqlite3_open((store.dir + "/tallowen.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_stmt* q = mustPrepare(db, sql);
  for (auto _ : state) {
    sqlite3_bind_text(q, 1, a, -1, SQLITE_STATIC);
    sqlite3_bind_text(q, 2, b, -1, SQLITE_STATIC);
    int n = 0;
    while (sqlite3_step(q) == SQLITE_ROW) ++n;
    sqlite3_reset(q);
    check(n == rows, state);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
}

constexpr char kSuggestionSQL[] =
    "SELECT name, brand, kcal_per_serving, serving_size, serving_unit, protein_g, carbs_g, "
    "fat_g FROM products LEFT JOIN product_nutrients ON product_id = id "
    "WHERE name LIKE ? OR brand LIKE ? ORDER BY last_used DESC LIMIT 10";
constexpr char kLookupSQL[] =
    "SELECT id FROM products WHERE LOWER(name) = LOWER(?) "
    "AND (brand = '' OR LOWER(brand) = LOWER(?)) LIMIT 1";

void BM_SearchBySQL(benchmark::State& state) {
  sqlOnly(state, kSuggestionSQL, "%ban%", "%ban%", 10);
}
void BM_SearchBySQLNoMatch(benchmark::State& state) {
  sqlOnly(state, kSuggestionSQL, "%zzq%", "%zzq%", 0);
}
// A name that no product has, as for a food the add has not met before.
void BM_LookupBySQL(benchmark::State& state) { sqlOnly(state, kLookupSQL, "Kiwi", "", 0); }

// The memory's lookup, through the store's call (which also refreshes
// last_used, and so commits, when it finds one): a name it does not hold.
void BM_LookupNewName(benchmark::State& state) {
  DB& db = *storeOf(5, static_cast<int>(state.range(0))).db;
  check(db.FindProduct("Kiwi", "").ok(), state);
  for (auto _ : state) {
    auto found = db.FindProduct("Kiwi", "");
    check(found.ok() && !found->has_value(), state);
  }
}

// A banana at noon, the entry the adds below store.
tallowen::types::Entry banana105() {
  tallowen::types::Entry e;
  e.Time = "12:00";
  e.Type = "food";
  e.Description = "Banana";
  e.Kcal = 105;
  return e;
}

// One add as the entry endpoint makes it: two foods the memory knows, two
// entries with their totals, one commit.
void BM_AddTwoFoods(benchmark::State& state) {
  DB& db = *storeOf(static_cast<int>(state.range(0))).db;
  const auto first = std::chrono::sys_days(std::chrono::year(2027) / 1 / 1);
  tallowen::types::Product banana;
  banana.Name = "Banana";
  banana.KcalPerServing = 105;
  tallowen::types::Product shake = banana;
  shake.Name = "Protein shake";
  shake.Brand = "Myprotein";
  tallowen::types::Entry e = banana105();
  static int added = 0;
  for (auto _ : state) {
    e.Date = dayText(first + std::chrono::days(added++ / 4));
    tallowen::types::Entry second = e;
    second.Description = "Protein shake (Myprotein)";
    auto done = db.AddEntries({banana, shake}, {e, second});
    check(done.ok() && done->Failure.ok() && done->Entries.size() == 2, state);
  }
}

// One entry with its recomputation in one transaction, committed. Eight
// entries go to each new day, as in the seeded diary, so that the day's sums
// stay the size they have in use.
void BM_AddEntry(benchmark::State& state) {
  DB& db = *storeOf(static_cast<int>(state.range(0))).db;
  const auto first = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);
  tallowen::types::Entry e = banana105();
  static int added = 0;
  for (auto _ : state) {
    e.Date = dayText(first + std::chrono::days(added++ / 8));
    check(db.AddEntry(e).ok(), state);
  }
}

// SQLite's own cost of committing one inserted row, on a second connection
// to the same file: the floor under AddEntry.
void BM_CommitOfOneInsert(benchmark::State& state) {
  const Store& store = storeOf(static_cast<int>(state.range(0)));
  sqlite3* db = nullptr;
  if (sqlite3_open((store.dir + "/tallowen.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_stmt* insert = mustPrepare(
      db, "INSERT INTO entries (date, time, type, description, kcal) "
          "VALUES ('2025-03-16', '12:00', 'food', 'Banana', 105)");
  for (auto _ : state) mustStep(insert);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

#define DIARY_SIZES ->Arg(1)->Arg(5)->Arg(20)->ArgName("years")->Unit(benchmark::kMicrosecond)
#define ON_FOUR_THREADS ->Arg(5)->ArgName("years")->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_DayView) DIARY_SIZES;
BENCHMARK(BM_DayView) ON_FOUR_THREADS;
BENCHMARK(BM_DayViewOfNewDays) DIARY_SIZES;
BENCHMARK(BM_DayViewOfNewDays) ON_FOUR_THREADS;
BENCHMARK(BM_History30) DIARY_SIZES;
BENCHMARK(BM_History30) ON_FOUR_THREADS;
BENCHMARK(BM_WeightHistory) DIARY_SIZES;
BENCHMARK(BM_MeasuredTarget) DIARY_SIZES;
BENCHMARK(BM_EnergyLogOfNewDays) DIARY_SIZES;
// On the 5-year diary.
#define PRODUCT_COUNTS ->Arg(kProducts)->Arg(kManyProducts)->ArgName("products")->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_SearchProducts) PRODUCT_COUNTS;
BENCHMARK(BM_SearchProductsNoMatch) PRODUCT_COUNTS;
BENCHMARK(BM_SearchAfterAChangeElsewhere) PRODUCT_COUNTS;
BENCHMARK(BM_SearchBySQL) PRODUCT_COUNTS;
BENCHMARK(BM_SearchBySQLNoMatch) PRODUCT_COUNTS;
BENCHMARK(BM_LookupBySQL) PRODUCT_COUNTS;
BENCHMARK(BM_LookupNewName) PRODUCT_COUNTS;
BENCHMARK(BM_AddEntry) DIARY_SIZES;
BENCHMARK(BM_AddTwoFoods) DIARY_SIZES;
BENCHMARK(BM_CommitOfOneInsert) DIARY_SIZES;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stores.clear();
  std::error_code ec;
  std::filesystem::remove_all(benchRoot(), ec);
  return 0;
}
