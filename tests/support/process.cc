/*
 * Runs a program as a child process with an adjusted copy of the test's environment and its output
 * sent to files in logDir. Waiting for its exit or its first line is done by polling, with a time
 * limit. Two helpers support tests of a server: one finds a free loopback port, the other reads
 * the kernel's tables of TCP connections.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace tallowen::testing {

Process::Process(const std::string& path, const std::map<std::string, std::string>& env,
                 const std::string& logDir)
    : outPath_(logDir + "/stdout.log"), errPath_(logDir + "/stderr.log") {
  // A map, so that a name given in `env` replaces the inherited one and does not appear twice.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Splits at the first '=' only: "A=b=c" gives A the value "b=c".
    if (eq != nullptr) vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [key, value] : env) {
    // An empty value removes the variable from the child's environment.
    if (value.empty()) {
      vars.erase(key);
    } else {
      vars[key] = value;
    }
  }
  std::vector<std::string> flat;
  for (const auto& [key, value] : vars) flat.push_back(key + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into the strings of `flat`, which must not change or go away before
  // posix_spawn returns.
  for (std::string& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    // With -1 here Wait returns -1 at once, and Kill and the destructor do nothing.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  // Once reaped, the process number may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Returns the exit code, or -1 when the child did not start, was ended by a signal or is still
// running at the deadline. The status is looked at before the clock, so a timeout of 0 still
// checks once.
int Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::FirstLine(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = Stdout();
    const std::size_t nl = out.find('\n');
    // Only a line with its newline counts, so a half-written one is not returned.
    if (nl != std::string::npos) return out.substr(0, nl);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

void Process::Kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

std::string Process::Stdout() const { return ReadFile(outPath_); }
std::string Process::Stderr() const { return ReadFile(errPath_); }

// The socket is closed again, so the caller's program can bind the port, but the number is not
// reserved.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Counts established connections whose local port is `port`, so the client's end, which has it as
// the remote port, is left out.
Accepted AcceptedAt(int port) {
  Accepted out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "01") continue;  // 01: established
      // The port is in hex: "0100007F:1F90" is port 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      ++out.connections;
      const std::size_t split = queues.find(':');
      // The field is send queue, colon, receive queue, in hex: "00000000:0000001A" means 26 bytes
      // not yet read by the program.
      if (split != std::string::npos && std::stoul(queues.substr(split + 1), nullptr, 16) > 0) {
        ++out.unread;
      }
    }
  }
  return out;
}

}  // namespace tallowen::testing
