#include "db/product_memory.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tallowen::db {
namespace {

// Every row in the order of the id, the order in which the lookup's scan
// meets them; typeof() tells the rows that memory cannot mirror.
constexpr char kAllProducts[] =
    "SELECT id, name, brand, serving_unit, kcal_per_serving, serving_size, last_used, "
    "typeof(name) = 'text' AND typeof(brand) = 'text' AND typeof(last_used) = 'text' "
    "FROM products ORDER BY id";
constexpr char kProductRow[] =
    "SELECT id, name, brand, serving_unit, kcal_per_serving, serving_size, last_used, "
    "typeof(name) = 'text' AND typeof(brand) = 'text' AND typeof(last_used) = 'text' "
    "FROM products WHERE id = ?";

ProductMemory::Row readRow(const sqlite::Query& q) {
  return ProductMemory::Row{q.Int64(0), q.Text(1),   q.Text(2),        q.Text(3),
                            q.Int64(4), q.Double(5), q.Text(6), q.Int64(7) != 0};
}

}  // namespace

Result<std::optional<ProductMemory::Row>> ProductMemory::ReadRow(sqlite::Connection& conn,
                                                                 std::int64_t id) {
  Result<sqlite::Query> q = conn.Prepare(kProductRow);
  if (!q) return q.error();
  if (Status s = q->Bind(1, id); !s) return s.error();
  Result<bool> row = q->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<Row>();
  return std::optional<Row>(readRow(*q));
}

bool ProductMemory::Loaded() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return loaded_;
}

Status ProductMemory::Load(sqlite::Connection& conn) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (loaded_) return Status::Ok();
  order_.clear();
  byId_.clear();
  idsByName_.clear();
  exotic_ = false;
  Result<sqlite::Query> q = conn.Prepare(kAllProducts);
  if (!q) return q.status();
  for (;;) {
    Result<bool> more = q->Step();
    if (!more) {
      order_.clear();
      byId_.clear();
      idsByName_.clear();
      return more.status();
    }
    if (!*more) break;
    insertLocked(readRow(*q));
  }
  loaded_ = true;
  return Status::Ok();
}

void ProductMemory::Forget() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  loaded_ = false;
  order_.clear();
  byId_.clear();
  idsByName_.clear();
}

std::optional<std::vector<types::AutocompleteResult>> ProductMemory::Search(
    std::string_view pattern, std::size_t limit) const {
  // LIKE reads its pattern up to the first NUL, as a C string does.
  const std::string pat(pattern);
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (!loaded_ || exotic_) return std::nullopt;
  std::vector<types::AutocompleteResult> out;
  for (const auto& [key, item] : order_) {
    if (out.size() >= limit) break;
    if (sqlite3_strlike(pat.c_str(), item.name.c_str(), 0) != 0 &&
        sqlite3_strlike(pat.c_str(), item.brand.c_str(), 0) != 0) {
      continue;
    }
    out.push_back({item.name, item.brand, item.kcal, item.size, item.unit});
  }
  return out;
}

std::optional<std::int64_t> ProductMemory::Find(std::string_view name,
                                                std::string_view brand) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (!loaded_ || exotic_) return std::nullopt;
  auto it = idsByName_.find(lowerASCII(name));
  if (it == idsByName_.end()) return 0;
  const std::string wantBrand = lowerASCII(brand);
  for (std::int64_t id : it->second) {
    const Item& item = byId_.at(id)->second;
    if (item.brand.empty() || lowerASCII(item.brand) == wantBrand) return id;
  }
  return 0;
}

void ProductMemory::Insert(Row row) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (!loaded_) return;
  insertLocked(std::move(row));
}

void ProductMemory::Touch(std::int64_t id, std::string lastUsed) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto at = byId_.find(id);
  if (!loaded_ || at == byId_.end()) return;
  Order::node_type node = order_.extract(at->second);
  node.key().lastUsed = std::move(lastUsed);
  at->second = order_.insert(std::move(node)).position;
}

void ProductMemory::insertLocked(Row row) {
  if (!row.plain) exotic_ = true;
  if (byId_.count(row.id) != 0) return;
  std::vector<std::int64_t>& ids = idsByName_[lowerASCII(row.name)];
  ids.insert(std::upper_bound(ids.begin(), ids.end(), row.id), row.id);
  byId_[row.id] = order_
                     .emplace(Key{std::move(row.lastUsed), row.id},
                              Item{std::move(row.name), std::move(row.brand),
                                   std::move(row.unit), row.kcal, row.size})
                     .first;
}

std::string ProductMemory::lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tallowen::db
