#pragma once

#include <condition_variable>
#include <cstdint>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tallowen::db {

// Lets reads in together and a write in alone, in the order they came: each
// waits only for those that came before it, so that neither a steady stream
// of reads can hold a write off for ever nor a steady stream of writes a
// read. Reads that came one after another go in together. Meets the Lockable
// and SharedLockable requirements, and base::LockGuard and
// base::SharedLockGuard hold it for the thread-safety analysis.
class CAPABILITY("gate") Gate {
 public:
  void lock() ACQUIRE() {
    base::LockGuard<base::Mutex> lock(mu_);
    const std::uint64_t turn = nextTurn_++;
    while (entered_ != turn || writing_ || readers_ != 0) cv_.wait(mu_);
    ++entered_;
    writing_ = true;
  }

  void unlock() RELEASE() {
    {
      base::LockGuard<base::Mutex> lock(mu_);
      writing_ = false;
    }
    cv_.notify_all();
  }

  void lock_shared() ACQUIRE_SHARED() {
    {
      base::LockGuard<base::Mutex> lock(mu_);
      const std::uint64_t turn = nextTurn_++;
      while (entered_ != turn || writing_) cv_.wait(mu_);
      ++entered_;
      ++readers_;
    }
    // The read or write whose turn is next may go in now, or (a write) wait
    // for the reads in to leave.
    cv_.notify_all();
  }

  // Lets a read in only when it need not wait: no write holds or waits, and
  // no read waits either.
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) {
    base::LockGuard<base::Mutex> lock(mu_);
    if (writing_ || entered_ != nextTurn_) return false;
    ++nextTurn_;
    ++entered_;
    ++readers_;
    return true;
  }

  void unlock_shared() RELEASE_SHARED() {
    bool last = false;
    {
      base::LockGuard<base::Mutex> lock(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  // Guards the counts below; held only to change or test them.
  base::Mutex mu_;
  // Every change that may let a waiter in wakes them all, and the one whose
  // turn it is goes in: the waiters are the handler threads, a few.
  std::condition_variable_any cv_;
  // Turns are handed out as reads and writes arrive and taken in that
  // order: `entered_` of them have gone in.
  std::uint64_t nextTurn_ GUARDED_BY(mu_) = 0;
  std::uint64_t entered_ GUARDED_BY(mu_) = 0;
  int readers_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;
};

}  // namespace tallowen::db
