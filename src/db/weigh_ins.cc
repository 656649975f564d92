/*
 * Stores and reads the weigh-in log. Changes run on the one write connection while a Writing
 * object lives, and those that must read before they write also hold a transaction, so that no
 * other connection can write in between. The latest weight is read on a connection lent by
 * withReader, and the history goes through readKept. Failures travel back as Result errors, and an
 * early return rolls back an open transaction.
 */
#include <optional>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {
namespace {

using types::WeighIn;

constexpr char kInsertWeighIn[] = "INSERT INTO weigh_ins (date, weight_kg) VALUES (?, ?)";

// The latest weigh-in: greatest date, then stored last. Selecting the date
// first lets the date index find the last day at once instead of sorting the
// whole log; the id breaks ties within one second of created_at, since ids
// only grow.
constexpr char kLatestWeighIn[] =
    "SELECT id, weight_kg FROM weigh_ins WHERE date = (SELECT MAX(date) FROM weigh_ins) "
    "ORDER BY created_at DESC, id DESC LIMIT 1";

constexpr char kDeleteWeighIn[] = "DELETE FROM weigh_ins WHERE id = ?";
constexpr char kWeighInByID[] =
    "SELECT id, date, weight_kg, created_at FROM weigh_ins WHERE id = ?";
constexpr char kUpdateWeighIn[] = "UPDATE weigh_ins SET date = ?, weight_kg = ? WHERE id = ?";

// Newest date first, and within a date the one stored last first. The date
// index holds (date, id), so it yields this order without a sort.
constexpr char kWeightHistory[] =
    "SELECT id, date, weight_kg, created_at FROM weigh_ins ORDER BY date DESC, id DESC LIMIT 90";

}  // namespace

// Reads columns by position, so a statement used with it must select id, date, weight_kg,
// created_at in that order. A created_at that ReadStamp rejects leaves CreatedAt empty instead of
// failing the row.
Result<WeighIn> ReadWeighIn(const sqlite::Query& q) {
  WeighIn w{q.Int64(0), q.Text(1), q.Double(2), std::nullopt};
  if (Result<base::Timestamp> at = ReadStamp(q, 3); at) w.CreatedAt = *at;
  return w;
}

Result<WeighIn> DB::AddWeighIn(const std::string& date, double weightKg) {
  // One clock reading serves both the default date and the returned CreatedAt.
  const base::Timestamp now = base::Now();
  WeighIn w;
  w.Date = date.empty() ? base::FormatDate(now) : date;
  w.WeightKg = weightKg;

  Writing writing(*impl_);
  Result<WeighIn> stored = impl_->insertWeighInRow(std::move(w));
  if (stored) stored->CreatedAt = now;
  return stored;
}

Result<WeighIn> DB::Impl::insertWeighInRow(WeighIn w) {
  if (Status s = conn.Run(kInsertWeighIn, w.Date, w.WeightKg); !s) return s.error();
  // SQLite keeps this id per connection, so it must be read before another insert on conn.
  w.ID = conn.LastInsertRowid();
  return w;
}

Result<double> DB::GetLatestWeight() {
  return impl_->withReader([](sqlite::Connection& c) { return Impl::latestWeight(c); });
}

Result<double> DB::Impl::latestWeight(sqlite::Connection& c) {
  Result<std::optional<LatestWeighIn>> latest = latestWeighIn(c);
  if (!latest) return latest.error();
  return latest->has_value() ? (*latest)->WeightKg : 0.0;  // 0 for an empty log
}

// Takes the connection as an argument so that DeleteWeighIn can call it inside its transaction,
// where it sees the delete before the commit.
Result<std::optional<DB::Impl::LatestWeighIn>> DB::Impl::latestWeighIn(sqlite::Connection& c) {
  return c.One<LatestWeighIn>(kLatestWeighIn, [](const sqlite::Query& q) {
    return LatestWeighIn{q.Int64(0), q.Double(1)};
  });
}

Result<DB::WeighInRemoval> DB::DeleteWeighIn(std::int64_t id) {
  Writing writing(*impl_);
  sqlite::Connection& conn = impl_->conn;
  // Declared after writing and so destroyed first: a rollback runs while writing still lives.
  sqlite::Transaction tx(conn);
  if (Status s = tx.Begin(); !s) return s.error();
  // Must come before the delete, since afterwards nothing tells whether the row was the latest.
  Result<std::optional<Impl::LatestWeighIn>> before = Impl::latestWeighIn(conn);
  if (!before) return before.error();
  if (Status s = conn.Run(kDeleteWeighIn, id); !s) return s.error();
  if (conn.Changes() == 0) return sqlite::NoRows();
  WeighInRemoval removal;
  // If id 7 (80.5 kg) is the latest and id 5 (81 kg) comes next, deleting 7 sets WasLatest and
  // makes NewLatestKg 81; deleting 5 does neither. Deleting the only row sets WasLatest but leaves
  // NewLatestKg untouched.
  removal.WasLatest = before->has_value() && (*before)->ID == id;
  if (removal.WasLatest) {
    Result<std::optional<Impl::LatestWeighIn>> after = Impl::latestWeighIn(conn);
    if (!after) return after.error();
    if (after->has_value()) removal.NewLatestKg = (*after)->WeightKg;
  }
  if (Status s = tx.Commit(); !s) return s.error();
  return removal;
}

Result<WeighIn> DB::UpdateWeighIn(std::int64_t id, const types::WeighInChange& change) {
  Writing writing(*impl_);
  sqlite::Connection& conn = impl_->conn;
  sqlite::Transaction tx(conn);
  if (Status s = tx.Begin(); !s) return s.error();
  // The update writes both columns, so the current row supplies whichever value the change leaves
  // out. An unknown id ends here with NoRows.
  Result<WeighIn> read = conn.OneRow<WeighIn>(kWeighInByID, ReadWeighIn, id);
  if (!read) return read.error();
  WeighIn w = std::move(*read);
  if (change.Date) w.Date = *change.Date;
  if (change.WeightKg) w.WeightKg = *change.WeightKg;
  if (Status s = conn.Run(kUpdateWeighIn, w.Date, w.WeightKg, id); !s) return s.error();
  if (Status s = tx.Commit(); !s) return s.error();
  return w;
}

Result<std::vector<WeighIn>> DB::GetWeightHistory(Wait wait) {
  Result<View<std::vector<WeighIn>>> view = WeightHistoryView(wait);
  if (!view) return view.error();
  // Copies the rows out of the view, so the caller owns its vector.
  return (*view)->value;
}

Result<DB::View<std::vector<WeighIn>>> DB::WeightHistoryView(Wait wait) {
  return impl_->readKept<std::vector<WeighIn>>(
      std::string(), wait,
      [](sqlite::Connection& c) -> Result<std::vector<WeighIn>> {
        // Yields at most 90 rows, as the limit is part of the statement.
        return c.All<WeighIn>(kWeightHistory, ReadWeighIn);
      });
}

}  // namespace tallowen::db
