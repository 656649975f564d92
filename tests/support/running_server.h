#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <optional>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tallowen::testing {

// A recognisable key: tests look for it in every reply, header and log line.
inline constexpr char kLeakCheckKey[] = "sk-ant-LEAKCHECK-3f9c1e7a5b2d4068";

// The settings file the end-to-end tests start from: the leak-check key and
// a listen address on the loopback port.
std::string StartConfig(int port);

// How much a test runs: 1 normally, 10 when TALLOWEN_LONG_TESTS is set
// (to 1 or any text that is no number), or the number it is set to.
int LongTestFactor();

struct RawReply;

// The message of an error reply in the API's form: Content-Type
// "application/json" and a body that is one JSON object whose only key is
// "error", holding a text, and a newline. nullopt for any other reply.
std::optional<std::string> APIError(const RawReply& reply);

// Whether a process's resident size says what it holds: a sanitizer build
// keeps freed memory back in quarantine and starts larger, so there it does
// not.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMeasureMemory = false;
#else
inline constexpr bool kMeasureMemory = true;
#endif

// What /proc says about a process.
struct ProcStatus {
  bool alive = false;  // running, not a zombie
  std::int64_t rssKb = 0;
  int threads = 0;
};
ProcStatus ReadProcStatus(pid_t pid);

// The program at `binary` on a data folder, started with TALLOWEN_DATA_DIR
// and ANTHROPIC_BASE_URL set and its output captured in a folder of its own.
class RunningServer {
 public:
  // Writes StartConfig(port) into the folder first, unless keepConfig is
  // set: then the folder's settings file must already listen on that port.
  // Check Ready() afterwards.
  RunningServer(const std::string& binary, const std::string& dataDir, const std::string& baseURL,
                int port, bool keepConfig = false);
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Whether the start-up line came and the port accepted a connection.
  bool Ready() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  ProcStatus Status() const { return ReadProcStatus(pid()); }
  bool Alive() const { return Status().alive; }
  std::string Stdout() const { return process_->Stdout(); }
  std::string Stderr() const { return process_->Stderr(); }
  // Ends the program with SIGKILL and waits for it.
  void Kill9();

 private:
  TempDir logs_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace tallowen::testing
