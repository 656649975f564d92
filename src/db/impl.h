#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "db/db.h"
#include "db/gate.h"
#include "db/product_memory.h"
#include "db/readers.h"
#include "db/sqlite.h"

namespace tallowen::db {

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
  // on at every change made here (when its writer lets `mu` go) and at every
  // change that another process made, which watch() notices: the write
  // connection's data_version moves exactly when another connection has
  // committed, and this store's read connections never commit.
  std::mutex watchMu;  // the reads' use of `conn`, and `seenVersion`
  std::int64_t seenVersion = -1;
  std::atomic<std::uint64_t> generation{0};
  ProductMemory products;

  // Day views by date, each with the generation it was read in; a small
  // bounded set, since a page shows a few days around today.
  std::mutex daysMu;
  std::map<std::string, std::pair<std::uint64_t, DB::Day>> days;
  void keepDay(const std::string& date, std::uint64_t generation, const DB::Day& day);

  // Runs the schema script. Every statement says IF NOT EXISTS, so running
  // it against an existing diary changes nothing.
  Status migrate();

  // For a caller holding `mu`, shared or alone: notices a change by another
  // process since the last look, and then moves `generation` on and forgets
  // the products. Fails as a read of the file fails (a file locked by
  // another process).
  Status watch();

  // FindProduct and SaveProduct on the write connection, for a caller that
  // holds `mu` alone; they keep `products` in step with what they change.
  Result<std::optional<types::Product>> findProduct(const std::string& name,
                                                    const std::string& brand);
  Status saveProduct(const types::Product& p);
  // Reads back the row `id` after it was inserted or its last_used set, into
  // `products`; forgets the products when that fails.
  Status keepProductInStep(std::int64_t id, bool inserted);

  // AddEntry's insert and recomputation, inside the caller's transaction.
  Result<types::Entry> insertEntry(types::Entry entry);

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

  // Runs `read` (a function of a connection that returns a Result) holding
  // `mu` shared and a read connection of its own.
  template <class Read>
  auto withReader(Read read) -> decltype(read(conn)) {
    std::shared_lock<Gate> lock(mu);
    Result<ReaderPool::Lease> lease = readers.Take();
    if (!lease) return lease.error();
    return read(lease->conn());
  }
};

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

// Holds the store for one read, beside other reads.
using Reading = std::shared_lock<Gate>;

// Reads a DATETIME column: the database's UTC text, or any other form that
// base::ParseDBTime accepts. NULL or a text in no accepted form fails.
Result<base::Timestamp> ReadStamp(const sqlite::Query& q, int col);

}  // namespace tallowen::db
