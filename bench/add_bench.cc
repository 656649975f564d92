// The server's own cost of adding an entry, with the model's answer coming
// from the fake Messages API after a fixed delay: the built program runs as a
// child process over a fresh data folder (or a copy of a seeded one), and a
// keep-alive client posts descriptions one after another.
//
//   add_bench [--adds N] [--delay-ms D] [--data DIR] [--binary PATH]
//
// Printed figures:
//   - per add, the time from the request leaving the client to the whole
//     reply arriving, minus the fake's delay ("raw"), and minus the median
//     round trip of the same client straight to the fake with the same delay
//     ("net": the fake's own HTTP work and the loopback taken out too);
//   - over HTTPS (a TLS front before the fake, its CA named through
//     SSL_CERT_FILE): the TLS handshakes and connections that 10 sequential
//     adds cost, and their overhead.
//
// The program defaults to the tallowen binary beside this one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_messages_api.h"
#include "support/front_proxy.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace tallowen::testing;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// Two foods, as the model answers "a banana and a protein shake".
constexpr char kItems[] =
    R"({"items":[{"name":"Banana","brand":"","kcal":105,"serving_size":1,"serving_unit":"piece"},)"
    R"({"name":"Protein shake","brand":"Myprotein","kcal":250,"serving_size":1,"serving_unit":"serving"}]})";
constexpr char kAddBody[] = R"({"description":"a banana and a protein shake","type":"food"})";
constexpr char kKey[] = "sk-ant-bench-0000000000000000";

struct Args {
  int adds = 200;
  int delayMs = 20;
  std::string data;
  std::string binary;
};

// A blocking HTTP/1.1 client on one keep-alive connection to 127.0.0.1.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one request and reads the whole reply; the status, or -1.
  int Do(const std::string& method, const std::string& target, const std::string& body) {
    if (fd_ < 0 && !connectNow()) return -1;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port_) + "\r\n";
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n";
    req += body;
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return -1;
    }
    return readReply();
  }

  const std::string& Body() const { return body_; }

 private:
  bool connectNow() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  int readReply() {
    std::size_t headerEnd;
    while ((headerEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return -1;
    }
    const std::string head = in_.substr(0, headerEnd);
    std::size_t length = 0;
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0) {
        length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
      }
    }
    while (in_.size() < headerEnd + 4 + length) {
      if (!fill()) return -1;
    }
    body_ = in_.substr(headerEnd + 4, length);
    in_.erase(0, headerEnd + 4 + length);
    return head.size() > 12 ? std::atoi(head.c_str() + 9) : -1;
  }

  bool fill() {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int port_;
  int fd_ = -1;
  std::string in_;
  std::string body_;
};

struct Stats {
  double median = 0, p90 = 0, p99 = 0, min = 0, max = 0;
};

Stats statsOf(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[static_cast<std::size_t>(q * (v.size() - 1) + 0.5)]; };
  s.median = at(0.5);
  s.p90 = at(0.9);
  s.p99 = at(0.99);
  s.min = v.front();
  s.max = v.back();
  return s;
}

void print(const char* label, const Stats& s) {
  std::printf("%-34s median %8.3f ms  p90 %8.3f  p99 %8.3f  min %8.3f  max %8.3f\n", label,
              s.median / 1000, s.p90 / 1000, s.p99 / 1000, s.min / 1000, s.max / 1000);
}

// The program under test, serving on a free loopback port over `dataDir`.
class Server {
 public:
  Server(const Args& args, const std::string& dataDir, const std::string& logDir,
         const std::string& baseURL, const std::string& caFile)
      : port_(FreePort()) {
    WriteFile(dataDir + "/config.toml", std::string("anthropic_api_key = \"") + kKey +
                                            "\"\nlisten_addr = \"127.0.0.1:" +
                                            std::to_string(port_) + "\"\n");
    std::map<std::string, std::string> env = {{"TALLOWEN_DATA_DIR", dataDir},
                                              {"ANTHROPIC_BASE_URL", baseURL},
                                              {"SSL_CERT_FILE", caFile},
                                              {"CURL_CA_BUNDLE", ""}};
    proc_ = std::make_unique<Process>(args.binary, env, logDir);
    if (proc_->FirstLine(std::chrono::seconds(10)).empty()) {
      std::fprintf(stderr, "add_bench: the server did not start:\n%s\n", proc_->Stderr().c_str());
      std::exit(1);
    }
    // The start-up line comes just before the listener is up.
    for (int i = 0; i < 200; ++i) {
      Client probe(port_);
      if (probe.Do("GET", "/api/settings", "") == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(stderr, "add_bench: the server does not answer\n");
    std::exit(1);
  }
  ~Server() {
    proc_->Kill(SIGTERM);
    static_cast<void>(proc_->Wait(std::chrono::seconds(5)));  // the destructor kills it if not
  }
  int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<Process> proc_;
};

// Times `count` sequential adds; each one must answer 201.
std::vector<double> timeAdds(Client& client, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    const int status = client.Do("POST", "/api/entry", kAddBody);
    const double us = Micros(Clock::now() - start).count();
    if (status != 201) {
      std::fprintf(stderr, "add_bench: add answered %d: %s\n", status, client.Body().c_str());
      std::exit(1);
    }
    out.push_back(us);
  }
  return out;
}

std::vector<double> minus(std::vector<double> v, double us) {
  for (double& x : v) x -= us;
  return v;
}

std::string defaultBinary() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("tallowen") : (self.parent_path() / "tallowen").string();
}

Args parseArgs(int argc, char** argv) {
  Args a;
  a.binary = defaultBinary();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--adds") {
      a.adds = std::max(1, std::atoi(argv[i + 1]));
    } else if (k == "--delay-ms") {
      a.delayMs = std::max(0, std::atoi(argv[i + 1]));
    } else if (k == "--data") {
      a.data = argv[i + 1];
    } else if (k == "--binary") {
      a.binary = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: add_bench [--adds N] [--delay-ms D] [--data DIR] "
                           "[--binary PATH]\n");
      std::exit(2);
    }
  }
  return a;
}

// A fresh data folder, or a copy of the seeded one so that it stays as seeded.
void prepareData(const Args& args, const std::string& dir) {
  if (args.data.empty()) return;
  std::error_code ec;
  std::filesystem::copy_file(args.data + "/tallowen.db", dir + "/tallowen.db", ec);
  if (ec) {
    std::fprintf(stderr, "add_bench: copying %s: %s\n", args.data.c_str(), ec.message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parseArgs(argc, argv);
  const double delayUs = args.delayMs * 1000.0;
  FakeMessagesAPI fake;
  // The fake's own delay polls for a hang-up every few milliseconds, which
  // would blur the figure; one sleep in the handler keeps the delay exact.
  fake.SetHandler([&args](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(args.delayMs));
    return TextReply(kItems);
  });
  std::printf("sequential adds: %d, fake delay %d ms%s%s\n", args.adds, args.delayMs,
              args.data.empty() ? "" : ", diary copied from ", args.data.c_str());

  // The client straight to the fake: what the fake and the loopback cost.
  Client direct(fake.port());
  std::vector<double> base;
  for (int i = 0; i < std::min(args.adds, 100); ++i) {
    const Clock::time_point start = Clock::now();
    if (direct.Do("POST", "/v1/messages", "{}") != 200) {
      std::fprintf(stderr, "add_bench: the fake does not answer\n");
      return 1;
    }
    base.push_back(Micros(Clock::now() - start).count());
  }
  const Stats baseline = statsOf(minus(base, delayUs));
  print("client -> fake, minus delay", baseline);

  {
    TempDir data, logs;
    prepareData(args, data.path());
    Server server(args, data.path(), logs.path(), fake.base_url(), "");
    Client client(server.port());
    static_cast<void>(timeAdds(client, 5));  // the first connection and statements
    const std::vector<double> t = timeAdds(client, args.adds);
    print("add over HTTP, minus delay (raw)", statsOf(minus(t, delayUs)));
    print("add over HTTP, net of the fake", statsOf(minus(t, baseline.median + delayUs)));
  }

  TempDir certDir;
  TestCertificates certs;
  if (!MakeTestCertificates(certDir.path(), &certs)) return 1;
  FrontProxy tls(fake.port(), certs.certFile, certs.keyFile);
  {
    TempDir data, logs;
    prepareData(args, data.path());
    Server server(args, data.path(), logs.path(), tls.base_url(), certs.caFile);
    Client client(server.port());
    const std::vector<double> t = timeAdds(client, 10);
    std::printf("HTTPS, 10 sequential adds: %d TLS handshakes (%d resumed), %d connections\n",
                tls.Handshakes(), tls.ResumedHandshakes(), tls.Connections());
    std::printf("HTTPS first add, minus delay: %.3f ms\n", (t.front() - delayUs) / 1000);
    print("HTTPS adds 2-10, minus delay", statsOf(minus({t.begin() + 1, t.end()}, delayUs)));
  }
  return 0;
}
