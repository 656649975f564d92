#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tallowen::http {

// Runs each task on a thread of its own: a thread that has finished an
// earlier task and waits is reused, else a new one starts; there is no cap,
// so a task never waits behind slow ones. Threads that stay idle for
// `idleLife` exit, and are joined by the next Submit or the destructor, so
// that none outlives the pool. Internal to the server.
class HandlerPool {
 public:
  static constexpr std::chrono::milliseconds kIdleLife{30000};

  explicit HandlerPool(std::chrono::milliseconds idleLife = kIdleLife) : idleLife_(idleLife) {}
  // Lets queued and running tasks finish, then joins every thread.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Submit(std::function<void()> task) EXCLUDES(mu_);
  // Waits until no task is queued or running.
  void WaitIdle() EXCLUDES(mu_);
  // How many threads the pool has, running or idle, not counting those that
  // have exited and wait to be joined.
  std::size_t Threads() EXCLUDES(mu_);

 private:
  void loop() EXCLUDES(mu_);

  const std::chrono::milliseconds idleLife_;
  // Guards the queue and the threads' bookkeeping; tasks run without it.
  base::Mutex mu_;
  std::condition_variable_any work_, changed_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::map<std::thread::id, std::thread> live_ GUARDED_BY(mu_);
  std::vector<std::thread> exited_ GUARDED_BY(mu_);  // out of the loop, not joined yet
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  int running_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tallowen::http
