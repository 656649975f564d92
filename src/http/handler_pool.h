#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tallowen::http {

// Runs each task on a thread of its own: a thread that has finished an
// earlier task and waits is reused, else a new one starts; there is no cap,
// so a task never waits behind slow ones. Threads that stay idle for a while
// exit, and are joined by the next Submit or the destructor, so that none
// outlives the pool. Internal to the server.
class HandlerPool {
 public:
  HandlerPool() = default;
  // Lets queued and running tasks finish, then joins every thread.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Submit(std::function<void()> task);
  // Waits until no task is queued or running.
  void WaitIdle();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work, changed;
    std::deque<std::function<void()>> tasks;
    std::map<std::thread::id, std::thread> live;
    std::vector<std::thread> exited;  // out of the loop, not joined yet
    std::size_t idle = 0;
    int running = 0;
    bool stopping = false;
  };
  static void loop(State* s);

  State s_;
};

}  // namespace tallowen::http
