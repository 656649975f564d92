/*
 * Starts the server binary as a child process on a given data folder and port, and holds back
 * until it has answered a request. The constructor writes the configuration unless told to keep
 * it, waits for the first output line, then probes over HTTP. It doesn't throw when the server
 * fails to come up but leaves ready_ unset. Helpers check the form of error replies, read a
 * process's state from /proc and scale long tests.
 */
#include "support/running_server.h"

#include <signal.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/raw_client.h"

namespace tallowen::testing {

using namespace std::chrono_literals;

std::string StartConfig(int port) {
  return std::string("anthropic_api_key = \"") + kLeakCheckKey + "\"\n" +
         "listen_addr = \"127.0.0.1:" + std::to_string(port) + "\"\n";
}

// Unset, empty and "0" give 1, and "25" gives 25. Other values that don't parse above 1, such as
// "1" or "yes", give 10.
int LongTestFactor() {
  const char* value = std::getenv("TALLOWEN_LONG_TESTS");
  if (value == nullptr || *value == '\0' || std::string(value) == "0") return 1;
  const int n = std::atoi(value);
  return n > 1 ? n : 10;
}

// Strict on purpose of form: the exact content type, a final newline, and an object whose sole
// member is a string "error".
std::optional<std::string> APIError(const RawReply& reply) {
  if (reply.Header("Content-Type") != "application/json") return std::nullopt;
  if (reply.body.empty() || reply.body.back() != '\n') return std::nullopt;
  // With exceptions off, malformed JSON gives a discarded value, which is_object refuses.
  const nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  if (!body.is_object() || body.size() != 1 || !body.contains("error") ||
      !body["error"].is_string()) {
    return std::nullopt;
  }
  return body["error"].get<std::string>();
}

// For a process that is gone ReadFile gives "", so the defaults of ProcStatus are returned.
ProcStatus ReadProcStatus(pid_t pid) {
  ProcStatus status;
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const std::string value = line.substr(colon + 1);
    if (key == "State") {
      const std::size_t letter = value.find_first_not_of(" \t");
      // A child that ended but wasn't reaped still has its entry, in state Z, and must not count
      // as alive.
      status.alive = letter != std::string::npos && value[letter] != 'Z' && value[letter] != 'X';
    } else if (key == "VmRSS") {
      status.rssKb = std::atoll(value.c_str());
    } else if (key == "Threads") {
      status.threads = std::atoi(value.c_str());
    }
  }
  return status;
}

RunningServer::RunningServer(const std::string& binary, const std::string& dataDir,
                             const std::string& baseURL, int port, bool keepConfig)
    : port_(port) {
  // With keepConfig the existing file has to name this same port, since the probe connects to
  // port_.
  if (!keepConfig) WriteFile(dataDir + "/config.toml", StartConfig(port));
  process_ = std::make_unique<Process>(
      binary,
      std::map<std::string, std::string>{{"TALLOWEN_DATA_DIR", dataDir},
                                         {"ANTHROPIC_BASE_URL", baseURL}},
      logs_.path());
  if (process_->FirstLine(10s).empty()) return;
  // The start-up line comes before the listener opens, and the kernel
  // accepts connections before the server's threads run: ready means a
  // request was answered. One that the server refuses itself (HTTP/1.1
  // without Host) starts no handler thread, so thread counts read after
  // this are the idle server's.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    RawClient probe(port_, 1s);
    if (probe.Connect() && probe.Send("GET / HTTP/1.1\r\n\r\n") && probe.Read()) {
      ready_ = true;
      return;
    }
    // A server that died can't become ready, so the rest of the ten seconds isn't waited out.
    if (!Alive()) return;
    std::this_thread::sleep_for(10ms);
  }
}

// Waiting also reaps the child, so it doesn't linger as a zombie.
void RunningServer::Kill9() {
  process_->Kill(SIGKILL);
  process_->Wait(10s);
}

}  // namespace tallowen::testing
