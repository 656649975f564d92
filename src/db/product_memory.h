#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "db/sqlite.h"
#include "types/types.h"

namespace tallowen::db {

// Why the memory is kept (db_bench, 5-year diary, CPU time per call): the
// suggestions for "ban" take 13 us from memory at 5,000 and at 100,000
// products, and 900 us and 17,300 us as the plain suggestion query (LIKE
// '%ban%' cannot use the name index, nor LOWER(name) = LOWER(?) the lookup,
// so both scan the table); a text that matches nothing 160 / 3,600 us
// against 860 / 18,200 us; the lookup of a name not held 8 / 8 us against
// 830 / 20,500 us. At 5,000 products one person typing would not notice
// the query (the page waits 200 ms after each key), but its 0.9 ms of CPU
// is about 17 times a whole kept reply's (54 us) and would hold the
// suggestions to a small part of the other reads' throughput; at 100,000
// products every key and both lookups of an add would wait 17-20 ms.
//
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
  bool Loaded() const EXCLUDES(mu_);
  // Reads every row on `conn`, replacing what was held; does nothing when
  // another thread has loaded them meanwhile. A load takes as long as the
  // table is large (about 100 ms at 100,000 rows): it is not for an I/O
  // thread. Searches and lookups of the rows held go on while it reads;
  // loads run one at a time, and one that a Forget overtook keeps nothing.
  Status Load(sqlite::Connection& conn) EXCLUDES(loadMu_, mu_);
  // Drops the rows, after another process changed the table; they are
  // freed outside the lock.
  void Forget() EXCLUDES(mu_);

  // At most `limit` suggestions for a LIKE pattern, or no value to decline.
  std::optional<std::vector<types::AutocompleteResult>> Search(std::string_view pattern,
                                                               std::size_t limit) const
      EXCLUDES(mu_);
  // The id of the first row that the lookup by name and brand finds (0 for
  // none), or no value to decline.
  std::optional<std::int64_t> Find(std::string_view name, std::string_view brand) const
      EXCLUDES(mu_);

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
    types::Macros nutrients;
  };
  void Insert(Row row) EXCLUDES(mu_);
  void Touch(std::int64_t id, std::string lastUsed) EXCLUDES(mu_);

  // The row with this id as the table holds it now, read on `conn`, or no
  // value when there is none.
  static Result<std::optional<Row>> ReadRow(sqlite::Connection& conn, std::int64_t id);

 private:
  // A last_used text. The form the database writes, YYYY-MM-DD HH:MM:SS, is
  // kept as the number its digits spell, which orders as the text does; any
  // other text is kept as it is.
  struct Stamp {
    std::uint64_t digits = 0;
    std::string other;  // empty for the database's form
    static Stamp Of(std::string text);
    std::string Text() const;
  };
  struct Item {
    std::int64_t id;
    Stamp lastUsed;
    std::string name, brand, unit;
    std::int64_t kcal;
    double size;
    bool ascii;  // name and brand hold ASCII bytes other than NUL only
    types::Macros nutrients;
  };
  // The suggestion order: last_used descending by BINARY collation (bytes),
  // then id ascending, the order in which a scan reads rows.
  static bool before(const Item& a, const Item& b);
  bool beforeAt(std::uint32_t a, std::uint32_t b) const REQUIRES_SHARED(mu_) {
    return before(items_[a], items_[b]);
  }
  // For the sorts and searches of order_, which run where mu_ is held.
  auto byOrder() const REQUIRES_SHARED(mu_) {
    return [this](std::uint32_t a, std::uint32_t b)
               NO_THREAD_SAFETY_ANALYSIS { return beforeAt(a, b); };
  }
  void sortOrder() REQUIRES(mu_);

  bool matches(const Item& item, const std::string& pattern,
               const std::optional<std::string>& needle) const;
  void add(Row row) REQUIRES(mu_);  // the caller keeps order_ sorted
  // Drops the rows and moves epoch_ on.
  void clearLocked() REQUIRES(mu_);
  static std::string lowerASCII(std::string_view s);

  base::Mutex loadMu_ ACQUIRED_BEFORE(mu_);  // one Load at a time
  // Guards every member below.
  mutable base::SharedMutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::uint64_t epoch_ GUARDED_BY(mu_) = 0;  // moved on by every clear
  bool exotic_ GUARDED_BY(mu_) = false;  // a row that only SQLite compares rightly
  // The items by id, one after another: a search that has to look at every
  // item reads memory in order. A refreshed last_used changes an item in
  // place and moves only its place in order_.
  std::vector<Item> items_ GUARDED_BY(mu_);
  // Indexes into items_, suggestion order.
  std::vector<std::uint32_t> order_ GUARDED_BY(mu_);
  // The hash of each item's ASCII-lowered name with its index, sorted: a
  // lookup by name verifies the few items of its hash, lowest id first.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> byName_ GUARDED_BY(mu_);
  static std::uint64_t nameHash(std::string_view lowered);
};

}  // namespace tallowen::db
