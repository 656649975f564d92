#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tallowen::testing {

// A child process with its standard output and error captured in files.
class Process {
 public:
  // Starts `path` with no arguments; `env` entries replace or add variables
  // (an empty value removes one). Output goes to files in `logDir`.
  Process(const std::string& path, const std::map<std::string, std::string>& env,
          const std::string& logDir);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to end; returns its exit status, or -1 after the
  // time-out or when it was ended by a signal.
  int Wait(std::chrono::milliseconds timeout);
  // Waits until standard output holds a full line; returns it ("" on time-out).
  std::string FirstLine(std::chrono::milliseconds timeout) const;
  void Kill(int signal);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string outPath_, errPath_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The established connections that a listener on `port` of this machine
// has accepted, and how many of them hold bytes that the server has not
// read yet, from the kernel's socket tables. A connection the server has
// closed is no longer counted, even while its last bytes still wait to go.
struct Accepted {
  int connections = 0;
  int unread = 0;
};
Accepted AcceptedAt(int port);

// Polls until `done` holds or `limit` is up; whether it held.
template <class Done>
bool WaitFor(std::chrono::milliseconds limit, Done done) {
  for (const auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace tallowen::testing
