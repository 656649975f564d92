#include "db/readers.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace tallowen::db {
namespace {

// More connections than cores that run reads would only wait for a core.
int maxReaders() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 2, 4);
}

}  // namespace

Status ReaderPool::Configure(sqlite::Connection& writer) {
  const char* file = sqlite3_db_filename(writer.handle(), "main");
  if (file == nullptr) return Error("sql: the store has no file");
  Result<sqlite::Query> q = writer.Prepare("PRAGMA busy_timeout");
  if (!q) return q.status();
  Result<bool> row = q->Step();
  if (!row) return row.status();
  std::lock_guard<std::mutex> lock(mu_);
  path_ = file;
  busyTimeoutMs_ = *row ? q->Int64(0) : 0;
  return Status::Ok();
}

Result<ReaderPool::Lease> ReaderPool::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !idle_.empty() || open_ < maxReaders(); });
  if (closed_) return Error("sql: database is closed");
  if (!idle_.empty()) {
    std::unique_ptr<Reader> reader = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(reader));
  }
  ++open_;
  const std::string path = path_;
  const std::int64_t timeout = busyTimeoutMs_;
  lock.unlock();  // opening reads the file; other reads need not wait for that

  auto reader = std::make_unique<Reader>();
  Status s = reader->conn.Open(path);
  if (s && timeout > 0) s = reader->conn.SetBusyTimeout(std::chrono::milliseconds(timeout));
  if (!s) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return s.error();
  }
  return Lease(*this, std::move(reader));
}

void ReaderPool::giveBack(std::unique_ptr<Reader> reader) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    --open_;
    return;  // the connection closes as it goes
  }
  idle_.push_back(std::move(reader));
  cv_.notify_one();
}

void ReaderPool::CloseAll() {
  std::vector<std::unique_ptr<Reader>> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    closing.swap(idle_);
  }
  cv_.notify_all();
}

}  // namespace tallowen::db
