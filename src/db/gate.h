#pragma once

#include <condition_variable>
#include <mutex>

namespace tallowen::db {

// Lets reads in together and a write in alone. A write that waits goes
// before the reads that arrive after it, so that a steady stream of reads
// cannot hold a write off for ever. Meets the Lockable and SharedLockable
// requirements, so std::unique_lock and std::shared_lock hold it.
class Gate {
 public:
  void lock() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waitingWriters_;
    writerCv_.wait(lock, [this] { return !writing_ && readers_ == 0; });
    --waitingWriters_;
    writing_ = true;
  }

  void unlock() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      writing_ = false;
    }
    // A waiting write goes first; the reads are woken in any case, since they
    // check for it themselves.
    writerCv_.notify_one();
    readerCv_.notify_all();
  }

  void lock_shared() {
    std::unique_lock<std::mutex> lock(mu_);
    readerCv_.wait(lock, [this] { return !writing_ && waitingWriters_ == 0; });
    ++readers_;
  }

  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      last = --readers_ == 0;
    }
    if (last) writerCv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable readerCv_;
  std::condition_variable writerCv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writing_ = false;
};

}  // namespace tallowen::db
