#include <memory>
#include <string>

#include "db/db.h"
#include "db/impl.h"

namespace tallowen::db {
namespace {

// 64 pages are 256 KiB at SQLite's default page size: a step takes well
// under a millisecond, so no request waits long for the lock.
constexpr int kPagesPerStep = 64;

// A backup from the store's connection into another one, finished on every
// path. Its calls touch the source connection, the store's write
// connection, so each runs holding the store alone, for that call only.
class OnlineBackup {
 public:
  OnlineBackup(Gate& mu, sqlite::Connection& source, sqlite::Connection& dest)
      : mu_(mu), dest_(dest) {
    base::LockGuard<Gate> lock(mu_);
    if (source.IsOpen()) {
      b_ = sqlite3_backup_init(dest_.handle(), "main", source.handle(), "main");
    } else {
      closed_ = true;
    }
  }
  ~OnlineBackup() { static_cast<void>(Finish()); }  // only an unfinished, failed copy gets here
  OnlineBackup(const OnlineBackup&) = delete;
  OnlineBackup& operator=(const OnlineBackup&) = delete;

  // Whether init succeeded; its error is on the destination connection.
  Status Started() const {
    if (b_ != nullptr) return Status::Ok();
    if (closed_) return Error("sql: database is closed");
    return sqlite::ErrorText(dest_.handle(), sqlite3_errcode(dest_.handle()));
  }

  // Copies the next pages: true when pages remain, false when the copy is
  // complete.
  Result<bool> Step() {
    int rc;
    {
      base::LockGuard<Gate> lock(mu_);
      rc = sqlite3_backup_step(b_, kPagesPerStep);
    }
    if (rc == SQLITE_OK) return true;
    if (rc == SQLITE_DONE) return false;
    // A step fails on either side, but only the destination's failures are
    // recorded on a connection: its message belongs to this failure only
    // when its code is the step's. A lock held on the source (a file busy
    // for the whole busy timeout) has SQLite's description alone.
    sqlite3* dest = dest_.handle();
    const bool destFailed = sqlite3_extended_errcode(dest) == rc || sqlite3_errcode(dest) == rc;
    return sqlite::ErrorText(destFailed ? dest : nullptr, rc);
  }

  // Releases the backup; the copy's first error, if any, is reported here.
  Status Finish() {
    if (b_ == nullptr) return Status::Ok();
    int rc;
    {
      base::LockGuard<Gate> lock(mu_);
      rc = sqlite3_backup_finish(b_);
    }
    b_ = nullptr;
    return rc == SQLITE_OK ? Status::Ok() : sqlite::ErrorText(dest_.handle(), rc);
  }

 private:
  Gate& mu_;
  sqlite::Connection& dest_;
  sqlite3_backup* b_ = nullptr;
  bool closed_ = false;
};

// The bytes of a database held in memory, exactly as its file would be. The
// connection is closed before the bytes become a string, so that the copy is
// held twice at most, never three times.
Result<std::string> serializeAndClose(sqlite::Connection& conn) {
  sqlite3_int64 size = 0;
  std::unique_ptr<unsigned char, decltype(&sqlite3_free)> bytes(
      sqlite3_serialize(conn.handle(), "main", &size, 0), &sqlite3_free);
  if (bytes == nullptr) return Error("backup: out of memory while serializing the copy");
  // Nothing was written to it but the copy, and its bytes are taken.
  static_cast<void>(conn.Close());
  return std::string(reinterpret_cast<const char*>(bytes.get()), static_cast<std::size_t>(size));
}

}  // namespace

// The copy goes to an in-memory database rather than a temporary file: the
// reply needs the bytes in memory anyway, and no path, crash included, can
// leave a copy of the diary behind on disk. Writes made through this store
// between steps are carried into the copy by SQLite itself, so the copy
// never restarts while the diary is being written.
Result<std::string> DB::Backup(const base::CancelFlag& cancelled) {
  sqlite::Connection dest;
  if (Status s = dest.Open(":memory:"); !s) return s.error();
  {
    OnlineBackup backup(impl_->mu, impl_->conn, dest);
    if (Status s = backup.Started(); !s) return s.error();
    for (;;) {
      if (base::IsCancelled(cancelled)) return Error("backup cancelled");
      Result<bool> more = backup.Step();
      if (!more) return more.error();
      if (!*more) break;
    }
    if (Status s = backup.Finish(); !s) return s.error();
  }
  return serializeAndClose(dest);
}

}  // namespace tallowen::db
