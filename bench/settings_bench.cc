// How saving the settings affects the reads that show them: the built
// program runs as a child process over a fresh data folder, one client
// times GET /api/today on a keep-alive connection, first alone and then
// while a second client saves the settings in a loop (each save writes
// config.toml and syncs it to disk).
//
//   settings_bench [--reads N] [--binary PATH]
//
// Printed figures, for both runs: the reads' p50, p99 and maximum, and how
// many saves ran meanwhile. The program defaults to the tallowen binary
// beside this one. The data folder lives under TMPDIR: on tmpfs a sync costs
// nothing, so run it on a disk to see the difference.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_messages_api.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/running_server.h"
#include "support/temp_dir.h"

namespace {

using namespace tallowen::testing;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  int saves = 0;
};

double at(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

// Times `reads` GET /api/today on one connection; with `saving`, a second
// connection saves the settings as fast as the server answers meanwhile.
Figures run(int port, int reads, bool saving) {
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::thread saver;
  if (saving) {
    saver = std::thread([&] {
      RawClient c(port);
      for (int i = 0; !stop.load(); ++i) {
        const std::string body =
            std::string(R"({"current_weight_kg":)") + (i % 2 == 0 ? "80.5" : "81.5") + "}";
        if (!c.Call("POST", "/api/settings", body, {"Content-Type: application/json"})) break;
        saves.fetch_add(1);
      }
    });
    // The first saves are under way before the reads start.
    while (saves.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RawClient c(port);
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(reads));
  for (int i = 0; i < reads; ++i) {
    const auto start = Clock::now();
    std::optional<RawReply> r = c.Call("GET", "/api/today");
    if (!r || r->status != 200) {
      std::fprintf(stderr, "GET /api/today failed: %s\n", c.LastError().c_str());
      break;
    }
    micros.push_back(Micros(Clock::now() - start).count());
  }
  stop.store(true);
  if (saver.joinable()) saver.join();
  std::sort(micros.begin(), micros.end());
  return {at(micros, 0.5), at(micros, 0.99), micros.empty() ? 0 : micros.back(), saves.load()};
}

}  // namespace

int main(int argc, char** argv) {
  int reads = 20000;
  std::string binary = (std::filesystem::path(argv[0]).parent_path() / "tallowen").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--reads") {
      reads = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--binary") {
      binary = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: settings_bench [--reads N] [--binary PATH]\n");
      return 2;
    }
  }
  FakeMessagesAPI fake;
  TempDir data;
  RunningServer server(binary, data.path(), fake.base_url(), FreePort());
  if (!server.Ready()) {
    std::fprintf(stderr, "the server did not start:\n%s\n", server.Stderr().c_str());
    return 1;
  }
  std::printf("GET /api/today, %d reads on one connection (microseconds)\n", reads);
  std::printf("%-22s %9s %9s %9s %7s\n", "", "p50", "p99", "max", "saves");
  for (const bool saving : {false, true}) {
    const Figures f = run(server.port(), reads, saving);
    std::printf("%-22s %9.0f %9.0f %9.0f %7d\n", saving ? "while saving settings" : "alone",
                f.p50, f.p99, f.max, f.saves);
  }
  return 0;
}
