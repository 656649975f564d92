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
  auto flag = std::make_shared<std::atomic<bool>>(false);
  req.cancelled = flag;
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(flagsMu_);
    id = nextFlag_++;
    flags_[id] = flag;
  }
  pool_.Submit([this, &handler, id, req = std::move(req), done = std::move(done)]() mutable {
    Response res;
    runHere(handler, req, res);
    {
      std::lock_guard<std::mutex> lock(flagsMu_);
      flags_.erase(id);
    }
    done(std::move(res));
  });
  return flag;
}

void Dispatcher::CancelAll() {
  std::lock_guard<std::mutex> lock(flagsMu_);
  for (auto& [id, flag] : flags_) flag->store(true);
}

}  // namespace tallowen::http
