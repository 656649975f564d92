#include "http/connections.h"

#include <utility>
#include <vector>

namespace tallowen::http {

void ConnectionSet::Add(Connection* c, std::weak_ptr<Connection> handle) {
  std::lock_guard<std::mutex> lock(mu_);
  open_[c] = std::move(handle);
}

void ConnectionSet::Remove(Connection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(c);
  if (open_.empty()) emptied_.notify_all();
}

void ConnectionSet::StopAll() {
  stopping_.store(true);
  // Taken out under the lock and told outside it: dropping the last
  // reference to a connection removes it from the set, under the same lock.
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [raw, handle] : open_) {
      if (std::shared_ptr<Connection> c = handle.lock()) open.push_back(std::move(c));
    }
  }
  for (const auto& c : open) c->Stop();
}

void ConnectionSet::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  emptied_.wait_until(lock, deadline, [this] { return open_.empty(); });
}

}  // namespace tallowen::http
