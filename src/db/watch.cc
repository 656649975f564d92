#include <mutex>

#include "db/impl.h"

namespace tallowen::db {

namespace {

Result<std::int64_t> dataVersion(sqlite::Connection& conn) {
  Result<sqlite::Query> q = conn.Prepare("PRAGMA data_version");
  if (!q) return q.error();
  Result<bool> row = q->Step();
  if (!row) return row.error();
  return *row ? q->Int64(0) : -1;
}

}  // namespace

Status DB::Impl::lookAt(ReaderPool::Reader& reader) {
  Result<std::int64_t> version = dataVersion(reader.conn);
  if (!version) return version.status();
  if (*version == reader.seenVersion) return Status::Ok();
  if (Status s = watch(); !s) return s;
  reader.seenVersion = *version;
  generation.fetch_add(1);
  return Status::Ok();
}

Status DB::Impl::watch() {
  std::lock_guard<std::mutex> lock(watchMu);
  Result<std::int64_t> read = dataVersion(conn);
  if (!read) return read.status();
  const std::int64_t version = *read;
  if (version == seenVersion) return Status::Ok();
  seenVersion = version;
  generation.fetch_add(1);
  products.Forget();
  return Status::Ok();
}

}  // namespace tallowen::db
