#include <utility>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {
namespace {

using types::AutocompleteResult;
using types::Product;

constexpr std::size_t kMaxSuggestions = 10;

// The outer joins keep the products' own order: the products are the outer
// loop, and each finds its macros by the primary key.
constexpr char kSearchProducts[] =
    "SELECT name, brand, kcal_per_serving, serving_size, serving_unit, protein_g, carbs_g, "
    "fat_g FROM products LEFT JOIN product_nutrients ON product_id = id "
    "WHERE name LIKE ? OR brand LIKE ? ORDER BY last_used DESC LIMIT 10";
constexpr char kFindProduct[] =
    "SELECT id, name, brand, serving_size, serving_unit, kcal_per_serving, source, "
    "created_at, last_used, protein_g, carbs_g, fat_g "
    "FROM products LEFT JOIN product_nutrients ON product_id = id "
    "WHERE LOWER(name) = LOWER(?) AND (brand = '' OR LOWER(brand) = LOWER(?)) LIMIT 1";
constexpr char kProductByID[] =
    "SELECT id, name, brand, serving_size, serving_unit, kcal_per_serving, source, "
    "created_at, last_used, protein_g, carbs_g, fat_g "
    "FROM products LEFT JOIN product_nutrients ON product_id = id WHERE id = ?";
constexpr char kTouchProduct[] = "UPDATE products SET last_used = CURRENT_TIMESTAMP WHERE id = ?";
constexpr char kInsertProduct[] =
    "INSERT INTO products (name, brand, serving_size, serving_unit, kcal_per_serving, source) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr char kInsertProductNutrients[] =
    "INSERT OR REPLACE INTO product_nutrients (product_id, protein_g, carbs_g, fat_g) "
    "VALUES (?, ?, ?, ?)";
constexpr char kDeleteProductNutrients[] = "DELETE FROM product_nutrients WHERE product_id = ?";

Result<Product> readProduct(const sqlite::Query& q) {
  Product p;
  p.ID = q.Int64(0);
  p.Name = q.Text(1);
  p.Brand = q.Text(2);
  p.ServingSize = q.Double(3);
  p.ServingUnit = q.Text(4);
  p.KcalPerServing = q.Int64(5);
  p.Source = q.Text(6);
  Result<base::Timestamp> created = ReadStamp(q, 7);
  if (!created) return created.error();
  Result<base::Timestamp> used = ReadStamp(q, 8);
  if (!used) return used.error();
  p.CreatedAt = *created;
  p.LastUsed = *used;
  p.Nutrients = ReadMacros(q, 9);
  return p;
}

// The first row of a query that selects whole products, or no value.
template <class... Args>
Result<std::optional<Product>> firstProduct(sqlite::Connection& conn, const char* sql,
                                            const Args&... args) {
  return conn.One<Product>(sql, readProduct, args...);
}

Result<std::vector<AutocompleteResult>> searchTable(sqlite::Connection& conn,
                                                    const std::string& pattern) {
  return conn.All<AutocompleteResult>(kSearchProducts, [](const sqlite::Query& row) {
    AutocompleteResult r;
    r.Name = row.Text(0);
    r.Brand = row.Text(1);
    r.KcalPerServing = row.Int64(2);
    r.ServingSize = row.Double(3);
    r.ServingUnit = row.Text(4);
    r.Nutrients = ReadMacros(row, 5);
    return r;
  }, pattern, pattern);
}

}  // namespace

Status DB::Impl::keepProductInStep(std::int64_t id, bool inserted) {
  Result<std::optional<ProductMemory::Row>> row = ProductMemory::ReadRow(conn, id);
  if (!row || !row->has_value()) {
    products.Forget();  // read afresh at the next use
    return row.status();
  }
  if (inserted) {
    products.Insert(std::move(**row));
  } else {
    products.Touch(id, std::move((*row)->lastUsed));
  }
  return Status::Ok();
}

Result<std::optional<Product>> DB::Impl::findProduct(const std::string& name,
                                                     const std::string& brand, bool fresh) {
  // The memory answers once it holds the rows; when it cannot be brought up
  // to date, or declines, the table answers.
  std::optional<std::int64_t> id;
  if (fresh && (products.Loaded() || products.Load(conn).ok())) {
    id = products.Find(name, brand);
  }
  if (id && *id == 0) return std::optional<Product>();
  Result<std::optional<Product>> found = id ? firstProduct(conn, kProductByID, *id)
                                            : firstProduct(conn, kFindProduct, name, brand);
  if (!found || !found->has_value()) return found;
  // Only the order of suggestions depends on last_used; a failure to
  // refresh it must not fail the lookup.
  if (conn.Run(kTouchProduct, (*found)->ID).ok()) {
    static_cast<void>(keepProductInStep((*found)->ID, false));  // forgets on failure
  }
  return found;
}

Status DB::Impl::saveProduct(const Product& p) {
  if (Status s = conn.Run(kInsertProduct, p.Name, p.Brand, p.ServingSize, p.ServingUnit,
                          p.KcalPerServing, p.Source);
      !s) {
    return s;
  }
  const std::int64_t id = conn.LastInsertRowid();
  // A row left behind by another program for this id would otherwise be
  // taken for the new product's.
  const types::Macros& m = p.Nutrients;
  if (Status s = m.Any() ? conn.Run(kInsertProductNutrients, id, m.ProteinG, m.CarbsG, m.FatG)
                         : conn.Run(kDeleteProductNutrients, id);
      !s) {
    return s;
  }
  // The rows are stored; the memory catches up or forgets.
  static_cast<void>(keepProductInStep(id, true));
  return Status::Ok();
}

Result<DB::View<std::vector<AutocompleteResult>>> DB::SuggestionsView(const std::string& query,
                                                                     Wait wait) {
  // The typed text goes into the pattern as it is: % and _ in it are LIKE's
  // wildcards, and there is no escape character.
  const std::string pattern = "%" + query + "%";
  return impl_->readKept<std::vector<AutocompleteResult>>(
      query, wait, [&](sqlite::Connection& conn) NO_THREAD_SAFETY_ANALYSIS {
        return impl_->suggest(conn, pattern, wait);  // readKept holds the gate shared
      });
}

Result<std::vector<AutocompleteResult>> DB::SearchProducts(const std::string& query,
                                                           Wait wait) {
  Result<View<std::vector<AutocompleteResult>>> view = SuggestionsView(query, wait);
  if (!view) return view.error();
  return (*view)->value;
}

Result<std::vector<AutocompleteResult>> DB::Impl::suggest(sqlite::Connection& conn,
                                                          const std::string& pattern,
                                                          DB::Wait wait) {
  // A pattern beyond LIKE's length limit gets SQLite's own error.
  if (pattern.size() <= static_cast<std::size_t>(likeLimit)) {
    if (!products.Loaded()) {
      // Loading takes long at many products: a read that may not wait
      // hands it over rather than hold up its thread.
      if (wait == DB::Wait::kNever) return sqlite::WouldBlock();
      if (Status s = products.Load(conn); !s) return s.error();
    }
    if (auto found = products.Search(pattern, kMaxSuggestions)) return std::move(*found);
  }
  return searchTable(conn, pattern);
}

Result<std::optional<Product>> DB::FindProduct(const std::string& name,
                                               const std::string& brand) {
  Writing writing(*impl_);
  return impl_->findProduct(name, brand, impl_->watch().ok());
}

Status DB::SaveProduct(Product p) {
  Writing writing(*impl_);
  return impl_->saveProduct(p);
}

}  // namespace tallowen::db
