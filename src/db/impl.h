#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "db/db.h"
#include "db/gate.h"
#include "db/kept.h"
#include "db/product_memory.h"
#include "db/readers.h"
#include "db/sqlite.h"

namespace tallowen::db {

// Takes `lock` as `wait` allows: for kNever only when that needs no wait.
// Returns whether it holds the lock.
template <class Lock>
bool lockAsAllowed(Lock& lock, DB::Wait wait) {
  if (wait == DB::Wait::kNever) return lock.try_lock();
  lock.lock();
  return true;
}

// Runs `step` (which returns a Result or a Status) with statements on `conn`
// waiting for another connection's lock on the file only when `wait`
// allows; when a statement met a lock it did not wait for, the step fails
// with the would-block error.
template <class Step>
auto stepAsAllowed(sqlite::Connection& conn, DB::Wait wait, Step step) -> decltype(step()) {
  if (wait == DB::Wait::kMay) return step();
  sqlite::NoWaiting noWaiting(conn);
  auto done = step();
  if (!done && noWaiting.Met()) return sqlite::WouldBlock();
  return done;
}

// What a DB holds. A change holds `mu` alone from its first statement to its
// last, on the write connection `conn`, so that a change and the
// recomputation that follows it are never interleaved with another request's
// statements; reads hold `mu` shared, each on a read connection of its own,
// and so never meet a change of this process half done.
struct DB::Impl {
  Gate mu;
  sqlite::Connection conn;
  ReaderPool readers;

  // Change detection for what the store keeps in memory. `generation` moves
  // on at every change made here (when its writer lets `mu` go) and whenever
  // a read connection sees the file changed. A read connection's
  // data_version moves when any other connection commits, this store's
  // write connection included; the write connection's moves exactly when
  // another process has committed, since read connections never do.
  std::mutex watchMu;  // the reads' use of `conn`, and `seenVersion`
  std::int64_t seenVersion = -1;
  std::atomic<std::uint64_t> generation{0};
  ProductMemory products;

  // The reads that the page makes most, kept: day views of the few days
  // around today that a page shows, the history, the weight history, the
  // energy log behind a measured target.
  Kept<std::string, DB::Day> days{16};
  Kept<std::int64_t, std::vector<types::DailySummary>> histories{4};
  Kept<int, std::vector<types::WeighIn>> weightHistory{1};
  Kept<std::string, std::shared_ptr<const DB::EnergyLog>> energyLogs{2};

  // Runs `read` (a function of a connection that returns a Result<T>)
  // holding `mu` shared, on a read connection of its own and in one read
  // transaction, unless `kept` holds the value of `key` from the current
  // generation. A value that `worthKeeping` accepts is kept. Waits as
  // reading() does.
  template <class Key, class T, class Read, class Accept>
  Result<T> readKept(Kept<Key, T>& kept, const Key& key, DB::Wait wait, Read read,
                     Accept worthKeeping);
  // The same, keeping every value read.
  template <class Key, class T, class Read>
  Result<T> readKept(Kept<Key, T>& kept, const Key& key, DB::Wait wait, Read read) {
    return readKept(kept, key, wait, read, [](const T&) { return true; });
  }

  // Runs the schema script. Every statement says IF NOT EXISTS, so running
  // it against an existing diary changes nothing.
  Status migrate();

  // For a caller holding `mu`, shared or alone: notices a change by another
  // process since the last look, and then moves `generation` on and forgets
  // the products. Fails as a read of the file fails (a file locked by
  // another process). Its look is at the write connection, one at a time;
  // told kNever, it fails with the would-block error instead of waiting for
  // another look or a lock.
  Status watch(DB::Wait wait = DB::Wait::kMay);
  // For a read holding `mu` shared: looks at the file on the read
  // connection, side by side with other reads; only when the file changed
  // since this connection last looked does it move `generation` on and
  // watch(wait). Fails as watch() does.
  Status lookAt(ReaderPool::Reader& reader, DB::Wait wait);

  // FindProduct and SaveProduct on the write connection, for a caller that
  // holds `mu` alone; they keep `products` in step with what they change.
  // `fresh` says that watch() found the memory up to date; one look serves
  // every lookup of one transaction, since no other program can commit
  // meanwhile.
  Result<std::optional<types::Product>> findProduct(const std::string& name,
                                                    const std::string& brand, bool fresh);
  Status saveProduct(const types::Product& p);
  // Reads back the row `id` after it was inserted or its last_used set, into
  // `products`; forgets the products when that fails.
  Status keepProductInStep(std::int64_t id, bool inserted);

  // SearchProducts on a read connection that the caller holds.
  Result<std::vector<types::AutocompleteResult>> searchProducts(ReaderPool::Reader& reader,
                                                                const std::string& pattern,
                                                                DB::Wait wait);

  // AddEntry's insert and recomputation, inside the caller's transaction.
  Result<types::Entry> insertEntry(types::Entry entry);
  // The insert alone, with the entry's macros; the caller recomputes the
  // day's totals.
  Result<types::Entry> insertEntryRow(types::Entry entry);
  // Makes the macros row of entry `id` hold `m`, or removes it when `m`
  // knows none, inside the caller's transaction.
  Status setEntryNutrients(std::int64_t id, const types::Macros& m);

  // Totals are recomputed from the day's entries rather than adjusted, so a
  // failed write can never leave them out of step with the rows. Runs inside
  // the caller's transaction.
  Status updateDailySummary(const std::string& date);

  // The reads behind GetEntriesByDate, GetDailySummary and GetLatestWeight,
  // on a connection that the caller holds.
  static Result<std::vector<types::Entry>> entriesByDate(sqlite::Connection& c,
                                                         const std::string& date);
  static Result<types::DailySummary> dailySummary(sqlite::Connection& c,
                                                  const std::string& date,
                                                  std::int64_t targetKcal);
  static Result<double> latestWeight(sqlite::Connection& c);

  // The latest weigh-in by GetLatestWeight's order, or none for an empty log.
  struct LatestWeighIn {
    std::int64_t ID = 0;
    double WeightKg = 0;
  };
  static Result<std::optional<LatestWeighIn>> latestWeighIn(sqlite::Connection& c);

  // Runs `read` (a function of a read connection's Reader that returns a
  // Result) holding `mu` shared and a read connection of its own. Told
  // kNever, it fails with the would-block error rather than wait for either
  // or, on that connection, for another process's lock on the file.
  template <class Read>
  auto reading(DB::Wait wait, Read read) -> decltype(read(std::declval<ReaderPool::Reader&>())) {
    std::shared_lock<Gate> lock(mu, std::defer_lock);
    if (!lockAsAllowed(lock, wait)) return sqlite::WouldBlock();
    Result<ReaderPool::Lease> lease =
        wait == DB::Wait::kMay ? readers.Take() : readers.TryTake();
    if (!lease) return lease.error();
    return stepAsAllowed(lease->conn(), wait, [&] { return read(lease->reader()); });
  }

  // reading() for a function of the connection alone.
  template <class Read>
  auto withReader(Read read, DB::Wait wait = DB::Wait::kMay) -> decltype(read(conn)) {
    return reading(wait, [&](ReaderPool::Reader& reader) { return read(reader.conn); });
  }
};

// A read transaction: BEGIN (deferred, so it takes no write lock) ... COMMIT.
// Each statement outside a transaction locks the file, checks it for a hot
// journal and rereads its header; inside one, only the first statement does.
// Ending it never fails the reads it served: a read whose COMMIT fails is
// rolled back instead, and nothing waits for the result.
class ReadTransaction : public sqlite::Bracket {
 public:
  explicit ReadTransaction(sqlite::Connection& conn) : Bracket(conn, "COMMIT", "ROLLBACK") {}
  Status Begin() { return open("BEGIN"); }
};

template <class Key, class T, class Read, class Accept>
Result<T> DB::Impl::readKept(Kept<Key, T>& kept, const Key& key, DB::Wait wait, Read read,
                             Accept worthKeeping) {
  return reading(wait, [&](ReaderPool::Reader& reader) -> Result<T> {
    // The look is the transaction's first statement: the file cannot change
    // between it and the reads.
    ReadTransaction tx(reader.conn);
    if (Status s = tx.Begin(); !s) return s.error();
    if (Status s = lookAt(reader, wait); !s) return s.error();
    const std::uint64_t now = generation.load();
    if (std::optional<T> value = kept.Find(key, now)) return std::move(*value);
    Result<T> value = read(reader.conn);
    if (value && worthKeeping(*value)) kept.Keep(key, now, *value);
    return value;
  });
}

// Holds the store for one change, alone, on the write connection; moves the
// generation on when it lets go, whether the change committed or not.
class Writing {
 public:
  explicit Writing(DB::Impl& impl) : impl_(impl), lock_(impl.mu) {}
  ~Writing() { impl_.generation.fetch_add(1); }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  DB::Impl& impl_;
  std::unique_lock<Gate> lock_;
};

// Reads a DATETIME column: the database's UTC text, or any other form that
// base::ParseDBTime accepts. NULL or a text in no accepted form fails.
Result<base::Timestamp> ReadStamp(const sqlite::Query& q, int col);

// Row readers for the columns every query of its table selects in this
// order: daily_summary (date, total_consumed, total_burned, target_kcal,
// net_kcal); entries (id, date, time, type, description, kcal, created_at,
// then protein_g, carbs_g, fat_g of its macros row); weigh_ins (id, date,
// weight_kg, created_at). An entry's or weigh-in's stamp in no accepted form
// leaves its CreatedAt empty: another program's odd stamp must not keep the
// row from being shown or exported.
types::DailySummary ReadSummary(const sqlite::Query& q);
// Column 0 as an integer, for counts, sums and ids.
inline std::int64_t ReadInt(const sqlite::Query& q) { return q.Int64(0); }
// The three macros from column `col` on: a number is known, anything else
// (NULL from a missing row, a text written by another program) is not.
types::Macros ReadMacros(const sqlite::Query& q, int col);
Result<types::Entry> ReadEntry(const sqlite::Query& q);
Result<types::WeighIn> ReadWeighIn(const sqlite::Query& q);

}  // namespace tallowen::db
