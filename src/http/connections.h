#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tallowen::http {

// What one client may hold of the server. A connection that waits for a
// request closes after idleTime; a request's header must be whole within
// headerTime of its first byte and at most headerBytes long; a body or a
// reply that moves no byte for stallTime ends its connection; after a reply
// that closes the connection, what the client still sends is read away for
// at most drainTime. At most maxConnections are open: beyond them the one
// that has waited longest for a request is closed to make room, and when
// none waits the new one is answered 503 and closed.
struct Limits {
  std::size_t headerBytes = 64 << 10;
  std::chrono::milliseconds headerTime{10'000};
  std::chrono::milliseconds idleTime{60'000};
  std::chrono::milliseconds stallTime{30'000};
  std::chrono::milliseconds drainTime{2'000};
  std::size_t maxConnections = 256;
};

// One open connection as a graceful stop and the connection cap see it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Asks the connection to close as soon as it is not in the middle of a
  // request; safe from any thread.
  virtual void Stop() = 0;
  // Closes the connection if it still waits for a request when it gets to
  // look; safe from any thread.
  virtual void CloseIfIdle() = 0;

 protected:
  // Marks the connection as waiting for a request from now on (unless it
  // already waits), or as not waiting.
  void MarkIdle() {
    if (idleSince_.load(std::memory_order_relaxed) != 0) return;
    idleSince_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
  }
  void MarkBusy() { idleSince_.store(0, std::memory_order_relaxed); }

 private:
  friend class ConnectionSet;
  std::atomic<std::int64_t> idleSince_{0};  // 0 while not waiting
};

// The open connections of a server, so that a graceful stop can reach them
// and wait for them, and so that their number stays within the limit. A
// connection is listed from its start until it is destroyed. Internal to
// the server.
class ConnectionSet {
 public:
  explicit ConnectionSet(Limits limits = {}) : limits_(limits) {}

  const Limits& limits() const { return limits_; }

  // Lists a new connection. At the limit, the connection that has waited
  // longest for a request is asked to close; when none waits, Add returns
  // false: the new connection is listed all the same (a stop waits for it)
  // but does not count, and should be refused.
  bool Add(Connection* c, std::weak_ptr<Connection> handle) EXCLUDES(mu_);
  void Remove(Connection* c) EXCLUDES(mu_);
  // From now on Stopping() is true, and every listed connection is asked to
  // stop; connections added later see Stopping() and close by themselves.
  void StopAll() EXCLUDES(mu_);
  bool Stopping() const { return stopping_.load(); }
  // From now on Expired() is true: a stop's grace is over, and the requests
  // still running are being cancelled.
  void Expire() { expired_.store(true); }
  bool Expired() const { return expired_.load(); }
  // Waits until no connection is listed, or the deadline passes; true when
  // none is.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

 private:
  struct Entry {
    std::weak_ptr<Connection> handle;
    bool counted = true;
  };
  // Asks the connection that has waited longest to close; false when none
  // waits.
  bool closeLongestIdle() REQUIRES(mu_);

  const Limits limits_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> expired_{false};
  // Guards the list of connections and how many of them count.
  base::Mutex mu_;
  std::condition_variable_any emptied_;
  std::map<Connection*, Entry> open_ GUARDED_BY(mu_);
  std::size_t counted_ GUARDED_BY(mu_) = 0;
};

}  // namespace tallowen::http
