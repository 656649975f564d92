#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {
namespace {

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

}  // namespace

// A day view is read in full only when the store changed since it was last
// read: the write connection's data_version, looked at first, tells whether
// another process changed the file, and every change made here moves the
// generation on by itself.
Result<DB::Day> DB::GetDay(const std::string& date, std::int64_t targetKcal) {
  std::shared_lock<Gate> lock(impl_->mu);
  if (Status s = impl_->watch(); !s) return s.error();
  const std::uint64_t generation = impl_->generation.load();
  {
    std::lock_guard<std::mutex> days(impl_->daysMu);
    auto it = impl_->days.find(date);
    if (it != impl_->days.end() && it->second.first == generation) {
      Day day = it->second.second;
      day.Summary.TargetKcal = targetKcal;
      return day;
    }
  }

  Result<ReaderPool::Lease> lease = impl_->readers.Take();
  if (!lease) return lease.error();
  sqlite::Connection& conn = lease->conn();
  ReadTransaction tx(conn);
  if (Status s = tx.Begin(); !s) return s.error();
  Day day;
  Result<std::vector<types::Entry>> entries = Impl::entriesByDate(conn, date);
  if (!entries) return entries.error();
  day.Entries = std::move(*entries);
  Result<types::DailySummary> summary = Impl::dailySummary(conn, date, targetKcal);
  if (!summary) return summary.error();
  day.Summary = std::move(*summary);
  Result<double> weight = Impl::latestWeight(conn);
  if (weight) day.LatestWeight = *weight;
  // A failed weight read is not kept: the next view tries again.
  if (weight) impl_->keepDay(date, generation, day);
  return day;
}

void DB::Impl::keepDay(const std::string& date, std::uint64_t generation, const Day& day) {
  constexpr std::size_t kMaxDays = 16;
  std::lock_guard<std::mutex> lock(daysMu);
  if (days.size() >= kMaxDays && days.count(date) == 0) {
    std::erase_if(days, [&](const auto& kept) { return kept.second.first != generation; });
    if (days.size() >= kMaxDays) days.erase(days.begin());
  }
  days.insert_or_assign(date, std::make_pair(generation, day));
}

}  // namespace tallowen::db
