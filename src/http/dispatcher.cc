#include "http/dispatcher.h"

#include <exception>
#include <string>
#include <utility>

#include "base/log.h"

namespace tallowen::http {
namespace {

// Runs the handler here and now; one that throws is answered 500.
void runHere(const HandlerFunc& handler, const Request& req, Response& res) {
  try {
    handler(req, res);
  } catch (const std::exception& e) {
    base::Log(std::string("http: handler failed: ") + e.what());
    res = Response();
    PlainError(res, 500, "500 Internal Server Error\n");
  }
}

}  // namespace

bool Dispatcher::RunInline(const HandlerFunc& handler, Request& req, Response& res) {
  req.mayWait = false;
  runHere(handler, req, res);
  req.mayWait = true;
  if (!res.wouldWait) return true;
  res = Response();
  return false;
}

std::shared_ptr<std::atomic<bool>> Dispatcher::RunBlocking(const HandlerFunc& handler, Request req,
                                                           std::function<void(Response)> done) {
  return RunTask([&handler, req = std::move(req), done = std::move(done)](
                     const base::CancelFlag& flag) mutable {
    req.cancelled = flag;
    Response res;
    runHere(handler, req, res);
    done(std::move(res));
  });
}

std::shared_ptr<std::atomic<bool>> Dispatcher::RunTask(
    std::function<void(const base::CancelFlag&)> task) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(flagsMu_);
    id = nextFlag_++;
    flags_[id] = flag;
  }
  pool_.Submit([this, id, flag, task = std::move(task)]() mutable {
    task(flag);
    {
      std::lock_guard<std::mutex> lock(flagsMu_);
      flags_.erase(id);
    }
  });
  return flag;
}

void Dispatcher::CancelAll() {
  std::lock_guard<std::mutex> lock(flagsMu_);
  for (auto& [id, flag] : flags_) flag->store(true);
}

}  // namespace tallowen::http
