#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"
#include "types/types.h"

namespace tallowen::db {

// The rows of the products table that suggestions and lookups read, kept in
// memory in the order of the suggestion query (last_used newest first, then
// the order in which a scan of the table meets them), so that neither has to
// read the whole table. The answers are those of the queries: LIKE is
// SQLite's own (sqlite3_strlike), LOWER and = fold ASCII letters only. When
// a row holds a name, brand or last_used that is not text, which SQLite
// would compare by other rules, the memory declines to answer and the caller
// asks SQLite instead. Safe to use from several threads.
class ProductMemory {
 public:
  // Whether the rows are held; false at first and after Forget.
  bool Loaded() const;
  // Reads every row on `conn`, replacing what was held; does nothing when
  // another thread has loaded them meanwhile.
  Status Load(sqlite::Connection& conn);
  // Drops the rows, after another process changed the table.
  void Forget();

  // At most `limit` suggestions for a LIKE pattern, or no value to decline.
  std::optional<std::vector<types::AutocompleteResult>> Search(std::string_view pattern,
                                                               std::size_t limit) const;
  // The id of the first row that the lookup by name and brand finds (0 for
  // none), or no value to decline.
  std::optional<std::int64_t> Find(std::string_view name, std::string_view brand) const;

  // Keeping in step with the table after a committed change: a row that was
  // inserted, and a row whose last_used was set. Without rows held, or for a
  // row not held, nothing happens.
  struct Row {
    std::int64_t id = 0;
    std::string name, brand, unit;
    std::int64_t kcal = 0;
    double size = 0;
    std::string lastUsed;
    bool plain = true;  // name, brand and last_used are texts
  };
  void Insert(Row row);
  void Touch(std::int64_t id, std::string lastUsed);

  // The row with this id as the table holds it now, read on `conn`, or no
  // value when there is none.
  static Result<std::optional<Row>> ReadRow(sqlite::Connection& conn, std::int64_t id);

 private:
  // The suggestion order: last_used descending by BINARY collation (bytes),
  // then id ascending, the order in which a scan reads rows.
  struct Key {
    std::string lastUsed;
    std::int64_t id;
    bool operator<(const Key& o) const {
      if (int c = lastUsed.compare(o.lastUsed); c != 0) return c > 0;
      return id < o.id;
    }
  };
  struct Item {
    std::string name, brand, unit;
    std::int64_t kcal;
    double size;
  };
  using Order = std::map<Key, Item>;

  void insertLocked(Row row);
  static std::string lowerASCII(std::string_view s);

  mutable std::shared_mutex mu_;
  bool loaded_ = false;
  bool exotic_ = false;  // a row that only SQLite compares rightly
  Order order_;
  std::unordered_map<std::int64_t, Order::iterator> byId_;
  std::unordered_map<std::string, std::vector<std::int64_t>> idsByName_;  // ids ascending
};

}  // namespace tallowen::db
