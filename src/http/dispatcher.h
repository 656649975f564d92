#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "http/handler_pool.h"
#include "http/message.h"
#include "http/router.h"

namespace tallowen::http {

// Runs the handlers of routed requests. A short handler runs at once on the
// calling thread, the I/O thread that read the request, told that it may
// not wait; one that may block, or a short one that would have had to
// wait, runs on a handler thread with a cancellation flag of its own, which the
// connection sets when its client leaves and CancelAll sets for every such
// request in flight. A handler that throws costs its own request only: it
// is answered 500. Internal to the server.
class Dispatcher {
 public:
  explicit Dispatcher(const Router& router) : router_(router) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  const Router& router() const { return router_; }

  // Runs a short handler here with req.mayWait unset. Returns false when
  // the handler would have had to wait (Response::wouldWait): then res is
  // empty again and req as it came, for RunBlocking.
  static bool RunInline(const HandlerFunc& handler, Request& req, Response& res);
  // Runs the handler on a handler thread and passes its reply to `done`
  // there. Returns the request's cancellation flag, also set in req.
  std::shared_ptr<std::atomic<bool>> RunBlocking(const HandlerFunc& handler, Request req,
                                                 std::function<void(Response)> done);
  // Runs a task that belongs to a request (the writing of a streamed body)
  // on a handler thread, with a cancellation flag of its own that CancelAll
  // sets as it sets the requests' flags. Returns the flag.
  std::shared_ptr<std::atomic<bool>> RunTask(std::function<void(const base::CancelFlag&)> task);
  // Sets the cancellation flag of every request on a handler thread.
  void CancelAll();
  // Waits until no handler runs on a handler thread.
  void WaitIdle() { pool_.WaitIdle(); }

 private:
  const Router& router_;
  HandlerPool pool_;
  std::mutex flagsMu_;
  std::uint64_t nextFlag_ = 0;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> flags_;
};

}  // namespace tallowen::http
