#include <mutex>
#include <utility>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {
namespace {

// A read transaction: BEGIN (deferred, so it takes no write lock) ... COMMIT.
// Each statement outside a transaction locks the file, checks it for a hot
// journal and rereads its header; inside one, only the first statement does.
// Ending it never fails the reads it served.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite::Connection& conn) : conn_(conn) {}
  ~ReadTransaction() {
    if (!open_ || !conn_.InTransaction()) return;
    if (run("COMMIT").ok()) return;
    // A read can always be rolled back instead; nothing waits for the result.
    static_cast<void>(run("ROLLBACK"));
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

  Status Begin() {
    Status s = run("BEGIN");
    open_ = s.ok();
    return s;
  }

 private:
  Status run(const char* sql) {
    Result<sqlite::Query> q = conn_.Prepare(sql);
    if (!q) return q.status();
    return q->Exec();
  }

  sqlite::Connection& conn_;
  bool open_ = false;
};

}  // namespace

Result<DB::Day> DB::GetDay(const std::string& date, std::int64_t targetKcal) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  ReadTransaction tx(impl_->conn);
  if (Status s = tx.Begin(); !s) return s.error();
  Day day;
  Result<std::vector<types::Entry>> entries = impl_->entriesByDate(date);
  if (!entries) return entries.error();
  day.Entries = std::move(*entries);
  Result<types::DailySummary> summary = impl_->dailySummary(date, targetKcal);
  if (!summary) return summary.error();
  day.Summary = std::move(*summary);
  Result<double> weight = impl_->latestWeight();
  if (weight) day.LatestWeight = *weight;
  return day;
}

}  // namespace tallowen::db
