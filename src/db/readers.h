#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "db/sqlite.h"

namespace tallowen::db {

// Connections for reads, so that reads run side by side while writes keep
// the one write connection. They open the write connection's file with its
// busy timeout, each when a read first finds the others busy, up to a fixed
// number; a read that finds that many busy waits for one. Every connection
// is returned by the lease that took it.
class ReaderPool {
 public:
  // Takes the file and the busy timeout from the write connection. Called
  // once, before the first Take.
  Status Configure(sqlite::Connection& writer) EXCLUDES(mu_);

  // A read connection, and its data_version when a read last looked.
  struct Reader {
    sqlite::Connection conn;
    std::int64_t seenVersion = -1;
  };

  class Lease {
   public:
    Lease(ReaderPool& pool, std::unique_ptr<Reader> reader)
        : pool_(&pool), reader_(std::move(reader)) {}
    ~Lease() {
      if (reader_) pool_->giveBack(std::move(reader_));
    }
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;

    Reader& reader() { return *reader_; }
    sqlite::Connection& conn() { return reader_->conn; }

   private:
    ReaderPool* pool_;
    std::unique_ptr<Reader> reader_;
  };

  // A connection of its own for one read; fails when a new one cannot be
  // opened, or after CloseAll.
  Result<Lease> Take() EXCLUDES(mu_);
  // The same without waiting: fails with the would-block error when every
  // connection is in use and no more may be opened.
  Result<Lease> TryTake() EXCLUDES(mu_);

  // Closes the idle connections and refuses further Takes; a connection in
  // use closes when its lease returns it.
  void CloseAll() EXCLUDES(mu_);

 private:
  // Take's work once mu_ is held and a connection is idle or may be
  // opened; lets mu_ go before it returns (and while it opens one).
  Result<Lease> take() RELEASE(mu_);
  void giveBack(std::unique_ptr<Reader> reader) EXCLUDES(mu_);
  // Whether Take would go on now.
  bool mayTake() const REQUIRES(mu_);

  // Guards everything below but the condition.
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::string path_ GUARDED_BY(mu_);
  std::chrono::milliseconds busyTimeout_ GUARDED_BY(mu_){0};
  std::vector<std::unique_ptr<Reader>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tallowen::db
