#include "http/handler_pool.h"

#include <exception>
#include <string>
#include <thread>

#include "base/log.h"

namespace tallowen::http {

HandlerPool::~HandlerPool() {
  std::vector<std::thread> ended;
  {
    base::LockGuard<base::Mutex> lock(mu_);
    stopping_ = true;
    work_.notify_all();
    while (!live_.empty()) changed_.wait(mu_);
    ended.swap(exited_);
  }
  for (std::thread& t : ended) t.join();
}

void HandlerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    base::LockGuard<base::Mutex> lock(mu_);
    ended.swap(exited_);
    tasks_.push_back(std::move(task));
    // Enough waiting threads for every queued task: wake one.
    if (idle_ >= tasks_.size()) {
      work_.notify_one();
    } else {
      // std::thread throws when the system refuses a thread; the task then
      // waits for the next thread that comes free.
      try {
        std::thread t(&HandlerPool::loop, this);
        live_.emplace(t.get_id(), std::move(t));
      } catch (const std::exception& e) {
        base::Log(std::string("http: cannot start a handler thread: ") + e.what());
      }
    }
  }
  // Threads that left the loop end at once; joined outside the lock.
  for (std::thread& t : ended) t.join();
}

void HandlerPool::WaitIdle() {
  base::LockGuard<base::Mutex> lock(mu_);
  while (!tasks_.empty() || running_ != 0) changed_.wait(mu_);
}

std::size_t HandlerPool::Threads() {
  base::LockGuard<base::Mutex> lock(mu_);
  return live_.size();
}

void HandlerPool::loop() {
  base::LockGuard<base::Mutex> lock(mu_);
  while (true) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      ++running_;
      mu_.unlock();
      task();
      task = nullptr;  // release what the task holds before counting it done
      mu_.lock();
      --running_;
      changed_.notify_all();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const auto until = std::chrono::steady_clock::now() + idleLife_;
    bool woken = true;
    while (tasks_.empty() && !stopping_) {
      if (work_.wait_until(mu_, until) == std::cv_status::timeout) {
        woken = !tasks_.empty() || stopping_;
        break;
      }
    }
    --idle_;
    if (!woken) break;
  }
  // Handed to whoever joins next; the thread was listed before it could
  // take the lock.
  const auto self = live_.find(std::this_thread::get_id());
  exited_.push_back(std::move(self->second));
  live_.erase(self);
  changed_.notify_all();
}

}  // namespace tallowen::http
