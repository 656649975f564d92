#include "http/dispatcher.h"

#include <exception>
#include <string>
#include <utility>

#include "base/log.h"

namespace tallowen::http {
namespace {

// Runs the handler here and now; one that throws is answered 500. WouldWait
// is not caught here: it is no failure where the handler may not wait.
void runHere(const HandlerFunc& handler, const Request& req, Response& res) {
  try {
    handler(req, res);
  } catch (const std::exception& e) {
    base::Log(std::string("http: handler failed: ") + e.what());
    res = Response();
    PlainError(res, 500, "500 Internal Server Error\n");
  }
}

// The same where the handler may wait: one that says it would is a fault
// of the handler's, answered 500.
void runWhereItMayWait(const HandlerFunc& handler, const Request& req, Response& res) {
  try {
    runHere(handler, req, res);
  } catch (const WouldWait&) {
    base::Log("http: handler failed: would wait where it may");
    res = Response();
    PlainError(res, 500, "500 Internal Server Error\n");
  }
}

}  // namespace

std::optional<Response> Dispatcher::Run(const Router::Match& match, Request req,
                                        std::function<void(Response)> done,
                                        std::shared_ptr<std::atomic<bool>>* cancel) {
  const HandlerFunc& handler = *match.handler;
  if (match.blocking == Blocking::kNo) {
    req.mayWait = false;
    Response res;
    try {
      runHere(handler, req, res);
      return res;
    } catch (const WouldWait&) {
      // What it wrote is dropped; it runs again below.
    }
    req.mayWait = true;
  }
  *cancel = RunTask([&handler, req = std::move(req), done = std::move(done)](
                        const base::CancelFlag& flag) mutable {
    req.cancelled = flag;
    Response res;
    runWhereItMayWait(handler, req, res);
    done(std::move(res));
  });
  return std::nullopt;
}

std::shared_ptr<std::atomic<bool>> Dispatcher::RunTask(
    std::function<void(const base::CancelFlag&)> task) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id;
  {
    base::LockGuard<base::Mutex> lock(flagsMu_);
    id = nextFlag_++;
    flags_[id] = flag;
  }
  pool_.Submit([this, id, flag, task = std::move(task)]() mutable {
    task(flag);
    base::LockGuard<base::Mutex> lock(flagsMu_);
    flags_.erase(id);
  });
  return flag;
}

void Dispatcher::CancelAll() {
  base::LockGuard<base::Mutex> lock(flagsMu_);
  for (auto& [id, flag] : flags_) flag->store(true);
}

}  // namespace tallowen::http
