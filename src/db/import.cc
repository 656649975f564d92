#include <map>
#include <set>
#include <tuple>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {
namespace {

using types::Entry;
using types::WeighIn;

// The date indexes narrow both counts to one day's rows.
constexpr char kCountEntries[] =
    "SELECT COUNT(*) FROM entries WHERE date = ? AND time = ? AND type = ? "
    "AND description = ? AND kcal = ?";
constexpr char kCountWeighIns[] =
    "SELECT COUNT(*) FROM weigh_ins WHERE date = ? AND weight_kg = ?";

using EntryKey = std::tuple<std::string, std::string, std::string, std::string, std::int64_t>;
using WeighInKey = std::tuple<std::string, double>;

// Whether the row is new: the first time a key is met, the diary's rows of
// that key are counted, and each one held absorbs one row of the file. The
// counts are taken before any row of the key is inserted, so they are the
// diary's as it was.
template <class Key, class Bind>
Result<bool> isNew(std::map<Key, std::int64_t>& held, const Key& key, Bind countHeld) {
  auto it = held.find(key);
  if (it == held.end()) {
    Result<std::int64_t> n = countHeld();
    if (!n) return n.error();
    it = held.emplace(key, *n).first;
  }
  if (it->second == 0) return true;
  --it->second;
  return false;
}

}  // namespace

Result<DB::Imported> DB::Import(const std::vector<Entry>& entries,
                                const std::vector<WeighIn>& weighIns, bool store) {
  Writing writing(*impl_);
  sqlite::Connection& conn = impl_->conn;
  sqlite::Transaction tx(conn);
  if (Status s = tx.Begin(); !s) return s.error();
  Imported counts;

  std::map<EntryKey, std::int64_t> heldEntries;
  std::set<std::string> touched;
  for (const Entry& e : entries) {
    Result<bool> fresh = isNew(
        heldEntries, EntryKey{e.Date, e.Time, e.Type, e.Description, e.Kcal},
        [&] {
          return conn.OneRow<std::int64_t>(kCountEntries, ReadInt, e.Date, e.Time, e.Type,
                                           e.Description, e.Kcal);
        });
    if (!fresh) return fresh.error();
    if (!*fresh) {
      ++counts.EntriesSkipped;
      continue;
    }
    ++counts.EntriesAdded;
    if (!store) continue;
    Result<Entry> stored = impl_->insertEntryRow(e);
    if (!stored) return stored.error();
    touched.insert(stored->Date);
  }

  std::map<WeighInKey, std::int64_t> heldWeighIns;
  for (const WeighIn& w : weighIns) {
    Result<bool> fresh =
        isNew(heldWeighIns, WeighInKey{w.Date, w.WeightKg},
              [&] { return conn.OneRow<std::int64_t>(kCountWeighIns, ReadInt, w.Date, w.WeightKg); });
    if (!fresh) return fresh.error();
    if (!*fresh) {
      ++counts.WeighInsSkipped;
      continue;
    }
    ++counts.WeighInsAdded;
    if (!store) continue;
    if (Result<WeighIn> stored = impl_->insertWeighInRow(w); !stored) return stored.error();
  }

  if (!store) return counts;  // the transaction rolls back, having written nothing
  for (const std::string& date : touched) {
    if (Status s = impl_->updateDailySummary(date); !s) return s.error();
  }
  if (counts.WeighInsAdded > 0) {
    Result<std::optional<Impl::LatestWeighIn>> latest = Impl::latestWeighIn(conn);
    if (!latest) return latest.error();
    if (latest->has_value()) counts.LatestWeightKg = (*latest)->WeightKg;
  }
  if (Status s = tx.Commit(); !s) return s.error();
  return counts;
}

}  // namespace tallowen::db
