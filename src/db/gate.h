#pragma once

#include <condition_variable>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tallowen::db {

// Lets reads in together and a write in alone. A write that waits goes
// before the reads that arrive after it, so that a steady stream of reads
// cannot hold a write off for ever. Meets the Lockable and SharedLockable
// requirements, and base::LockGuard and base::SharedLockGuard hold it for
// the thread-safety analysis.
class CAPABILITY("gate") Gate {
 public:
  void lock() ACQUIRE() {
    base::LockGuard<base::Mutex> lock(mu_);
    ++waitingWriters_;
    while (writing_ || readers_ != 0) writerCv_.wait(mu_);
    --waitingWriters_;
    writing_ = true;
  }

  void unlock() RELEASE() {
    {
      base::LockGuard<base::Mutex> lock(mu_);
      writing_ = false;
    }
    // A waiting write goes first; the reads are woken in any case, since they
    // check for it themselves.
    writerCv_.notify_one();
    readerCv_.notify_all();
  }

  void lock_shared() ACQUIRE_SHARED() {
    base::LockGuard<base::Mutex> lock(mu_);
    while (writing_ || waitingWriters_ != 0) readerCv_.wait(mu_);
    ++readers_;
  }

  // Lets a read in only when it need not wait: no write holds or waits.
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) {
    base::LockGuard<base::Mutex> lock(mu_);
    if (writing_ || waitingWriters_ > 0) return false;
    ++readers_;
    return true;
  }

  void unlock_shared() RELEASE_SHARED() {
    bool last = false;
    {
      base::LockGuard<base::Mutex> lock(mu_);
      last = --readers_ == 0;
    }
    if (last) writerCv_.notify_one();
  }

 private:
  // Guards the counts below; held only to change or test them.
  base::Mutex mu_;
  std::condition_variable_any readerCv_;
  std::condition_variable_any writerCv_;
  int readers_ GUARDED_BY(mu_) = 0;
  int waitingWriters_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;
};

}  // namespace tallowen::db
