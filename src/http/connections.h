#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace tallowen::http {

// One open connection as a graceful stop sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Asks the connection to close as soon as it is not in the middle of a
  // request; safe from any thread.
  virtual void Stop() = 0;
};

// The open connections of a server, so that a graceful stop can reach them
// and wait for them. A connection is listed from its start until it is
// destroyed. Internal to the server.
class ConnectionSet {
 public:
  void Add(Connection* c, std::weak_ptr<Connection> handle);
  void Remove(Connection* c);
  // From now on Stopping() is true, and every listed connection is asked to
  // stop; connections added later see Stopping() and close by themselves.
  void StopAll();
  bool Stopping() const { return stopping_.load(); }
  // Waits until no connection is listed, or the deadline passes.
  void WaitEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable emptied_;
  std::map<Connection*, std::weak_ptr<Connection>> open_;
};

}  // namespace tallowen::http
