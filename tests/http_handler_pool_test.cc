// The handler pool on its own, with a short idle lifetime.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http/handler_pool.h"
#include "support/process.h"

namespace tallowen::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WaitFor;

// The threads of this process, as the system counts them.
int processThreads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* item = readdir(dir)) n += item->d_name[0] != '.';
  closedir(dir);
  return n;
}

// Tasks that wait on each other need a thread each; once they are done and
// the idle lifetime has passed, every thread has left, and a later task
// still runs (on a new thread).
TEST(HandlerPoolTest, EveryTaskRunsAtOnceAndIdleThreadsLeave) {
  const int before = processThreads();
  HandlerPool pool(50ms);
  constexpr int kTasks = 6;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit([&] {
      std::unique_lock<std::mutex> lock(mu);
      ++arrived;
      cv.notify_all();
      // Each waits until all have arrived: only a thread per task gets there.
      cv.wait_for(lock, 10s, [&] { return arrived == kTasks; });
    });
  }
  pool.WaitIdle();
  EXPECT_EQ(arrived, kTasks);
  EXPECT_EQ(pool.Threads(), static_cast<std::size_t>(kTasks));

  EXPECT_TRUE(WaitFor(10s, [&] { return pool.Threads() == 0; })) << pool.Threads();
  EXPECT_TRUE(WaitFor(10s, [&] { return processThreads() == before; }))
      << processThreads() << " threads, " << before << " before";

  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  pool.WaitIdle();
  EXPECT_TRUE(ran);
}

// The destructor lets a queued and a running task finish and joins them.
TEST(HandlerPoolTest, DestructorFinishesTheTasks) {
  std::atomic<int> done{0};
  {
    HandlerPool pool;
    for (int i = 0; i < 3; ++i) {
      pool.Submit([&] {
        std::this_thread::sleep_for(20ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 3);
}

}  // namespace
}  // namespace tallowen::http
