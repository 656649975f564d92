#include <mutex>

#include "db/impl.h"

namespace tallowen::db {

Status DB::Impl::watch() {
  std::lock_guard<std::mutex> lock(watchMu);
  Result<sqlite::Query> q = conn.Prepare("PRAGMA data_version");
  if (!q) return q.status();
  Result<bool> row = q->Step();
  if (!row) return row.status();
  const std::int64_t version = *row ? q->Int64(0) : -1;
  if (version == seenVersion) return Status::Ok();
  seenVersion = version;
  generation.fetch_add(1);
  products.Forget();
  return Status::Ok();
}

}  // namespace tallowen::db
