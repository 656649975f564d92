#include "http/handler_pool.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "base/log.h"

namespace tallowen::http {

namespace {

constexpr auto kIdleThreadLife = std::chrono::seconds(30);

}  // namespace

HandlerPool::~HandlerPool() {
  std::vector<std::thread> ended;
  {
    std::unique_lock<std::mutex> lock(s_.mu);
    s_.stopping = true;
    s_.work.notify_all();
    s_.changed.wait(lock, [this] { return s_.live.empty(); });
    ended.swap(s_.exited);
  }
  for (std::thread& t : ended) t.join();
}

void HandlerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(s_.mu);
    ended.swap(s_.exited);
    s_.tasks.push_back(std::move(task));
    // Enough waiting threads for every queued task: wake one.
    if (s_.idle >= s_.tasks.size()) {
      s_.work.notify_one();
    } else {
      // std::thread throws when the system refuses a thread; the task then
      // waits for the next thread that comes free.
      try {
        std::thread t(&HandlerPool::loop, &s_);
        s_.live.emplace(t.get_id(), std::move(t));
      } catch (const std::exception& e) {
        base::Log(std::string("http: cannot start a handler thread: ") + e.what());
      }
    }
  }
  // Threads that left the loop end at once; joined outside the lock.
  for (std::thread& t : ended) t.join();
}

void HandlerPool::WaitIdle() {
  std::unique_lock<std::mutex> lock(s_.mu);
  s_.changed.wait(lock, [this] { return s_.tasks.empty() && s_.running == 0; });
}

void HandlerPool::loop(State* s) {
  std::unique_lock<std::mutex> lock(s->mu);
  while (true) {
    if (!s->tasks.empty()) {
      std::function<void()> task = std::move(s->tasks.front());
      s->tasks.pop_front();
      ++s->running;
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before counting it done
      lock.lock();
      --s->running;
      s->changed.notify_all();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    const bool woken = s->work.wait_for(lock, kIdleThreadLife,
                                        [&] { return !s->tasks.empty() || s->stopping; });
    --s->idle;
    if (!woken) break;
  }
  // Handed to whoever joins next; the thread was listed before it could
  // take the lock.
  const auto self = s->live.find(std::this_thread::get_id());
  s->exited.push_back(std::move(self->second));
  s->live.erase(self);
  s->changed.notify_all();
}

}  // namespace tallowen::http
