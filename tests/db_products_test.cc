/*
 * Tests how products are saved, suggested and looked up, running the store against a real SQLite
 * file. Rows go in through the store's SaveProduct or through the fixture's second connection,
 * which also overwrites last_used so that the expected order is fixed. The earlier tests compare
 * results with literal lists. The later ones run the equivalent SQL directly on the table and
 * require the store's in-memory answers to match it, row order included. Stamps have to be set
 * after the rows are saved, since the UPDATE touches only rows already there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "db_fixture.h"

namespace tallowen::db {
namespace {

using types::AutocompleteResult;
using types::Product;

// Adds product helpers to the store fixture. Save writes through the store, SetLastUsedInOrder
// rewrites the stamps behind its back, and Names reads suggestions through the store again, so a
// test using all three also checks that outside changes are noticed.
class ProductsTest : public DBTest {
 protected:
  void Save(const std::string& name, const std::string& brand = "", std::int64_t kcal = 100) {
    Product p;
    p.Name = name;
    p.Brand = brand;
    p.ServingSize = 52;
    p.ServingUnit = "g";
    p.KcalPerServing = kcal;
    p.Source = "ai";
    Status s = db_->SaveProduct(p);
    EXPECT_TRUE(s.ok()) << s.message();
  }

  // Stored last_used values one second apart in the order given, so that the
  // ordering of suggestions does not hang on the clock.
  void SetLastUsedInOrder(const std::vector<std::string>& names) {
    // The last name in the list becomes the most recent and so comes first in suggestions. The
    // seconds are padded to two digits because the stamps are compared as text: without the zero,
    // "9" would sort after "10". The list must stay within 60 names to give valid seconds, and
    // names are pasted into the SQL, so they must not contain a quote. Rows sharing a name get the
    // same stamp.
    for (std::size_t i = 0; i < names.size(); ++i) {
      RawExec("UPDATE products SET last_used = '2025-01-01 00:00:" +
              std::string(i < 10 ? "0" : "") + std::to_string(i) + "' WHERE name = '" +
              names[i] + "'");
    }
  }

  // Returns the suggested names in the store's order. A failed search is reported as a test
  // failure and gives an empty list, so a case that expects no match cannot pass on an error.
  std::vector<std::string> Names(const std::string& query) {
    Result<std::vector<AutocompleteResult>> r = db_->SearchProducts(query);
    EXPECT_TRUE(r.ok()) << r.error().message;
    std::vector<std::string> out;
    if (r.ok()) {
      for (const AutocompleteResult& a : *r) out.push_back(a.Name);
    }
    return out;
  }
};

using NameList = std::vector<std::string>;

TEST_F(ProductsTest, SearchMatchesNameOrBrandWithLike) {
  Save("Banana");
  Save("Bun");
  Save("Snickers Bar", "Mars", 250);
  Save("Äpfel");
  // Listed oldest first, so the expected lists below run the other way: Banana, Bun, Snickers Bar,
  // Äpfel.
  SetLastUsedInOrder({"Äpfel", "Snickers Bar", "Bun", "Banana"});
  struct Case {
    const char* query;
    NameList want;
  };
  // Wildcards in the query keep their LIKE meaning: "b_n" finds both Banana and Bun, and "%"
  // matches everything, as the empty query does. "mar" matches through the brand Mars, not the
  // name. A lone quote must be an ordinary search without a hit, not an SQL error.
  const Case cases[] = {
      {"ban", {"Banana"}},
      {"BAN", {"Banana"}},
      {"nan", {"Banana"}},
      {"mar", {"Snickers Bar"}},
      {"b_n", {"Banana", "Bun"}},
      {"%", {"Banana", "Bun", "Snickers Bar", "Äpfel"}},
      {"", {"Banana", "Bun", "Snickers Bar", "Äpfel"}},
      {"Äpfel", {"Äpfel"}},
      {"äpfel", {}},  // LIKE folds the case of ASCII letters only
      {"kiwi", {}},
      {"'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Names(c.query), c.want);
  }

  Result<std::vector<AutocompleteResult>> r = db_->SearchProducts("snick");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Brand, "Mars");
  EXPECT_EQ((*r)[0].KcalPerServing, 250);
  EXPECT_EQ((*r)[0].ServingSize, 52);
  EXPECT_EQ((*r)[0].ServingUnit, "g");
}

TEST_F(ProductsTest, SearchReturnsTheTenMostRecentlyUsed) {
  NameList all;
  for (int i = 0; i < 12; ++i) {
    all.push_back("Bread " + std::to_string(i));
    Save(all.back());
  }
  SetLastUsedInOrder(all);
  // Reading backwards from the end gives Bread 11 down to Bread 2. Bread 0 and Bread 1, the two
  // oldest, fall outside the limit of ten.
  NameList want(all.rbegin(), all.rbegin() + 10);
  EXPECT_EQ(Names("bread"), want);
  EXPECT_EQ(Names("%").size(), 10u);
}

TEST_F(ProductsTest, FindMatchesNameAndBrand) {
  Save("Banana");
  Save("Snickers", "Mars");
  struct Case {
    const char* name;
    const char* brand;
    const char* found;  // nullptr: no product
  };
  // The brand rule is one-sided: an empty stored brand accepts any brand asked for, but an empty
  // brand asked for does not find the branded Snickers. Names must match whole, so "banan" finds
  // nothing, unlike in a search.
  const Case cases[] = {
      {"banana", "", "Banana"},
      {"banana", "Mars", "Banana"},  // an unbranded product matches any brand
      {"BANANA", "anything", "Banana"},
      {"snickers", "mars", "Snickers"},
      {"snickers", "", nullptr},
      {"snickers", "Nestle", nullptr},
      {"cherry", "", nullptr},
      {"banan", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.brand);
    Result<std::optional<Product>> p = db_->FindProduct(c.name, c.brand);
    ASSERT_TRUE(p.ok()) << p.error().message;
    if (c.found == nullptr) {
      EXPECT_FALSE(p->has_value());
    } else {
      ASSERT_TRUE(p->has_value());
      EXPECT_EQ((*p)->Name, c.found);
    }
  }
}

TEST_F(ProductsTest, FindIsAsciiCaseBlindOnly) {
  Save("Äpfel");
  EXPECT_TRUE(db_->FindProduct("Äpfel", "")->has_value());
  EXPECT_FALSE(db_->FindProduct("äpfel", "")->has_value());
}

TEST_F(ProductsTest, FindRefreshesLastUsedAndReturnsTheRowAsRead) {
  Save("Apple");
  Save("Banana");
  SetLastUsedInOrder({"Apple", "Banana"});
  // Confirms that Apple is not in front beforehand; otherwise the last check of this test would
  // prove nothing.
  ASSERT_EQ(Names("%").front(), "Banana");

  Result<std::optional<Product>> p = db_->FindProduct("apple", "");
  ASSERT_TRUE(p.ok() && p->has_value());
  const Product& apple = **p;
  EXPECT_EQ(apple.Name, "Apple");
  EXPECT_EQ(apple.ServingSize, 52);
  EXPECT_EQ(apple.ServingUnit, "g");
  EXPECT_EQ(apple.KcalPerServing, 100);
  EXPECT_EQ(apple.Source, "ai");
  // The product returned carries the stamp from before the refresh, while the search below already
  // sees the new one.
  EXPECT_EQ(base::FormatRFC3339(apple.LastUsed), "2025-01-01T00:00:00Z");
  EXPECT_EQ(apple.CreatedAt.OffsetSeconds, 0);

  EXPECT_EQ(Names("%").front(), "Apple");
}

// Only the suggestions' order depends on last_used: when it cannot be
// written, the lookup still succeeds.
TEST_F(ProductsTest, FindSucceedsWhenTheRefreshFails) {
  // A short wait for the lock, so that the refresh fails soon.
  Result<std::unique_ptr<DB>> opened = DB::Open(dir_.path(), std::chrono::milliseconds(20));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  // Replaces the store that SetUp opened; both work on the same data folder.
  db_ = std::move(*opened);
  Save("Apple");
  SetLastUsedInOrder({"Apple"});
  // Takes SQLite's write lock on the second connection, so the store can still read the product
  // but cannot write its last_used. The save and the stamp above have to come first, as they need
  // that lock themselves.
  RawExec("BEGIN IMMEDIATE");
  Result<std::optional<Product>> p = db_->FindProduct("Apple", "");
  RawExec("COMMIT");
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_TRUE(p->has_value());
  // The unchanged stamp shows that the refresh really did fail, so the success above was not down
  // to a lock that came free in time.
  EXPECT_EQ(RawValue("SELECT last_used FROM products"), "2025-01-01 00:00:00");
}

TEST_F(ProductsTest, SavingTwiceKeepsBothRows) {
  Save("Banana");
  Save("Banana");
  EXPECT_EQ(Names("banana"), NameList({"Banana", "Banana"}));
  EXPECT_EQ(RawValue("SELECT group_concat(source) FROM products"), "ai,ai");
}

// The suggestions as the table gives them, read on the second connection.
std::string TableSuggestions(sqlite3* raw, const std::string& query) {
  sqlite3_stmt* s = nullptr;
  // ?1 appears twice, so the single bind below serves both name and brand.
  EXPECT_EQ(sqlite3_prepare_v2(raw,
                               "SELECT name, brand, kcal_per_serving, serving_size, serving_unit "
                               "FROM products WHERE name LIKE ?1 OR brand LIKE ?1 "
                               "ORDER BY last_used DESC LIMIT 10",
                               -1, &s, nullptr),
            SQLITE_OK);
  const std::string pattern = "%" + query + "%";
  // The length is passed explicitly so that a query with a NUL byte inside reaches SQLite whole.
  sqlite3_bind_text(s, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
  std::string out;
  auto text = [&](int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return std::string(p != nullptr ? p : "");
  };
  while (sqlite3_step(s) == SQLITE_ROW) {
    char size[32];
    // The callers print sizes with %g or as a literal to get the same text: a serving of 52 gives
    // "52", not "52.000000".
    std::snprintf(size, sizeof size, "%g", sqlite3_column_double(s, 3));
    out += text(0) + "|" + text(1) + "|" + std::to_string(sqlite3_column_int64(s, 2)) + "|" +
           size + "|" + text(4) + "\n";
  }
  sqlite3_finalize(s);
  return out;
}

// The id that the table's lookup finds first, 0 for none.
std::int64_t TableLookup(sqlite3* raw, const std::string& name, const std::string& brand) {
  sqlite3_stmt* s = nullptr;
  // There is no ORDER BY, so among several matches the answer is whichever row SQLite reaches
  // first. The store has to pick that same row.
  EXPECT_EQ(sqlite3_prepare_v2(raw,
                               "SELECT id FROM products WHERE LOWER(name) = LOWER(?) AND "
                               "(brand = '' OR LOWER(brand) = LOWER(?)) LIMIT 1",
                               -1, &s, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, brand.data(), static_cast<int>(brand.size()), SQLITE_TRANSIENT);
  const std::int64_t id = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_finalize(s);
  return id;
}

// Suggestions and lookups come from memory; they must stay exactly what the
// table answers: ties in last_used, wildcards, letters outside ASCII, and
// every change made here or by another process.
TEST_F(ProductsTest, MemoryAnswersAsTheTable) {
  const char* names[] = {"Banana", "banana", "BANANA bread", "Bun", "Äpfel", "äpfel",
                         "100% juice", "a_b", "Snickers", "Oat milk", "Tea"};
  const char* brands[] = {"", "Mars", "", "Oatly", "", "ban"};
  // With 11 names and 6 brands the pairing shifts on each round: Banana comes at i = 0, 11, 22 and
  // 33 with the brands "", "ban", "" and "Oatly". The kcal of 100 + i differs in each row, so the
  // compared text shows which of two tied rows came first.
  for (int i = 0; i < 36; ++i) {
    Save(names[i % std::size(names)], brands[i % std::size(brands)], 100 + i);
  }
  // Three stamps only, so that most rows tie.
  RawExec("UPDATE products SET last_used = '2025-01-0' || (id % 3 + 1) || ' 08:00:00'");

  // "a\\_b" reaches the search as a backslash and an underscore; LIKE has no default escape
  // character, so the underscore stays a wildcard. The last query needs its explicit length, or it
  // would end at the NUL.
  const std::vector<std::string> queries = {
      "ban", "BAN", "an", "a", "%", "_", "a_b", "a\\_b", "0%", "Äp", "äp", "ÄP",
      "oat", "xyz", "", "tea", "bun", std::string("ba\0n", 4)};
  const std::vector<std::pair<std::string, std::string>> lookups = {
      {"banana", ""}, {"BANANA", "mars"}, {"banana bread", "x"}, {"äpfel", ""},
      {"Äpfel", "oatly"}, {"tea", "ban"}, {"kiwi", ""}, {"a_b", ""}};
  auto expectSameAsTable = [&](const char* after) {
    SCOPED_TRACE(after);
    for (const std::string& q : queries) {
      SCOPED_TRACE(q);
      Result<std::vector<AutocompleteResult>> found = db_->SearchProducts(q);
      ASSERT_TRUE(found.ok()) << found.error().message;
      std::string text;
      for (const AutocompleteResult& r : *found) {
        char size[32];
        std::snprintf(size, sizeof size, "%g", r.ServingSize);
        text += r.Name + "|" + r.Brand + "|" + std::to_string(r.KcalPerServing) + "|" +
                size + "|" + r.ServingUnit + "\n";
      }
      EXPECT_EQ(text, TableSuggestions(Raw(), q));
    }
  };
  auto expectSameLookups = [&](const char* after) {
    SCOPED_TRACE(after);
    for (const auto& [name, brand] : lookups) {
      SCOPED_TRACE(name + "/" + brand);
      // The table is asked first because FindProduct updates last_used on the row it finds.
      const std::int64_t want = TableLookup(Raw(), name, brand);
      Result<std::optional<Product>> found = db_->FindProduct(name, brand);
      ASSERT_TRUE(found.ok()) << found.error().message;
      EXPECT_EQ(found->has_value() ? (*found)->ID : 0, want);
    }
  };

  expectSameAsTable("seeding");
  expectSameLookups("seeding");  // which also moves the found ones to the front
  expectSameAsTable("lookups");
  Save("Banana split", "", 400);
  Save("Mars bar", "Mars", 230);
  expectSameAsTable("saves here");
  // These writes bypass the store's own methods, so the memory has to notice by itself that it is
  // out of date.
  RawExec("UPDATE products SET last_used = '2030-01-01 00:00:00' WHERE name = 'Tea'");
  RawExec("INSERT INTO products (name, brand, kcal_per_serving) VALUES ('Bananas', 'Oatly', 9)");
  expectSameAsTable("changes by another process");
  expectSameLookups("changes by another process");
  // Values that the table compares by rules of its own: the memory declines.
  RawExec("INSERT INTO products (name, brand, kcal_per_serving, last_used) "
          "VALUES ('Banana chips', '', 500, 20250101)");
  // This name becomes a blob, while the row inserted above has an integer stamp. SQLite sorts
  // integers below text, so that row comes after all those with text stamps in descending order.
  RawExec("UPDATE products SET name = x'42616E616E61' WHERE name = 'BANANA bread'");
  expectSameAsTable("rows that are not text");
  expectSameLookups("rows that are not text");
}

// With more products than a search walks in the suggestion order first, a
// rare text is looked for among all of them and gives the table's answer.
TEST_F(ProductsTest, MemoryAnswersAsTheTableAmongManyProducts) {
  RawExec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5000) "
          "INSERT INTO products (name, brand, kcal_per_serving, last_used) "
          "SELECT 'Item ' || x, CASE WHEN x % 331 = 0 THEN 'Rare' ELSE '' END, x, "
          "'2025-01-' || printf('%02d', x % 28 + 1) || ' 08:00:00' FROM n");
  // The queries range from many matches to none: "rare" fits the 15 multiples of 331 up to 5000,
  // "m 4999" a single row and "zz" nothing. With 28 different stamps for 5000 rows, ties are
  // common here too.
  for (const char* q : {"rare", "RARE", "item 1", "item 49", "m 4999", "%7%", "_99_", "zz"}) {
    SCOPED_TRACE(q);
    Result<std::vector<AutocompleteResult>> found = db_->SearchProducts(q);
    ASSERT_TRUE(found.ok()) << found.error().message;
    std::string text;
    for (const AutocompleteResult& r : *found) {
      // The insert sets no serving size or unit, hence the fixed 0 and empty unit. The final bar
      // stands for the newline that is replaced in the table's text below: Item 1 reads "Item
      // 1||1|0||".
      text += r.Name + "|" + r.Brand + "|" + std::to_string(r.KcalPerServing) + "|0||";
    }
    std::string want = TableSuggestions(Raw(), q);
    std::replace(want.begin(), want.end(), '\n', '|');
    EXPECT_EQ(text, want);
  }
}

// After another program's change the memory is read again only by a search
// that may wait: one that may not hands the search over, without reading
// anything, and answers from memory again once it is loaded.
TEST_F(ProductsTest, OnlyASearchThatMayWaitReloadsTheMemory) {
  RawExec("INSERT INTO products (name, brand, kcal_per_serving) VALUES ('Banana', '', 105)");
  // The first pass changes nothing and covers a memory not loaded yet; the second adds a row after
  // it was loaded. Both must go through the same steps: refusal, a search that may wait, then an
  // answer without waiting.
  for (const char* other : {"", "INSERT INTO products (name, brand, kcal_per_serving) "
                                "VALUES ('Bandana bar', '', 200)"}) {
    SCOPED_TRACE(other);
    if (*other != '\0') RawExec(other);
    Result<std::vector<AutocompleteResult>> handed = db_->SearchProducts("ban", DB::Wait::kNever);
    ASSERT_FALSE(handed.ok());
    EXPECT_TRUE(handed.error().IsWouldBlock()) << handed.error().message;
    ASSERT_TRUE(db_->SearchProducts("ban", DB::Wait::kMay).ok());
    Result<std::vector<AutocompleteResult>> kept = db_->SearchProducts("ban", DB::Wait::kNever);
    ASSERT_TRUE(kept.ok()) << kept.error().message;
    // Counts the new row as well: Banana alone in the first pass, Banana and Bandana bar in the
    // second. A stale memory would still give 1.
    EXPECT_EQ(kept->size(), *other != '\0' ? 2u : 1u);
  }
}

}  // namespace
}  // namespace tallowen::db
