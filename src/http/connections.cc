#include "http/connections.h"

#include <utility>
#include <vector>

namespace tallowen::http {

bool ConnectionSet::Add(Connection* c, std::weak_ptr<Connection> handle) {
  base::LockGuard<base::Mutex> lock(mu_);
  const bool counted = counted_ < limits_.maxConnections || closeLongestIdle();
  open_[c] = Entry{std::move(handle), counted};
  if (counted) ++counted_;
  return counted;
}

bool ConnectionSet::closeLongestIdle() {
  Connection* oldest = nullptr;
  std::int64_t since = 0;
  for (auto& [raw, entry] : open_) {
    const std::int64_t idle = raw->idleSince_.load(std::memory_order_relaxed);
    if (idle != 0 && entry.counted && (oldest == nullptr || idle < since)) {
      oldest = raw;
      since = idle;
    }
  }
  if (oldest == nullptr) return false;
  // Not chosen twice while its close is on its way; it counts until it is
  // gone, so the set may hold one more than the limit for a moment.
  oldest->idleSince_.store(0, std::memory_order_relaxed);
  oldest->CloseIfIdle();
  return true;
}

void ConnectionSet::Remove(Connection* c) {
  base::LockGuard<base::Mutex> lock(mu_);
  auto it = open_.find(c);
  if (it == open_.end()) return;
  if (it->second.counted) --counted_;
  open_.erase(it);
  if (open_.empty()) emptied_.notify_all();
}

void ConnectionSet::StopAll() {
  stopping_.store(true);
  // Taken out under the lock and told outside it: dropping the last
  // reference to a connection removes it from the set, under the same lock.
  std::vector<std::shared_ptr<Connection>> open;
  {
    base::LockGuard<base::Mutex> lock(mu_);
    for (auto& [raw, entry] : open_) {
      if (std::shared_ptr<Connection> c = entry.handle.lock()) open.push_back(std::move(c));
    }
  }
  for (const auto& c : open) c->Stop();
}

bool ConnectionSet::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  base::LockGuard<base::Mutex> lock(mu_);
  while (!open_.empty()) {
    if (emptied_.wait_until(mu_, deadline) == std::cv_status::timeout) return open_.empty();
  }
  return true;
}

}  // namespace tallowen::http
