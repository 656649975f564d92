#include <mutex>

#include "db/impl.h"

namespace tallowen::db {

namespace {

Result<std::int64_t> dataVersion(sqlite::Connection& conn) {
  Result<std::optional<std::int64_t>> v = conn.One<std::int64_t>("PRAGMA data_version", ReadInt);
  if (!v) return v.error();
  return v->value_or(-1);
}

}  // namespace

Status DB::Impl::lookAt(ReaderPool::Reader& reader, DB::Wait wait) {
  Result<std::int64_t> version = dataVersion(reader.conn);
  if (!version) return version.status();
  if (*version == reader.seenVersion) return Status::Ok();
  if (Status s = watch(wait); !s) return s;
  reader.seenVersion = *version;
  generation.fetch_add(1);
  return Status::Ok();
}

Status DB::Impl::watch(DB::Wait wait) {
  std::unique_lock<std::mutex> lock(watchMu, std::defer_lock);
  if (!lockAsAllowed(lock, wait)) return sqlite::WouldBlock();
  Result<std::int64_t> read = stepAsAllowed(conn, wait, [this] { return dataVersion(conn); });
  if (!read) return read.status();
  const std::int64_t version = *read;
  if (version == seenVersion) return Status::Ok();
  seenVersion = version;
  generation.fetch_add(1);
  products.Forget();
  return Status::Ok();
}

}  // namespace tallowen::db
