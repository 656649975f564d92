#include "db/product_memory.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

#include "db/impl.h"

namespace tallowen::db {
namespace {

// Every row in the order of the id, the order in which the lookup's scan
// meets them; typeof() tells the rows that memory cannot mirror.
constexpr char kAllProducts[] =
    "SELECT id, name, brand, serving_unit, kcal_per_serving, serving_size, last_used, "
    "typeof(name) = 'text' AND typeof(brand) = 'text' AND typeof(last_used) = 'text', "
    "protein_g, carbs_g, fat_g "
    "FROM products LEFT JOIN product_nutrients ON product_id = id ORDER BY id";
constexpr char kCountProducts[] = "SELECT count(*) FROM products";
constexpr char kProductRow[] =
    "SELECT id, name, brand, serving_unit, kcal_per_serving, serving_size, last_used, "
    "typeof(name) = 'text' AND typeof(brand) = 'text' AND typeof(last_used) = 'text', "
    "protein_g, carbs_g, fat_g "
    "FROM products LEFT JOIN product_nutrients ON product_id = id WHERE id = ?";

ProductMemory::Row readRow(const sqlite::Query& q) {
  return ProductMemory::Row{q.Int64(0), q.Text(1),   q.Text(2),        q.Text(3),
                            q.Int64(4), q.Double(5), q.Text(6), q.Int64(7) != 0,
                            ReadMacros(q, 8)};
}

}  // namespace

Result<std::optional<ProductMemory::Row>> ProductMemory::ReadRow(sqlite::Connection& conn,
                                                                 std::int64_t id) {
  return conn.One<Row>(kProductRow, readRow, id);
}

namespace {

bool isPlainASCII(std::string_view s) {
  for (char c : s) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` holds `needle` (already folded) with ASCII letters folded.
bool containsFolded(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && foldASCII(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// For a pattern %TEXT% whose TEXT holds no wildcard and only ASCII bytes
// other than NUL, TEXT folded: on ASCII texts LIKE then matches exactly the
// texts that hold it, letter case aside. No value for any other pattern.
std::optional<std::string> plainNeedle(std::string_view pattern) {
  if (pattern.size() < 2 || pattern.front() != '%' || pattern.back() != '%') return std::nullopt;
  std::string_view inner = pattern.substr(1, pattern.size() - 2);
  if (!isPlainASCII(inner) || inner.find_first_of("%_") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string folded(inner);
  for (char& c : folded) c = foldASCII(c);
  return folded;
}

}  // namespace

ProductMemory::Stamp ProductMemory::Stamp::Of(std::string text) {
  static constexpr char kForm[] = "dddd-dd-dd dd:dd:dd";
  Stamp s;
  bool canonical = text.size() == sizeof kForm - 1;
  for (std::size_t i = 0; canonical && i < text.size(); ++i) {
    if (kForm[i] != 'd') {
      canonical = text[i] == kForm[i];
    } else if (text[i] >= '0' && text[i] <= '9') {
      s.digits = s.digits * 10 + static_cast<std::uint64_t>(text[i] - '0');
    } else {
      canonical = false;
    }
  }
  if (!canonical) {
    s.digits = 0;
    s.other = std::move(text);
  }
  return s;
}

std::string ProductMemory::Stamp::Text() const {
  if (!other.empty()) return other;
  char buf[32];
  const unsigned long long d = digits;
  std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02llu %02llu:%02llu:%02llu", d / 10000000000,
                d / 100000000 % 100, d / 1000000 % 100, d / 10000 % 100, d / 100 % 100, d % 100);
  return buf;
}

bool ProductMemory::before(const Item& a, const Item& b) {
  if (a.lastUsed.other.empty() && b.lastUsed.other.empty()) {
    if (a.lastUsed.digits != b.lastUsed.digits) return a.lastUsed.digits > b.lastUsed.digits;
  } else if (int c = a.lastUsed.Text().compare(b.lastUsed.Text()); c != 0) {
    return c > 0;
  }
  return a.id < b.id;
}

// Sorting by a key held beside each index, rather than looked up through it,
// keeps a load of many products quick when every stamp has the database's
// form, as it has unless another program wrote one.
void ProductMemory::sortOrder() {
  const bool canonical = std::all_of(items_.begin(), items_.end(),
                                     [](const Item& i) { return i.lastUsed.other.empty(); });
  if (!canonical) {
    std::sort(order_.begin(), order_.end(), byOrder());
    return;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  keyed.reserve(items_.size());
  for (std::uint32_t i = 0; i < items_.size(); ++i) keyed.emplace_back(~items_[i].lastUsed.digits, i);
  std::sort(keyed.begin(), keyed.end());  // newest first; then by id, as items_ is
  for (std::size_t k = 0; k < keyed.size(); ++k) order_[k] = keyed[k].second;
}

bool ProductMemory::Loaded() const {
  base::SharedLockGuard<base::SharedMutex> lock(mu_);
  return loaded_;
}

// The rows are read into a memory of their own, without the lock, so that
// searches of the rows held (the I/O threads' among them) never wait for a
// load; only the exchange takes the lock. A load that another load, or a
// Forget, overtook while it read is dropped: what it read may be older.
Status ProductMemory::Load(sqlite::Connection& conn) {
  base::LockGuard<base::Mutex> one(loadMu_);
  std::uint64_t epoch = 0;
  {
    base::SharedLockGuard<base::SharedMutex> lock(mu_);
    if (loaded_) return Status::Ok();
    epoch = epoch_;
  }
  ProductMemory fresh;
  // No other thread sees `fresh`; its lock is held for the analysis alone.
  base::LockGuard<base::SharedMutex> freshLock(fresh.mu_);
  // Room for every row at once: growing the array as rows come would copy
  // it again and again and leave the old copies' memory to the process.
  if (Result<std::optional<std::int64_t>> count = conn.One<std::int64_t>(kCountProducts, ReadInt);
      count && count->value_or(0) > 0) {
    {
      const auto n = static_cast<std::size_t>(**count);
      fresh.items_.reserve(n);
      fresh.order_.reserve(n);
      fresh.byName_.reserve(n);
    }
  }
  // The rows come by id.
  if (Status s = conn.Each(kAllProducts,
                           [&](const sqlite::Query& q) NO_THREAD_SAFETY_ANALYSIS {
                             fresh.add(readRow(q));  // freshLock is held
                           });
      !s) {
    return s;
  }
  fresh.sortOrder();
  std::sort(fresh.byName_.begin(), fresh.byName_.end());
  {
    base::LockGuard<base::SharedMutex> lock(mu_);
    if (loaded_ || epoch_ != epoch) return Status::Ok();
    std::swap(items_, fresh.items_);
    std::swap(order_, fresh.order_);
    std::swap(byName_, fresh.byName_);
    exotic_ = fresh.exotic_;
    loaded_ = true;
  }
  return Status::Ok();
}

void ProductMemory::Forget() {
  // Declared before the lock, so that they free the rows once it is gone.
  std::vector<Item> items;
  std::vector<std::uint32_t> order;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> byName;
  base::LockGuard<base::SharedMutex> lock(mu_);
  std::swap(items_, items);
  std::swap(order_, order);
  std::swap(byName_, byName);
  clearLocked();
}

void ProductMemory::clearLocked() {
  loaded_ = false;
  exotic_ = false;
  ++epoch_;
  items_.clear();
  order_.clear();
  byName_.clear();
}

void ProductMemory::add(Row row) {
  if (!row.plain) exotic_ = true;
  const auto index = static_cast<std::uint32_t>(items_.size());
  byName_.emplace_back(nameHash(lowerASCII(row.name)), index);
  Item& item = items_.emplace_back(Item{row.id, Stamp::Of(std::move(row.lastUsed)), std::move(row.name),
                                        std::move(row.brand), std::move(row.unit), row.kcal,
                                        row.size, false, row.nutrients});
  item.ascii = isPlainASCII(item.name) && isPlainASCII(item.brand);
  order_.push_back(index);
}

bool ProductMemory::matches(const Item& item, const std::string& pattern,
                            const std::optional<std::string>& needle) const {
  if (needle && item.ascii) {
    return containsFolded(item.name, *needle) || containsFolded(item.brand, *needle);
  }
  return sqlite3_strlike(pattern.c_str(), item.name.c_str(), 0) == 0 ||
         sqlite3_strlike(pattern.c_str(), item.brand.c_str(), 0) == 0;
}

// Suggestions are usually found among the most recently used items, so the
// search first walks the suggestion order for a while; a rarer text is
// looked for in every item in memory order, keeping the best few.
std::optional<std::vector<types::AutocompleteResult>> ProductMemory::Search(
    std::string_view pattern, std::size_t limit) const {
  constexpr std::size_t kWalkFirst = 2048;
  // LIKE reads its pattern up to the first NUL, as a C string does.
  const std::string pat(pattern);
  const std::optional<std::string> needle = plainNeedle(pattern);
  base::SharedLockGuard<base::SharedMutex> lock(mu_);
  if (!loaded_ || exotic_) return std::nullopt;

  std::vector<std::uint32_t> found;
  const std::size_t walk = std::min(order_.size(), kWalkFirst);
  for (std::size_t i = 0; i < walk && found.size() < limit; ++i) {
    if (matches(items_[order_[i]], pat, needle)) found.push_back(order_[i]);
  }
  if (found.size() < limit && walk < order_.size()) {
    // The best `limit` matches of all, kept sorted, the worst last.
    found.clear();
    for (std::uint32_t i = 0; i < items_.size(); ++i) {
      if (found.size() == limit && !beforeAt(i, found.back())) continue;
      if (!matches(items_[i], pat, needle)) continue;
      found.insert(std::upper_bound(found.begin(), found.end(), i, byOrder()), i);
      if (found.size() > limit) found.pop_back();
    }
  }
  std::vector<types::AutocompleteResult> out;
  for (std::uint32_t i : found) {
    const Item& item = items_[i];
    out.push_back({item.name, item.brand, item.kcal, item.size, item.unit, item.nutrients});
  }
  return out;
}

std::optional<std::int64_t> ProductMemory::Find(std::string_view name,
                                                std::string_view brand) const {
  base::SharedLockGuard<base::SharedMutex> lock(mu_);
  if (!loaded_ || exotic_) return std::nullopt;
  const std::string wantName = lowerASCII(name);
  const std::string wantBrand = lowerASCII(brand);
  const std::uint64_t h = nameHash(wantName);
  for (auto it = std::lower_bound(byName_.begin(), byName_.end(), std::make_pair(h, 0u));
       it != byName_.end() && it->first == h; ++it) {
    const Item& item = items_[it->second];
    if (lowerASCII(item.name) != wantName) continue;
    if (item.brand.empty() || lowerASCII(item.brand) == wantBrand) return item.id;
  }
  return 0;
}

void ProductMemory::Insert(Row row) {
  base::LockGuard<base::SharedMutex> lock(mu_);
  if (!loaded_) return;
  // Items stay in the order of the id; a row that would not come last is
  // left to the next load.
  if (!items_.empty() && row.id <= items_.back().id) {
    clearLocked();
    return;
  }
  add(std::move(row));
  const std::uint32_t index = order_.back();
  order_.pop_back();
  order_.insert(std::upper_bound(order_.begin(), order_.end(), index, byOrder()), index);
  const std::pair<std::uint64_t, std::uint32_t> named = byName_.back();
  byName_.pop_back();
  byName_.insert(std::upper_bound(byName_.begin(), byName_.end(), named), named);
}

void ProductMemory::Touch(std::int64_t id, std::string lastUsed) {
  base::LockGuard<base::SharedMutex> lock(mu_);
  auto at = std::lower_bound(items_.begin(), items_.end(), id,
                             [](const Item& item, std::int64_t want) { return item.id < want; });
  if (!loaded_ || at == items_.end() || at->id != id) return;
  const auto index = static_cast<std::uint32_t>(at - items_.begin());
  order_.erase(std::lower_bound(order_.begin(), order_.end(), index, byOrder()));
  at->lastUsed = Stamp::Of(std::move(lastUsed));
  order_.insert(std::upper_bound(order_.begin(), order_.end(), index, byOrder()), index);
}

std::uint64_t ProductMemory::nameHash(std::string_view lowered) {
  return std::hash<std::string_view>{}(lowered);
}

std::string ProductMemory::lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = foldASCII(c);
  return out;
}

}  // namespace tallowen::db
