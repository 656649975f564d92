#pragma once

#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace tallowen::base {

// std::mutex as a lock that clang's thread-safety analysis knows. Lockable,
// so std::condition_variable_any waits on it directly.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// std::shared_mutex likewise: held exclusively by a writer, shared by readers.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Tells a guard to take over a lock that its caller holds already.
struct AdoptLock {};
inline constexpr AdoptLock kAdoptLock{};

// Holds a lock from its construction to its end, as std::lock_guard does.
template <class Lock>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Lock& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  LockGuard(Lock& mu, AdoptLock) REQUIRES(mu) : mu_(mu) {}
  ~LockGuard() RELEASE() { mu_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& mu_;
};

// Holds a shared lock from its construction to its end.
template <class Lock>
class SCOPED_CAPABILITY SharedLockGuard {
 public:
  explicit SharedLockGuard(Lock& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  SharedLockGuard(Lock& mu, AdoptLock) REQUIRES_SHARED(mu) : mu_(mu) {}
  ~SharedLockGuard() RELEASE() { mu_.unlock_shared(); }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;

 private:
  Lock& mu_;
};

}  // namespace tallowen::base
