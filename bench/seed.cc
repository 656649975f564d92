// Fills a data folder with a realistic diary for the benchmarks: YEARS years
// up to today of about 8 entries a day (an exercise every third day or so), a
// weigh-in on most days, and PRODUCTS remembered products, about 4 % of them
// matching "ban". The same arguments always give the same rows.
//
//   seed DIR [--years N] [--products P]     (defaults: 5 years, 5,000 products)
//
// The store itself creates the schema (db::DB::Open); the rows then go in
// through SQLite directly inside one transaction, since the store commits
// every row on its own and each commit waits for the disk.

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "db/db.h"

namespace {

using namespace std::chrono;

// One shape serves foods and exercises alike, so seedDiary can pick from either table through one
// reference. For an exercise, kcal is the energy burned.
struct Food {
  const char* name;
  // Empty when there is none, never null: seedDiary reads its first character.
  const char* brand;
  // The middle value; seedDiary shifts it by up to 20 either way. The lowest in the tables is 35,
  // so a stored value is at least 15.
  int kcal;
};

// What one person eats over the years, with the brand when the model would
// name one.
constexpr Food kFoods[] = {
    {"Banana", "", 105},           {"Porridge with milk", "", 310},
    {"Coffee with milk", "", 35},  {"Greek yogurt", "Fage", 146},
    {"Apple", "", 95},             {"Chicken salad sandwich", "", 420},
    {"Protein shake", "", 250},    {"Snickers Bar", "Mars", 250},
    {"Spaghetti bolognese", "", 650}, {"Green salad", "", 90},
    {"Banana bread", "", 326},     {"Cheese omelette", "", 330},
    {"Coca Cola 330ml", "Coca-Cola", 139}, {"Rice with vegetables", "", 420},
    {"Salmon fillet", "", 367},    {"Orange juice", "Tropicana", 110},
    {"Dark chocolate", "Lindt", 230}, {"Toast with butter", "", 190},
    {"Lentil soup", "", 230},      {"Protein pudding", "Lidl", 140},
    {"Pizza margherita", "", 800}, {"Hummus with carrots", "", 210},
    {"Beef burrito", "", 710},     {"Mixed nuts", "", 290},
};

constexpr Food kExercises[] = {
    {"Running 5K", "", 350}, {"Cycling 45 min", "", 420},
    {"Walking 30 min", "", 140}, {"Swimming 30 min", "", 300},
    {"Strength training 40 min", "", 220},
};

// Parts of remembered product names; "ban" is in 4 of the 100 foods.
constexpr const char* kProductFoods[] = {
    "banana", "banana bread", "banana chips", "banana smoothie", "apple", "apple pie",
    "pear", "orange", "grapes", "strawberries", "blueberries", "mango", "pineapple",
    "kiwi", "peach", "plum", "cherries", "watermelon", "melon", "avocado", "tomato",
    "cucumber", "carrot", "broccoli", "spinach", "potato", "sweet potato", "rice",
    "brown rice", "pasta", "spaghetti", "noodles", "couscous", "quinoa", "oats",
    "porridge", "muesli", "granola", "cornflakes", "bread", "rye bread", "bagel",
    "croissant", "muffin", "pancakes", "waffles", "egg", "omelette", "bacon",
    "sausage", "ham", "chicken breast", "chicken wings", "turkey", "beef steak",
    "minced beef", "pork chop", "lamb", "salmon", "tuna", "cod", "prawns", "tofu",
    "lentils", "chickpeas", "beans", "hummus", "falafel", "cheese", "cheddar",
    "mozzarella", "feta", "yogurt", "greek yogurt", "milk", "oat milk", "butter",
    "olive oil", "peanut butter", "jam", "honey", "chocolate", "dark chocolate",
    "cookies", "crisps", "popcorn", "ice cream", "cake", "doughnut", "pizza",
    "burger", "fries", "burrito", "sushi", "soup", "salad", "sandwich", "wrap",
    "protein bar", "protein shake",
};
// Put straight before the food name, so each one but the empty one ends in a space.
constexpr const char* kQualifiers[] = {
    "", "organic ", "low-fat ", "large ", "small ", "wholegrain ", "frozen ",
    "fresh ", "dried ", "grilled ", "baked ", "roasted ", "sweetened ", "unsweetened ",
    "salted ", "spicy ", "classic ", "homemade ", "light ", "mini ", "extra ",
    "vanilla ", "chocolate ", "honey ", "smoked ",
};
// The blank is repeated to give it more weight: it fills 10 of the 50 slots, so about one product
// in five has no brand.
constexpr const char* kBrands[] = {
    "", "", "", "", "", "", "", "", "", "",  // most remembered foods have no brand
    "Lidl", "Aldi", "Tesco", "Mars", "Nestle", "Danone", "Kelloggs", "Heinz",
    "Barilla", "Alpro", "Oatly", "Fage", "Lindt", "Cadbury", "Mueller", "Arla",
    "Warburtons", "Hovis", "Quaker", "Tropicana", "Innocent", "Coca-Cola", "Pepsi",
    "Walkers", "Pringles", "Ben & Jerrys", "Haagen-Dazs", "Dr Oetker", "Birds Eye",
    "Uncle Bens", "Kerrygold", "Philadelphia", "Yeo Valley", "Graze", "Nature Valley",
    "Kind", "Myprotein", "Grenade", "Huel", "Starbucks",
};
constexpr const char* kUnits[] = {"g", "ml", "piece", "serving", "slice", "cup"};

// Takes the array by reference, so the length comes from its type and a table can grow without a
// count to keep in step.
template <class T, std::size_t N>
constexpr std::size_t countOf(const T (&)[N]) {
  return N;
}

// Ends the process, so callers go on without checking a result. Before COMMIT this leaves none of
// the rows behind, as SQLite drops an unfinished transaction.
void fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "seed: %s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

// The caller finalizes the statement; one left open would make the sqlite3_close in main fail.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(db, sql);
  return s;
}

// The overloads let run pick the SQLite type from the C++ type. A plain int fits both numeric
// overloads equally well and does not compile, which is why callers cast to std::int64_t or
// double. SQLITE_TRANSIENT makes SQLite copy the text, since the binding outlives the temporary
// strings passed in.
void bind(sqlite3_stmt* s, int pos, const std::string& v) {
  sqlite3_bind_text(s, pos, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind(sqlite3_stmt* s, int pos, std::int64_t v) { sqlite3_bind_int64(s, pos, v); }
void bind(sqlite3_stmt* s, int pos, double v) { sqlite3_bind_double(s, pos, v); }

// Binds the arguments to the placeholders from left to right, counting from 1 as SQLite does, and
// runs the statement once. Pass one argument for each placeholder: a reset keeps old bindings, so
// one left out would repeat the value of the row before.
template <class... Args>
void run(sqlite3* db, sqlite3_stmt* s, const Args&... args) {
  int pos = 0;
  (bind(s, ++pos, args), ...);
  if (sqlite3_step(s) != SQLITE_DONE) fail(db, "insert");
  // Needed before the next row, as SQLite refuses to bind to a statement that has been stepped and
  // not reset.
  sqlite3_reset(s);
}

// Zero-padded, so that the texts sort in date order.
std::string formatDay(sys_days d) {
  const year_month_day ymd(d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

// Minutes since midnight, below 1440: 432 gives "07:12".
std::string clockText(int minutes) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
  return text;
}

// Today on the local clock, as the server will see it.
sys_days localToday() {
  const std::string today = tallowen::base::FormatDate(tallowen::base::Now());
  int y = 0;
  unsigned m = 0, d = 0;
  std::sscanf(today.c_str(), "%d-%u-%u", &y, &m, &d);
  return sys_days(year(y) / month(m) / day(d));
}

// With 0 years no diary is written, only products.
struct Args {
  std::string dir;
  int years = 5;
  long products = 5000;
};

// Exits with 2 on a wrong command line, where failures of the work itself exit with 1.
Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--years" && i + 1 < argc) {
      a.years = std::atoi(argv[++i]);
    } else if (arg == "--products" && i + 1 < argc) {
      a.products = std::atol(argv[++i]);
    } else if (a.dir.empty() && arg[0] != '-') {
      a.dir = arg;
    } else {
      // An unknown option, an option without its value or a second folder ends here. The empty
      // folder name then leads to the usage text below.
      a.dir.clear();
      break;
    }
  }
  if (a.dir.empty() || a.years < 0 || a.products < 0) {
    std::fprintf(stderr, "usage: seed DIR [--years N] [--products P]\n");
    std::exit(2);
  }
  return a;
}

// Writes the days from first to last, both included, inside the caller's transaction. The products
// are drawn from the same generator afterwards, so one draw more or less here changes the rows
// that follow and the products too.
void seedDiary(sqlite3* db, sys_days first, sys_days last, std::mt19937_64& rng) {
  sqlite3_stmt* entry = prepare(
      db, "INSERT INTO entries (date, time, type, description, kcal, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?)");
  sqlite3_stmt* weigh = prepare(
      db, "INSERT INTO weigh_ins (date, weight_kg, created_at) VALUES (?, ?, ?)");
  // Both bounds can be drawn, hence the count less one. The jitter serves minutes and kcal alike.
  std::uniform_int_distribution<int> perDay(6, 10), food(0, countOf(kFoods) - 1),
      exercise(0, countOf(kExercises) - 1), jitter(-20, 20);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double weight = 0;
  for (sys_days d = first; d <= last; d += days(1)) {
    const std::string date = formatDay(d);
    const int n = perDay(rng);
    // Spread the day's entries from breakfast to a late snack.
    for (int i = 0; i < n; ++i) {
      // With 8 entries the step is 112 minutes: the first falls between 07:00 and 07:40, the last
      // between 20:04 and 20:44. The added 20 keeps the jitter from going before 07:00. The step
      // is at least 90, more than the jitter can close, so entries stay in time order and within
      // the day.
      const int minutes = 7 * 60 + i * (15 * 60 / n) + jitter(rng) + 20;
      const std::string time = clockText(minutes);
      // Only the middle entry can be an exercise, in 35 % of days.
      const bool isExercise = i == n / 2 && unit(rng) < 0.35;
      const Food& f = isExercise ? kExercises[exercise(rng)] : kFoods[food(rng)];
      std::string description = f.name;
      if (f.brand[0] != '\0') description += std::string(" (") + f.brand + ")";
      const std::int64_t kcal = f.kcal + jitter(rng);
      run(db, entry, date, time, std::string(isExercise ? "exercise" : "food"), description,
          kcal, date + " " + time + ":00");
    }
    // Slow swings of a few kilograms over the seasons, with daily noise.
    const double t = static_cast<double>((d - first).count());
    // Stays between 75.4 and 88.6; one full swing takes about 1,885 days.
    weight = 82.0 + 6.0 * std::sin(t / 300.0) + (unit(rng) - 0.5) * 1.2;
    if (unit(rng) < 0.85) {
      // Cuts to one decimal: 82.37 becomes 82.3.
      const double rounded = static_cast<double>(static_cast<int>(weight * 10)) / 10;
      run(db, weigh, date, rounded, date + " 07:05:00");
    }
  }
  sqlite3_finalize(entry);
  sqlite3_finalize(weigh);
  // The totals the store would have left after adding every entry.
  exec(db,
       "INSERT INTO daily_summary (date, total_consumed, total_burned, target_kcal, net_kcal) "
       "SELECT date, SUM(CASE WHEN type = 'food' THEN kcal ELSE 0 END), "
       "SUM(CASE WHEN type = 'exercise' THEN kcal ELSE 0 END), 0, "
       "SUM(CASE WHEN type = 'food' THEN kcal ELSE -kcal END) FROM entries GROUP BY date");
}

// Needs first no later than last; when they are equal, every product is dated to that day.
void seedProducts(sqlite3* db, long count, sys_days first, sys_days last,
                  std::mt19937_64& rng) {
  const std::size_t foods = countOf(kProductFoods), quals = countOf(kQualifiers),
                    brands = countOf(kBrands);
  // Distinct (name, brand) pairs in a random order; a number is added only
  // when more products are asked for than there are pairs.
  std::vector<std::uint32_t> order(foods * quals * brands);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  // Shuffling all 125,000 numbers and walking through them gives each combination once before any
  // returns, with no need to remember those used.
  std::shuffle(order.begin(), order.end(), rng);

  sqlite3_stmt* insert = prepare(
      db, "INSERT INTO products (name, brand, serving_size, serving_unit, kcal_per_serving, "
          "source, created_at, last_used) VALUES (?, ?, ?, ?, ?, 'ai', ?, ?)");
  // Counts both end days: one year gives 365, so offsets run from 0 to 364.
  const long span = (last - first).count() + 1;
  std::uniform_int_distribution<long> dayOf(0, span - 1);
  std::uniform_int_distribution<int> kcal(20, 700), size(1, 300), unitOf(0, countOf(kUnits) - 1),
      second(0, 86399);
  for (long i = 0; i < count; ++i) {
    const std::uint32_t k = order[static_cast<std::size_t>(i) % order.size()];
    // k holds three indexes in one number. For 25104 the food is 25104 % 100 = 4, the qualifier
    // 251 % 25 = 1 and the brand 251 / 25 = 10: "Organic apple" by Lidl.
    std::string name = std::string(kQualifiers[k / foods % quals]) + kProductFoods[k % foods];
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    // From the second round on, the round's number sets the name apart: product 125,000 ends in "
    // 2".
    if (static_cast<std::size_t>(i) >= order.size()) {
      name += ' ';
      name += std::to_string(i / static_cast<long>(order.size()) + 1);
    }
    const std::string brand = kBrands[k / foods / quals % brands];
    long a = dayOf(rng), b = dayOf(rng);
    // The earlier day becomes created_at and the later one last_used.
    if (a > b) std::swap(a, b);
    const int sa = second(rng);
    // On the same day the time must not run backwards either: 50000 followed by a draw of 30000
    // stays 50000.
    const int sb = a == b ? std::max(sa, second(rng)) : second(rng);
    const auto stamp = [&](long dayIndex, int secs) {
      char clock[16];
      std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", secs / 3600, secs / 60 % 60,
                    secs % 60);
      return formatDay(first + days(dayIndex)) + clock;
    };
    run(db, insert, name, brand, static_cast<double>(size(rng)), std::string(kUnits[unitOf(rng)]),
        static_cast<std::int64_t>(kcal(rng)), stamp(a, sa), stamp(b, sb));
  }
  sqlite3_finalize(insert);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parseArgs(argc, argv);
  {
    // Opened only for the schema. The block closes the store again before the plain connection
    // starts to write.
    auto store = tallowen::db::DB::Open(args.dir);
    if (!store) {
      std::fprintf(stderr, "seed: %s\n", store.error().message.c_str());
      return 1;
    }
  }
  sqlite3* db = nullptr;
  const std::string path = args.dir + "/tallowen.db";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail(db, "open");

  // Refuses a folder that holds entries or products, so that seeded rows never mix with an
  // existing diary.
  sqlite3_stmt* count = prepare(db, "SELECT (SELECT COUNT(*) FROM entries) + "
                                    "(SELECT COUNT(*) FROM products)");
  if (sqlite3_step(count) != SQLITE_ROW) fail(db, "count");
  const bool empty = sqlite3_column_int64(count, 0) == 0;
  sqlite3_finalize(count);
  if (!empty) {
    std::fprintf(stderr, "seed: %s already holds a diary\n", path.c_str());
    return 1;
  }

  const sys_days last = localToday();
  // A year counts as 365 days, today included. With 0 years this lands on the day after last,
  // which is why the products then get last as their first day.
  const sys_days first = last - days(365 * args.years) + days(1);
  // A fixed seed repeats the same draws on each run; the dates still move with today.
  std::mt19937_64 rng(20240601);
  exec(db, "BEGIN");
  if (args.years > 0) seedDiary(db, first, last, rng);
  seedProducts(db, args.products, args.years > 0 ? first : last, last, rng);
  exec(db, "COMMIT");
  // Succeeds only once every statement is finalized.
  if (sqlite3_close(db) != SQLITE_OK) fail(db, "close");
  std::printf("seeded %s: %d years up to %s, %ld products\n", args.dir.c_str(), args.years,
              formatDay(last).c_str(), args.products);
  return 0;
}
