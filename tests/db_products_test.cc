#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "db_fixture.h"

namespace tallowen::db {
namespace {

using types::AutocompleteResult;
using types::Product;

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
    for (std::size_t i = 0; i < names.size(); ++i) {
      RawExec("UPDATE products SET last_used = '2025-01-01 00:00:" +
              std::string(i < 10 ? "0" : "") + std::to_string(i) + "' WHERE name = '" +
              names[i] + "'");
    }
  }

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
  SetLastUsedInOrder({"Äpfel", "Snickers Bar", "Bun", "Banana"});
  struct Case {
    const char* query;
    NameList want;
  };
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
  ASSERT_EQ(Names("%").front(), "Banana");

  Result<std::optional<Product>> p = db_->FindProduct("apple", "");
  ASSERT_TRUE(p.ok() && p->has_value());
  const Product& apple = **p;
  EXPECT_EQ(apple.Name, "Apple");
  EXPECT_EQ(apple.ServingSize, 52);
  EXPECT_EQ(apple.ServingUnit, "g");
  EXPECT_EQ(apple.KcalPerServing, 100);
  EXPECT_EQ(apple.Source, "ai");
  EXPECT_EQ(base::FormatRFC3339(apple.LastUsed), "2025-01-01T00:00:00Z");
  EXPECT_EQ(apple.CreatedAt.OffsetSeconds, 0);

  EXPECT_EQ(Names("%").front(), "Apple");
}

// Only the suggestions' order depends on last_used: when it cannot be
// written, the lookup still succeeds.
TEST_F(ProductsTest, FindSucceedsWhenTheRefreshFails) {
  Save("Apple");
  SetLastUsedInOrder({"Apple"});
  RawExec("BEGIN IMMEDIATE");
  Result<std::optional<Product>> p = db_->FindProduct("Apple", "");
  RawExec("COMMIT");
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_TRUE(p->has_value());
  EXPECT_EQ(RawValue("SELECT last_used FROM products"), "2025-01-01 00:00:00");
}

TEST_F(ProductsTest, SavingTwiceKeepsBothRows) {
  Save("Banana");
  Save("Banana");
  EXPECT_EQ(Names("banana"), NameList({"Banana", "Banana"}));
  EXPECT_EQ(RawValue("SELECT group_concat(source) FROM products"), "ai,ai");
}

}  // namespace
}  // namespace tallowen::db
