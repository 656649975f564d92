#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/impl.h"

namespace tallowen::db {

namespace {

Result<std::int64_t> dataVersion(sqlite::Connection& conn) {
  Result<std::optional<std::int64_t>> v = conn.One<std::int64_t>("PRAGMA data_version", ReadInt);
  if (!v) return v.error();
  return v->value_or(-1);
}

}  // namespace

StampReader::~StampReader() { Close(); }

void StampReader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  path_ = path;
  inode_ = st.st_ino;
  fd_.store(fd);
}

void StampReader::Close() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::optional<FileStamp> StampReader::Read() const {
  const int fd = fd_.load();
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || st.st_ino != inode_) return std::nullopt;
  // Bytes 18 and 19 are the format's write and read versions: 1 for a
  // rollback journal, 2 for WAL. 24 to 27 are the change counter.
  unsigned char header[28];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return std::nullopt;
  }
  if (header[18] != 1 || header[19] != 1) return std::nullopt;
  FileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                     st.st_mtim.tv_nsec;
  stamp.counter = (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) |
                  (std::uint32_t{header[26]} << 8) | std::uint32_t{header[27]};
  return stamp;
}

std::optional<std::uint64_t> DB::Impl::unchangedGeneration() const {
  const std::optional<FileStamp> now = stamps.Read();
  if (!now) return std::nullopt;
  base::LockGuard<base::Mutex> lock(stampMu);
  // A change of this process moves the generation on when it ends; until
  // then the file's counter has moved (once it commits) or the views of the
  // noted generation still hold.
  if (seenStamp != now || stampGeneration != generation.load()) return std::nullopt;
  return stampGeneration;
}

void DB::Impl::noteStamp(std::uint64_t gen) {
  // Under the file's read lock no other connection can commit, so the
  // stamp belongs to the state that the generation names.
  const std::optional<FileStamp> now = stamps.Read();
  base::LockGuard<base::Mutex> lock(stampMu);
  seenStamp = now;
  stampGeneration = gen;
}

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
  if (wait == DB::Wait::kNever) {
    if (!watchMu.try_lock()) return sqlite::WouldBlock();
  } else {
    watchMu.lock();
  }
  base::LockGuard<base::Mutex> lock(watchMu, base::kAdoptLock);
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
