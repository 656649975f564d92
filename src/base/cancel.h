#pragma once

#include <atomic>
#include <memory>

namespace tallowen::base {

// Set by the HTTP layer when the client that asked for the work goes away.
// A null flag never fires.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

inline bool IsCancelled(const CancelFlag& flag) {
  return flag && flag->load(std::memory_order_relaxed);
}

}  // namespace tallowen::base
