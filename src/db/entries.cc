/*
 * Stores, changes and reads the diary's entries, and keeps a totals row for each touched date in
 * step with them. A change takes the store alone through Writing, opens a transaction, changes the
 * entry and its macros, recomputes the totals of the affected dates and commits last. An error on
 * the way returns before the commit, so nothing of the change stays. Reads go through pooled read
 * connections instead, and the history also through the kept views.
 */
#include <set>
#include <utility>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {
namespace {

using types::DailySummary;
using types::Entry;

// created_at is not listed, so the stored stamp is whatever the table gives the column by default.
constexpr char kInsertEntry[] =
    "INSERT INTO entries (date, time, type, description, kcal) VALUES (?, ?, ?, ?, ?)";
constexpr char kEntryDate[] = "SELECT date FROM entries WHERE id = ?";
constexpr char kDeleteEntry[] = "DELETE FROM entries WHERE id = ?";
// The outer join keeps the entries' own order: the entries are the outer
// loop, and each finds its macros by the primary key.
constexpr char kEntryByID[] =
    "SELECT id, date, time, type, description, kcal, created_at, protein_g, carbs_g, fat_g "
    "FROM entries LEFT JOIN entry_nutrients ON entry_id = id WHERE id = ?";
constexpr char kUpdateEntry[] =
    "UPDATE entries SET date = ?, time = ?, type = ?, description = ?, kcal = ? WHERE id = ?";
// Entries with the same time have no fixed order among themselves, as nothing after the time
// breaks the tie.
constexpr char kEntriesByDate[] =
    "SELECT id, date, time, type, description, kcal, created_at, protein_g, carbs_g, fat_g "
    "FROM entries LEFT JOIN entry_nutrients ON entry_id = id "
    "WHERE date = ? ORDER BY time ASC";
constexpr char kSetEntryNutrients[] =
    "INSERT OR REPLACE INTO entry_nutrients (entry_id, protein_g, carbs_g, fat_g) "
    "VALUES (?, ?, ?, ?)";
constexpr char kDeleteEntryNutrients[] = "DELETE FROM entry_nutrients WHERE entry_id = ?";
// SUM over no rows is NULL in SQL; COALESCE makes it 0, so a day without food still gives a
// number.
constexpr char kSumFood[] =
    "SELECT COALESCE(SUM(kcal), 0) FROM entries WHERE date = ? AND type = 'food'";
constexpr char kSumExercise[] =
    "SELECT COALESCE(SUM(kcal), 0) FROM entries WHERE date = ? AND type = 'exercise'";
// A new row starts with a target of 0, and a conflict leaves the stored target alone: recomputing
// the totals never overwrites it.
constexpr char kUpsertSummary[] =
    "INSERT INTO daily_summary (date, total_consumed, total_burned, target_kcal, net_kcal) "
    "VALUES (?, ?, ?, 0, ?) "
    "ON CONFLICT(date) DO UPDATE SET "
    "total_consumed = excluded.total_consumed, "
    "total_burned = excluded.total_burned, "
    "net_kcal = excluded.net_kcal";
constexpr char kSummaryByDate[] =
    "SELECT date, total_consumed, total_burned, target_kcal, net_kcal FROM daily_summary "
    "WHERE date = ?";
// The limit counts rows, not calendar days: with 7, a diary with gaps reaches back further than a
// week.
constexpr char kHistory[] =
    "SELECT date, total_consumed, total_burned, target_kcal, net_kcal FROM daily_summary "
    "ORDER BY date DESC LIMIT ?";

}  // namespace

DailySummary ReadSummary(const sqlite::Query& q) {
  DailySummary d;
  d.Date = q.Text(0);
  d.TotalConsumed = q.Int64(1);
  d.TotalBurned = q.Int64(2);
  d.TargetKcal = q.Int64(3);
  d.NetKcal = q.Int64(4);
  return d;
}

types::Macros ReadMacros(const sqlite::Query& q, int col) {
  auto grams = [&q](int c) -> std::optional<double> {
    // The type is asked first because SQLite reads NULL as 0 when asked for a double, which would
    // turn an unknown amount into a known zero.
    const int type = q.Type(c);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
    return q.Double(c);
  };
  return types::Macros{grams(col), grams(col + 1), grams(col + 2)};
}

// Replaces the whole macros row, so the caller must pass all three values and not just the changed
// one: passing only protein over a row that also has carbs would lose the carbs.
Status DB::Impl::setEntryNutrients(std::int64_t id, const types::Macros& m) {
  return m.Any() ? conn.Run(kSetEntryNutrients, id, m.ProteinG, m.CarbsG, m.FatG)
                 : conn.Run(kDeleteEntryNutrients, id);
}

Result<Entry> ReadEntry(const sqlite::Query& q) {
  Entry e;
  e.ID = q.Int64(0);
  e.Date = q.Text(1);
  e.Time = q.Text(2);
  e.Type = q.Text(3);
  e.Description = q.Text(4);
  e.Kcal = q.Int64(5);
  if (Result<base::Timestamp> at = ReadStamp(q, 6); at) e.CreatedAt = *at;
  e.Nutrients = ReadMacros(q, 7);
  return e;
}

Status DB::Impl::updateDailySummary(const std::string& date) {
  Result<std::int64_t> food = conn.OneRow<std::int64_t>(kSumFood, ReadInt, date);
  if (!food) return food.error();
  Result<std::int64_t> exercise = conn.OneRow<std::int64_t>(kSumExercise, ReadInt, date);
  if (!exercise) return exercise.error();
  // Only absurd sums can overflow the difference; it wraps instead of being
  // undefined behaviour.
  const std::int64_t net = static_cast<std::int64_t>(static_cast<std::uint64_t>(*food) -
                                                     static_cast<std::uint64_t>(*exercise));
  // With 2100 kcal of food and 300 of exercise this stores 2100, 300 and 1800. When the day's last
  // entry is gone, its row stays, with zeros for these three.
  return conn.Run(kUpsertSummary, date, *food, *exercise, net);
}

// The insert and the recomputation commit together or not at all: a failed
// recomputation rolls the insert back, so the totals never disagree with the
// rows.
Result<Entry> DB::AddEntry(Entry entry) {
  // Declared before the transaction so that it is destroyed after it: an unfinished transaction
  // ends while the gate is still held, and the generation moves on only then.
  Writing writing(*impl_);
  sqlite::Transaction tx(impl_->conn);
  if (Status s = tx.Begin(); !s) return s.error();
  Result<Entry> stored = impl_->insertEntry(std::move(entry));
  if (!stored) return stored;
  if (Status s = tx.Commit(); !s) return s.error();
  return stored;
}

Result<Entry> DB::Impl::insertEntry(Entry entry) {
  Result<Entry> stored = insertEntryRow(std::move(entry));
  if (!stored) return stored;
  // The date comes from the stored entry, not the argument: the argument has been moved from, and
  // an empty date was filled in on the way.
  if (Status s = updateDailySummary(stored->Date); !s) return s.error();
  return stored;
}

// The day's totals are recomputed once for each date, after every row is in.
Result<std::vector<Entry>> DB::AddEntryBatch(std::vector<Entry> entries) {
  Writing writing(*impl_);
  sqlite::Transaction tx(impl_->conn);
  if (Status s = tx.Begin(); !s) return s.error();
  std::vector<Entry> stored;
  std::set<std::string> dates;
  for (Entry& entry : entries) {
    Result<Entry> row = impl_->insertEntryRow(std::move(entry));
    if (!row) return row.error();
    // The date is copied before the next line moves the row away. The set holds it once, so five
    // entries on two dates cost two recomputations.
    dates.insert(row->Date);
    stored.push_back(std::move(*row));
  }
  for (const std::string& date : dates) {
    if (Status s = impl_->updateDailySummary(date); !s) return s.error();
  }
  if (Status s = tx.Commit(); !s) return s.error();
  return stored;
}

Result<Entry> DB::Impl::insertEntryRow(Entry entry) {
  // The clock is read once, so that a date and a time filled in together belong to the same
  // moment, even around midnight.
  const base::Timestamp now = base::Now();
  if (entry.Date.empty()) entry.Date = base::FormatDate(now);
  if (entry.Time.empty()) entry.Time = base::FormatClock(now);
  if (Status s = conn.Run(kInsertEntry, entry.Date, entry.Time, entry.Type, entry.Description,
                          entry.Kcal);
      !s) {
    return s.error();
  }
  // Must be read before the macros are written: SQLite's last rowid belongs to the connection and
  // follows its latest insert, whichever table that went to.
  entry.ID = conn.LastInsertRowid();
  // This is the program's own clock reading, not the column read back, so it can differ slightly
  // from what a later read returns.
  entry.CreatedAt = now;
  // A row left behind by another program for this id would otherwise be
  // taken for the new entry's.
  if (Status s = setEntryNutrients(entry.ID, entry.Nutrients); !s) return s.error();
  return entry;
}

Status DB::DeleteEntry(std::int64_t id) {
  Writing writing(*impl_);
  sqlite::Connection& conn = impl_->conn;
  sqlite::Transaction tx(conn);
  if (Status s = tx.Begin(); !s) return s;
  // The date is read while the row still exists; after the delete nothing would tell which day's
  // totals to recompute.
  Result<std::string> date =
      conn.OneRow<std::string>(kEntryDate, [](const sqlite::Query& q) { return q.Text(0); }, id);
  if (!date) return date.status();
  if (Status s = conn.Run(kDeleteEntry, id); !s) return s;
  // Empty macros make this call delete the macros row.
  if (Status s = impl_->setEntryNutrients(id, {}); !s) return s;
  if (Status s = impl_->updateDailySummary(*date); !s) return s;
  return tx.Commit();
}

// Reads the stored entry, lays the given fields over it and writes every column back. The gate,
// held throughout, keeps another request's change from slipping in between the read and the write.
Result<Entry> DB::UpdateEntry(std::int64_t id, const types::EntryChange& change) {
  Writing writing(*impl_);
  sqlite::Connection& conn = impl_->conn;
  sqlite::Transaction tx(conn);
  if (Status s = tx.Begin(); !s) return s.error();
  Result<Entry> read = conn.OneRow<Entry>(kEntryByID, ReadEntry, id);
  if (!read) return read.error();
  Entry entry = std::move(*read);
  // Copied before the change is applied, since the old day loses the entry's kcal if the date
  // moves.
  const std::string oldDate = entry.Date;
  if (change.Date) entry.Date = *change.Date;
  if (change.Time) entry.Time = *change.Time;
  if (change.Type) entry.Type = *change.Type;
  if (change.Description) entry.Description = *change.Description;
  if (change.Kcal) entry.Kcal = *change.Kcal;
  if (change.ProteinG) entry.Nutrients.ProteinG = *change.ProteinG;
  if (change.CarbsG) entry.Nutrients.CarbsG = *change.CarbsG;
  if (change.FatG) entry.Nutrients.FatG = *change.FatG;
  if (Status s = conn.Run(kUpdateEntry, entry.Date, entry.Time, entry.Type, entry.Description,
                          entry.Kcal, id);
      !s) {
    return s.error();
  }
  // The macros written are the stored ones with the change laid over them: 10, 20 and 5 g with
  // protein changed to 12 becomes 12, 20 and 5.
  if (change.ChangesMacros()) {
    if (Status s = impl_->setEntryNutrients(id, entry.Nutrients); !s) return s.error();
  }
  if (Status s = impl_->updateDailySummary(oldDate); !s) return s.error();
  // Moving a 500 kcal meal from Monday to Tuesday must lower Monday's total and raise Tuesday's;
  // when the date stays, the one recomputation above covers it.
  if (entry.Date != oldDate) {
    if (Status s = impl_->updateDailySummary(entry.Date); !s) return s.error();
  }
  if (Status s = tx.Commit(); !s) return s.error();
  return entry;
}

Result<std::vector<Entry>> DB::GetEntriesByDate(const std::string& date) {
  return impl_->withReader(
      [&](sqlite::Connection& c) { return Impl::entriesByDate(c, date); });
}

Result<std::vector<Entry>> DB::Impl::entriesByDate(sqlite::Connection& c,
                                                    const std::string& date) {
  return c.All<Entry>(kEntriesByDate, ReadEntry, date);
}

Result<DailySummary> DB::GetDailySummary(const std::string& date, std::int64_t targetKcal) {
  return impl_->withReader(
      [&](sqlite::Connection& c) { return Impl::dailySummary(c, date, targetKcal); });
}

Result<DailySummary> DB::Impl::dailySummary(sqlite::Connection& c, const std::string& date,
                                            std::int64_t targetKcal) {
  Result<std::optional<DailySummary>> row = c.One<DailySummary>(kSummaryByDate, ReadSummary, date);
  if (!row) return row.error();
  DailySummary d = row->value_or(DailySummary{});
  // A date without a totals row is no error: the caller gets a default summary that carries the
  // date asked for.
  if (!row->has_value()) d.Date = date;
  // The caller's target replaces the stored one, which the upsert here sets to 0 for new rows.
  d.TargetKcal = targetKcal;
  return d;
}

Result<std::vector<DailySummary>> DB::GetHistory(std::int64_t days, Wait wait) {
  Result<View<std::vector<DailySummary>>> view = HistoryView(days, wait);
  if (!view) return view.error();
  // Copies the rows out of the shared view, so the caller may change them; HistoryView avoids the
  // copy.
  return (*view)->value;
}

Result<DB::View<std::vector<DailySummary>>> DB::HistoryView(std::int64_t days, Wait wait) {
  // The number of days is the key, so histories of 7 and of 30 days are kept side by side.
  return impl_->readKept<std::vector<DailySummary>>(
      std::to_string(days), wait,
      [&](sqlite::Connection& c) -> Result<std::vector<DailySummary>> {
        return c.All<DailySummary>(kHistory, ReadSummary, days);
      });
}

}  // namespace tallowen::db
