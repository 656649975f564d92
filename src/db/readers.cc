/*
 * Hands out SQLite read connections, reusing idle ones and opening more up to a limit. Both ways
 * in lock mu_ by hand and pass it locked to take, which unlocks it on every path. The Lease it
 * returns brings the connection back through giveBack, which wakes one waiter. Once closed_ is
 * set, waiters get an error and returned connections are dropped.
 */
#include "db/readers.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace tallowen::db {
namespace {

// More connections than cores that run reads would only wait for a core.
int maxReaders() {
  // An unknown core count is reported as 0 and gives 2; 16 cores give 4.
  static const int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
  return n;
}

}  // namespace

Status ReaderPool::Configure(sqlite::Connection& writer) {
  const char* file = sqlite3_db_filename(writer.handle(), "main");
  if (file == nullptr) return Error("sql: the store has no file");
  base::LockGuard<base::Mutex> lock(mu_);
  path_ = file;
  busyTimeout_ = writer.BusyTimeout();
  return Status::Ok();
}

bool ReaderPool::mayTake() const { return closed_ || !idle_.empty() || open_ < maxReaders(); }

Result<ReaderPool::Lease> ReaderPool::Take() {
  mu_.lock();
  while (!mayTake()) cv_.wait(mu_);
  return take();
}

Result<ReaderPool::Lease> ReaderPool::TryTake() {
  mu_.lock();
  if (!mayTake()) {
    mu_.unlock();
    return sqlite::WouldBlock();
  }
  return take();
}

Result<ReaderPool::Lease> ReaderPool::take() {
  if (closed_) {
    mu_.unlock();
    return Error("sql: database is closed");
  }
  if (!idle_.empty()) {
    std::unique_ptr<Reader> reader = std::move(idle_.back());
    idle_.pop_back();
    mu_.unlock();
    return Lease(*this, std::move(reader));
  }
  // Counted before unlocking, so that concurrent callers cannot together open more than
  // maxReaders().
  ++open_;
  const std::string path = path_;
  const std::chrono::milliseconds timeout = busyTimeout_;
  mu_.unlock();  // opening reads the file; other reads need not wait for that

  auto reader = std::make_unique<Reader>();
  Status s = reader->conn.Open(path);
  if (s && timeout.count() > 0) s = reader->conn.SetBusyTimeout(timeout);
  if (!s) {
    {
      base::LockGuard<base::Mutex> lock(mu_);
      --open_;
    }
    // The freed slot lets one waiter try to open a connection itself.
    cv_.notify_one();
    return s.error();
  }
  return Lease(*this, std::move(reader));
}

void ReaderPool::giveBack(std::unique_ptr<Reader> reader) {
  base::LockGuard<base::Mutex> lock(mu_);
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
    base::LockGuard<base::Mutex> lock(mu_);
    closed_ = true;
    // Leased connections stay counted until giveBack: with 3 open and 2 idle, 1 remains.
    open_ -= static_cast<int>(idle_.size());
    // The swapped-out connections close when closing goes out of scope, after mu_ is released.
    closing.swap(idle_);
  }
  cv_.notify_all();
}

}  // namespace tallowen::db
