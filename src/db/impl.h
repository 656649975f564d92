#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/result.h"
#include "db/db.h"
#include "db/gate.h"
#include "db/kept.h"
#include "db/product_memory.h"
#include "db/readers.h"
#include "db/sqlite.h"

namespace tallowen::db {

// Takes the gate shared as `wait` allows: for kNever only when that needs
// no wait. Returns whether it holds the gate.
inline bool lockSharedAsAllowed(Gate& gate, DB::Wait wait) TRY_ACQUIRE_SHARED(true, gate) {
  if (wait == DB::Wait::kNever) return gate.try_lock_shared();
  gate.lock_shared();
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

// What the file's own header and the file system say about the file, read
// without any lock: the change counter at byte 24 of the header, which every
// commit of any connection moves while the file has a rollback journal (the
// mode this store leaves in place), with the file's inode, size and
// modification time. Equal stamps mean that nobody committed in between;
// a file in WAL mode, whose writers leave the counter alone, has none.
struct FileStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, modifiedNs = 0;
  std::uint32_t counter = 0;
  bool operator==(const FileStamp&) const = default;
};

// The open file that stamps are read from. It stays open until the store's
// connections are closed: closing any descriptor of the file would drop
// every lock that this process's connections hold on it.
class StampReader {
 public:
  StampReader() = default;
  ~StampReader();
  StampReader(const StampReader&) = delete;
  StampReader& operator=(const StampReader&) = delete;

  // Opens `path` for reading; without it, Read gives no stamp.
  void Open(const std::string& path);
  void Close();
  // The stamp now, or none when the file cannot be read, has been replaced
  // since Open, or is in WAL mode.
  std::optional<FileStamp> Read() const;

 private:
  std::string path_;
  std::atomic<int> fd_{-1};
  std::uint64_t inode_ = 0;
};

// What a DB holds, and which lock guards what (the lock order is in db.h).
//
// `mu`, the gate: a change holds it alone from its first statement to its
// last, on the write connection `conn`, so that a change and the
// recomputation that follows it are never interleaved with another request's
// statements; reads hold it shared, each on a read connection of its own,
// and so never meet a change of this process half done. `conn` is used by a
// change holding the gate alone, or by watch() holding it shared and
// `watchMu` (the analysis cannot say "either", so the functions that use
// `conn` say which they need).
struct DB::Impl {
  Gate mu ACQUIRED_BEFORE(watchMu, stampMu);
  // Declared first so that it closes last, after every connection.
  StampReader stamps;
  sqlite::Connection conn;
  ReaderPool readers;
  // SQLite's limit on a LIKE pattern's length, read once at the start.
  int likeLimit = 50000;

  // Change detection for what the store keeps in memory. `generation` moves
  // on at every change made here (when its writer lets `mu` go) and whenever
  // a read connection sees the file changed: it is the one mark that every
  // kept view and the product memory are checked against. A read
  // connection's data_version moves when any other connection commits, this
  // store's write connection included; the write connection's moves exactly
  // when another process has committed, since read connections never do.
  base::Mutex watchMu;  // the reads' use of `conn`, and `seenVersion`
  std::int64_t seenVersion GUARDED_BY(watchMu) = -1;
  std::atomic<std::uint64_t> generation{0};
  ProductMemory products;

  // The file's stamp as a read last saw it while it held the file's read
  // lock, and the generation then: while both are still so, nothing has
  // changed the file and every view kept at that generation is current.
  mutable base::Mutex stampMu;
  std::optional<FileStamp> seenStamp GUARDED_BY(stampMu);
  std::uint64_t stampGeneration GUARDED_BY(stampMu) = 0;

  // The reads that the page makes most, kept: day views of the few days
  // around today that a page shows, the history, the weight history, the
  // energy log behind a measured target, the suggestions for the last texts
  // typed.
  KeptViews views{32};

  // The generation whose kept views are current, when a look at the file's
  // stamp, without any lock on the file or the gate, shows that nothing
  // changed since a read last noted it; none when something may have.
  std::optional<std::uint64_t> unchangedGeneration() const EXCLUDES(stampMu);
  // For a read that holds the file's read lock (inside its transaction,
  // after lookAt): notes the file's stamp with `gen`.
  void noteStamp(std::uint64_t gen) EXCLUDES(stampMu);

  // The view of kind T under `key`: the kept one when the file is unchanged
  // since it was read, else read by `read` (a function of a connection that
  // returns a Result<T>) holding `mu` shared, on a read connection of its
  // own and in one read transaction. A value that `worthKeeping` accepts is
  // kept. Waits as reading() does.
  template <class T, class Read, class Accept>
  Result<DB::View<T>> readKept(const std::string& key, DB::Wait wait, Read read,
                               Accept worthKeeping);
  // The same, keeping every value read.
  template <class T, class Read>
  Result<DB::View<T>> readKept(const std::string& key, DB::Wait wait, Read read) {
    return readKept<T>(key, wait, read, [](const T&) { return true; });
  }

  // Runs the schema script. Every statement says IF NOT EXISTS, so running
  // it against an existing diary changes nothing.
  Status migrate() REQUIRES(mu);

  // For a caller holding `mu`, shared or alone: notices a change by another
  // process since the last look, and then moves `generation` on and forgets
  // the products. Fails as a read of the file fails (a file locked by
  // another process). Its look is at the write connection, one at a time;
  // told kNever, it fails with the would-block error instead of waiting for
  // another look or a lock.
  Status watch(DB::Wait wait = DB::Wait::kMay) REQUIRES_SHARED(mu) EXCLUDES(watchMu);
  // For a read holding `mu` shared: looks at the file on the read
  // connection, side by side with other reads; only when the file changed
  // since this connection last looked does it move `generation` on and
  // watch(wait). Fails as watch() does.
  Status lookAt(ReaderPool::Reader& reader, DB::Wait wait) REQUIRES_SHARED(mu);

  // FindProduct and SaveProduct on the write connection, for a caller that
  // holds `mu` alone; they keep `products` in step with what they change.
  // `fresh` says that watch() found the memory up to date; one look serves
  // every lookup of one transaction, since no other program can commit
  // meanwhile.
  Result<std::optional<types::Product>> findProduct(const std::string& name,
                                                    const std::string& brand, bool fresh)
      REQUIRES(mu);
  Status saveProduct(const types::Product& p) REQUIRES(mu);
  // Reads back the row `id` after it was inserted or its last_used set, into
  // `products`; forgets the products when that fails.
  Status keepProductInStep(std::int64_t id, bool inserted) REQUIRES(mu);

  // The suggestions for a LIKE pattern, read on a connection that the
  // caller holds inside a read transaction that has looked at the file:
  // from the product memory (loaded first when it is not) where it
  // answers, else from the table.
  Result<std::vector<types::AutocompleteResult>> suggest(sqlite::Connection& conn,
                                                         const std::string& pattern,
                                                         DB::Wait wait) REQUIRES_SHARED(mu);

  // AddEntry's insert and recomputation, inside the caller's transaction.
  Result<types::Entry> insertEntry(types::Entry entry) REQUIRES(mu);
  // The insert alone, with the entry's macros; the caller recomputes the
  // day's totals.
  Result<types::Entry> insertEntryRow(types::Entry entry) REQUIRES(mu);
  // Makes the macros row of entry `id` hold `m`, or removes it when `m`
  // knows none, inside the caller's transaction.
  Status setEntryNutrients(std::int64_t id, const types::Macros& m) REQUIRES(mu);
  // Inserts a weigh-in (its date given) inside the caller's transaction and
  // returns it with its id.
  Result<types::WeighIn> insertWeighInRow(types::WeighIn w) REQUIRES(mu);

  // Totals are recomputed from the day's entries rather than adjusted, so a
  // failed write can never leave them out of step with the rows. Runs inside
  // the caller's transaction.
  Status updateDailySummary(const std::string& date) REQUIRES(mu);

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
    if (!lockSharedAsAllowed(mu, wait)) return sqlite::WouldBlock();
    base::SharedLockGuard<Gate> held(mu, base::kAdoptLock);
    Result<ReaderPool::Lease> lease =
        wait == DB::Wait::kMay ? readers.Take() : readers.TryTake();
    if (!lease) return lease.error();
    return stepAsAllowed(lease->conn(), wait, [&] { return read(lease->reader()); });
  }

  // reading() for a function of the connection alone.
  template <class Read>
  auto withReader(Read read, DB::Wait wait = DB::Wait::kMay)
      -> decltype(read(std::declval<sqlite::Connection&>())) {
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

template <class T, class Read, class Accept>
Result<DB::View<T>> DB::Impl::readKept(const std::string& key, DB::Wait wait, Read read,
                                       Accept worthKeeping) {
  if (std::optional<std::uint64_t> gen = unchangedGeneration()) {
    if (DB::View<T> view = views.Find<T>(key, *gen)) return view;
  }
  // The gate is held shared while `read` runs: reading() holds it.
  return reading(wait, [&](ReaderPool::Reader& reader) NO_THREAD_SAFETY_ANALYSIS
                 -> Result<DB::View<T>> {
    // The look is the transaction's first statement: the file cannot change
    // between it and the reads.
    ReadTransaction tx(reader.conn);
    if (Status s = tx.Begin(); !s) return s.error();
    if (Status s = lookAt(reader, wait); !s) return s.error();
    const std::uint64_t now = generation.load();
    noteStamp(now);
    if (DB::View<T> view = views.Find<T>(key, now)) return view;
    Result<T> value = read(reader.conn);
    if (!value) return value.error();
    auto view = std::make_shared<const KeptView<T>>(std::move(*value));
    if (worthKeeping(view->value)) views.Keep<T>(key, now, view);
    return DB::View<T>(std::move(view));
  });
}

// Holds the store for one change, alone, on the write connection; moves the
// generation on when it lets go, whether the change committed or not.
class SCOPED_CAPABILITY Writing {
 public:
  explicit Writing(DB::Impl& impl) ACQUIRE(impl.mu) : impl_(impl) { impl_.mu.lock(); }
  ~Writing() RELEASE() {
    impl_.generation.fetch_add(1);
    impl_.mu.unlock();
  }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  DB::Impl& impl_;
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
