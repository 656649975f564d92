#include <mutex>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {
namespace {

using types::AutocompleteResult;
using types::Product;

constexpr char kSearchProducts[] =
    "SELECT name, brand, kcal_per_serving, serving_size, serving_unit FROM products "
    "WHERE name LIKE ? OR brand LIKE ? ORDER BY last_used DESC LIMIT 10";
constexpr char kFindProduct[] =
    "SELECT id, name, brand, serving_size, serving_unit, kcal_per_serving, source, "
    "created_at, last_used FROM products "
    "WHERE LOWER(name) = LOWER(?) AND (brand = '' OR LOWER(brand) = LOWER(?)) LIMIT 1";
constexpr char kTouchProduct[] = "UPDATE products SET last_used = CURRENT_TIMESTAMP WHERE id = ?";
constexpr char kInsertProduct[] =
    "INSERT INTO products (name, brand, serving_size, serving_unit, kcal_per_serving, source) "
    "VALUES (?, ?, ?, ?, ?, ?)";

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
  return p;
}

// The row that matches, or no value.
Result<std::optional<Product>> lookUp(sqlite::Connection& conn, const std::string& name,
                                      const std::string& brand) {
  Result<sqlite::Query> q = conn.Prepare(kFindProduct);
  if (!q) return q.error();
  if (Status s = q->BindAll(name, brand); !s) return s.error();
  Result<bool> row = q->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<Product>();
  Result<Product> p = readProduct(*q);
  if (!p) return p.error();
  return std::optional<Product>(std::move(*p));
}

Status touch(sqlite::Connection& conn, std::int64_t id) {
  Result<sqlite::Query> q = conn.Prepare(kTouchProduct);
  if (!q) return q.status();
  if (Status s = q->Bind(1, id); !s) return s;
  return q->Exec();
}

}  // namespace

Result<std::vector<AutocompleteResult>> DB::SearchProducts(const std::string& query) {
  // The typed text goes into the pattern as it is: % and _ in it are LIKE's
  // wildcards, and there is no escape character.
  const std::string pattern = "%" + query + "%";
  std::lock_guard<std::mutex> lock(impl_->mu);
  Result<sqlite::Query> q = impl_->conn.Prepare(kSearchProducts);
  if (!q) return q.error();
  if (Status s = q->BindAll(pattern, pattern); !s) return s.error();
  return sqlite::ReadRows<AutocompleteResult>(*q, [](const sqlite::Query& row) {
    AutocompleteResult r;
    r.Name = row.Text(0);
    r.Brand = row.Text(1);
    r.KcalPerServing = row.Int64(2);
    r.ServingSize = row.Double(3);
    r.ServingUnit = row.Text(4);
    return r;
  });
}

Result<std::optional<Product>> DB::FindProduct(const std::string& name,
                                               const std::string& brand) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Result<std::optional<Product>> found = lookUp(impl_->conn, name, brand);
  if (found && found->has_value()) {
    // Only the order of suggestions depends on last_used; a failure to
    // refresh it must not fail the lookup.
    static_cast<void>(touch(impl_->conn, (*found)->ID));
  }
  return found;
}

Status DB::SaveProduct(Product p) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Result<sqlite::Query> q = impl_->conn.Prepare(kInsertProduct);
  if (!q) return q.status();
  if (Status s = q->BindAll(p.Name, p.Brand, p.ServingSize, p.ServingUnit, p.KcalPerServing,
                            p.Source);
      !s) {
    return s;
  }
  return q->Exec();
}

}  // namespace tallowen::db
