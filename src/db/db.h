#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "db/kept.h"
#include "types/types.h"

namespace tallowen::db {

// The diary store: one SQLite database file, tallowen.db in the data folder,
// with SQLite's defaults (a rollback journal). Every operation is safe to
// call from any thread. Changes run one at a time on one connection, each
// with the recomputation of its day's totals in one transaction; reads run
// side by side on connections of their own, never beside a change of this
// process. Suggestions, product lookups and recent views are answered
// from memory where it holds them, exactly as the file would answer: every
// change made here moves the store's generation on (or keeps the products in
// step), and a change that another process commits is noticed at the next
// read, which moves it on too; a kept view is given only at the generation
// it was read in. Before a kept view is given, the file's change counter is
// read with its inode, size and modification time, taking no lock; only
// when they differ from those of the last read does the read lock the file
// and ask SQLite (PRAGMA data_version).
//
// Threads and locks. Any thread calls in; the store starts none. The locks,
// in the order they are taken (a lock is never taken while one after it in
// this list is held):
//   1. the gate (Impl::mu): alone for a change, from its first statement to
//      its last, on the write connection; shared for a read, on a read
//      connection of its own, for the whole read.
//   2. Impl::watchMu: the reads' look at the write connection, and the
//      data_version it last gave (it forgets the products while held).
//   3. ProductMemory::loadMu_, one load of the products at a time.
//   4. ProductMemory::mu_: the products held (shared to search, alone to
//      change them).
//   5. Impl::stampMu: the file's stamp and the generation it was noted at.
//   6. ReaderPool::mu_: the idle read connections and their count.
//   7. KeptViews::mu_, then a KeptView's own reply lock: held only to find,
//      keep or swap a pointer.
// The gate's own mutex is held only inside the gate's calls. Only the gate
// is held across SQLite statements; the product memory's load holds loadMu_
// across its read of the table, with the gate held shared.
//
// Errors carry SQLite's text: "description: message (extended code)", the
// message once when it equals the description, " (SQLITE_BUSY)" after a plain
// busy result, and "sql: no rows in result set" for a missing row.
class DB {
 public:
  // Whether a read may wait: for a change of this process to finish, for a
  // read connection to come free, or for a lock that another process holds
  // on the file (up to the busy timeout). A read told kNever that would have
  // to wait fails at once with the would-block error (IsWouldBlock), having
  // changed nothing, so that a caller who must not wait can ask again where
  // it may. GetDay, GetHistory, GetWeightHistory, SearchProducts, GetRange
  // and GetEnergyLog take it; every other operation may wait.
  enum class Wait { kMay, kNever };

  // How long an operation waits for a lock that another process (a backup,
  // the sqlite3 shell) holds on the file before it fails with SQLITE_BUSY.
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  // Opens (creating when missing) tallowen.db in the data folder, creating
  // the folder with 0700 and the file with 0600 when they are missing, and
  // runs the schema script. An existing folder or file keeps its mode.
  static Result<std::unique_ptr<DB>> New();
  // The same in a given folder, waiting up to `busyTimeout` for a lock.
  static Result<std::unique_ptr<DB>> Open(const std::string& dataDir,
                                          std::chrono::milliseconds busyTimeout = kBusyTimeout);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Status Close();

  // Entries and daily totals. AddEntry fills an empty date and time from the
  // local clock and returns the entry with its new id and the local clock as
  // CreatedAt; its known macros are stored with it. DeleteEntry fails with
  // the no-rows error for an unknown id.
  Result<types::Entry> AddEntry(types::Entry entry);
  // One add, in one transaction with one commit: first the products that
  // the product memory should learn, each looked up as FindProduct does and
  // saved as SaveProduct does when it is not found; then the entries, in
  // order, each stored as AddEntry stores it. Every item has a savepoint of
  // its own: a product that fails is left out, and an entry that fails ends
  // the add with the entries before it kept and its error in Failure. Fails,
  // with nothing stored, when the transaction cannot begin or commit.
  struct Added {
    std::vector<types::Entry> Entries;
    Status Failure;
  };
  Result<Added> AddEntries(const std::vector<types::Product>& remember,
                           std::vector<types::Entry> entries);
  // Stores every entry as AddEntry stores it, or none: one transaction that
  // also recomputes the totals of every date the entries name, with one
  // commit. Returns the entries as stored, in order. A failure of any insert
  // or recomputation leaves the file as it was.
  Result<std::vector<types::Entry>> AddEntryBatch(std::vector<types::Entry> entries);
  // Removes the entry and its macros.
  Status DeleteEntry(std::int64_t id);
  // Gives the entry `id` the fields of `change` that have a value (a macro
  // change that holds none removes that macro) and returns it as stored
  // afterwards, with its id and CreatedAt; the totals of its old
  // and its new date are recomputed in the same transaction. Fails with the
  // no-rows error for an unknown id.
  Result<types::Entry> UpdateEntry(std::int64_t id, const types::EntryChange& change);
  Result<std::vector<types::Entry>> GetEntriesByDate(const std::string& date);
  // The stored totals of a day with TargetKcal replaced by targetKcal, or zero
  // totals for a day without a row.
  Result<types::DailySummary> GetDailySummary(const std::string& date,
                                              std::int64_t targetKcal);
  // What the day view of a date needs, read under one lock and inside one
  // read transaction, so that the three parts agree with each other and the
  // file is locked and checked once instead of three times. Entries and
  // Summary are those of GetEntriesByDate and GetDailySummary, and their
  // errors fail the call in that order; the Summary's macros are, for each
  // one that a food entry of the day knows, the sum over the food entries
  // that know it, rounded to 0.01 g; LatestWeight is GetLatestWeight's
  // value, or none when that read failed. A view read since the last change
  // to the file is given again from memory, after one look at the file
  // (which fails as a read would when another process holds it locked).
  struct Day {
    std::vector<types::Entry> Entries;
    types::DailySummary Summary;
    std::optional<double> LatestWeight;
  };
  Result<Day> GetDay(const std::string& date, std::int64_t targetKcal, Wait wait = Wait::kMay);

  // The `days` newest dates that have a totals row, newest first.
  Result<std::vector<types::DailySummary>> GetHistory(std::int64_t days,
                                                     Wait wait = Wait::kMay);

  // The kept forms of the day view, the history and the weight history: the
  // value, shared with every caller until the next change, and the reply
  // that a caller encoded from it (KeptView). They read and fail as
  // GetDay, GetHistory and GetWeightHistory do; the day view's
  // Summary.TargetKcal is 0 and left to the caller.
  template <class T>
  using View = std::shared_ptr<const KeptView<T>>;
  Result<View<Day>> DayView(const std::string& date, Wait wait = Wait::kMay);
  Result<View<std::vector<types::DailySummary>>> HistoryView(std::int64_t days,
                                                            Wait wait = Wait::kMay);
  Result<View<std::vector<types::WeighIn>>> WeightHistoryView(Wait wait = Wait::kMay);

  // Weigh-ins. An empty date means today on the local clock.
  Result<types::WeighIn> AddWeighIn(const std::string& date, double weightKg);
  // The latest weigh-in's weight, or 0 when the log is empty.
  Result<double> GetLatestWeight();
  // At most 90, latest date first.
  Result<std::vector<types::WeighIn>> GetWeightHistory(Wait wait = Wait::kMay);
  // Removes one weigh-in; fails with the no-rows error for an unknown id.
  // WasLatest tells whether it was the latest by GetLatestWeight's order;
  // then NewLatestKg holds the weight of the one latest now, or none when the
  // log is empty.
  struct WeighInRemoval {
    bool WasLatest = false;
    std::optional<double> NewLatestKg;
  };
  Result<WeighInRemoval> DeleteWeighIn(std::int64_t id);
  // Replaces the date and weight of one weigh-in with those of `change` that
  // have a value, and returns it as stored now; it keeps its place in the
  // storing order. Fails with the no-rows error for an unknown id.
  Result<types::WeighIn> UpdateWeighIn(std::int64_t id, const types::WeighInChange& change);

  // Product memory. SearchProducts matches the text anywhere in name or
  // brand with SQLite's LIKE (ASCII case folding; % and _ are wildcards) and
  // returns at most 10, most recently used first. FindProduct returns no
  // value when nothing matches and refreshes last_used of the one it finds.
  Result<std::vector<types::AutocompleteResult>> SearchProducts(const std::string& query,
                                                                Wait wait = Wait::kMay);
  // The same in its kept form, as DayView is to GetDay.
  Result<View<std::vector<types::AutocompleteResult>>> SuggestionsView(const std::string& query,
                                                                     Wait wait = Wait::kMay);
  Result<std::optional<types::Product>> FindProduct(const std::string& name,
                                                    const std::string& brand);
  Status SaveProduct(types::Product p);

  // Trends: the stored totals of every date from `from` to `to` (YYYY-MM-DD,
  // both included, compared as text) ascending by date.
  struct Range {
    std::vector<types::DailySummary> Summaries;
  };
  Result<Range> GetRange(const std::string& from, const std::string& to,
                         Wait wait = Wait::kMay);

  // What the measured expenditure and the weight trend are made of, read in
  // one read transaction: the net kcal (as the totals row holds it) of
  // every date from `from` to `to` that has a food entry, and the latest
  // weigh-in of every date from `weighedFrom` to `to`, as GetLatestWeight
  // orders them; both ascending by date (compared as text), dates not in
  // YYYY-MM-DD form left out. Kept as a day view is; the record is shared
  // with every caller that reads it before the next change.
  struct EnergyLog {
    std::vector<types::DayKcal> LoggedDays;
    std::vector<types::DayWeight> WeighIns;
  };
  Result<std::shared_ptr<const EnergyLog>> GetEnergyLog(const std::string& from,
                                                        const std::string& to,
                                                        const std::string& weighedFrom,
                                                        Wait wait = Wait::kMay);

  // Export: every entry by date, time and id; every weigh-in by date and,
  // within a date, in the order stored.
  Result<std::vector<types::Entry>> GetAllEntries();
  Result<std::vector<types::WeighIn>> GetAllWeighIns();
  // The same in batches of a few hundred rows, handed to `each` in order,
  // for a download that must not hold the whole diary. Each batch is a read
  // of its own and no lock is held while `each` runs, so a slow client keeps
  // no change waiting. The order is read once at the start: a row deleted
  // meanwhile is left out, one changed meanwhile comes as it is when its
  // batch is read. Stops at the first failed read or failure of `each`.
  template <class T>
  using Batches = std::function<Status(std::vector<T> rows)>;
  Status ExportEntries(const Batches<types::Entry>& each);
  Status ExportWeighIns(const Batches<types::WeighIn>& each);

  // Import: stores, in order and in one transaction with the totals of every
  // date that gains an entry, the entries and weigh-ins that the diary does
  // not hold yet. An entry is held when one stored before the import has the
  // same date, time, type, description and kcal, a weigh-in when one has the
  // same date and weight; each stored one matches one given one only, so a
  // file with two equal rows adds both at first and neither when imported
  // again. Entries' macros are stored with them; their ids and CreatedAt are
  // not read. With `store` false the
  // same counts are made and nothing is written. LatestWeightKg is the
  // latest weigh-in's weight after the import by GetLatestWeight's order,
  // none when weigh-ins were not added. Fails with nothing stored.
  struct Imported {
    std::int64_t EntriesAdded = 0;
    std::int64_t EntriesSkipped = 0;
    std::int64_t WeighInsAdded = 0;
    std::int64_t WeighInsSkipped = 0;
    std::optional<double> LatestWeightKg;
  };
  Result<Imported> Import(const std::vector<types::Entry>& entries,
                          const std::vector<types::WeighIn>& weighIns, bool store);

  // The bytes of a consistent copy of the whole database file, taken with
  // SQLite's online backup into memory, a few pages per step. The lock is
  // held for one step at a time, so other operations go on in between; a
  // change they make is carried into the copy, which therefore holds every
  // change committed before the call. Nothing is written to disk. Fails with
  // "backup cancelled" when `cancelled` fires, checked before every step.
  Result<std::string> Backup(const base::CancelFlag& cancelled);

  struct Impl;

 private:
  explicit DB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowen::db
