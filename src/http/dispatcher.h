#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/handler_pool.h"
#include "http/message.h"
#include "http/router.h"

namespace tallowen::http {

// Runs the handlers of routed requests. A short handler runs at once on the
// calling thread, the I/O thread that read the request, told that it may
// not wait; one that may block, or a short one that would have had to
// wait (it threw WouldWait), runs on a handler thread with a cancellation
// flag of its own, which the connection sets when its client leaves and
// CancelAll sets for every such request in flight. A handler that throws
// anything else costs its own request only: it is answered 500. Internal to
// the server.
class Dispatcher {
 public:
  explicit Dispatcher(const Router& router,
                      std::chrono::milliseconds idleThreadLife = HandlerPool::kIdleLife)
      : router_(router), pool_(idleThreadLife) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  const Router& router() const { return router_; }

  // Runs the handler of a routed request. When it ran here, returns its
  // reply; else it runs on a handler thread, which passes its reply to
  // `done` there, and nullopt is returned with the request's cancellation
  // flag (also set in the request) in *cancel.
  std::optional<Response> Run(const Router::Match& match, Request req,
                              std::function<void(Response)> done,
                              std::shared_ptr<std::atomic<bool>>* cancel) EXCLUDES(flagsMu_);
  // Runs a task that belongs to a request (the writing of a streamed body)
  // on a handler thread, with a cancellation flag of its own that CancelAll
  // sets as it sets the requests' flags. Returns the flag.
  std::shared_ptr<std::atomic<bool>> RunTask(std::function<void(const base::CancelFlag&)> task)
      EXCLUDES(flagsMu_);
  // Sets the cancellation flag of every request on a handler thread.
  void CancelAll() EXCLUDES(flagsMu_);
  // Waits until no handler runs on a handler thread.
  void WaitIdle() { pool_.WaitIdle(); }

 private:
  const Router& router_;
  HandlerPool pool_;
  // Guards the flags of the tasks on handler threads, listed while they run.
  base::Mutex flagsMu_;
  std::uint64_t nextFlag_ GUARDED_BY(flagsMu_) = 0;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> flags_ GUARDED_BY(flagsMu_);
};

}  // namespace tallowen::http
