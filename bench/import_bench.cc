// Timing of POST /api/import with a file of 20 years of diary: 60,000 rows
// of food in the food log form with a time, a quoted name and an amount,
// about 8 a day, and a weigh-in file of 7,305 days. Each is imported into
// an empty diary (ImportIntoEmpty), imported again where every row is held
// already (ImportAgain), and checked without storing (DryRun). The handler
// is called as the server calls it, without the sockets.
//
//   build/import_bench [--benchmark_filter=ImportIntoEmpty]
//
// The diaries live in a temporary folder that is removed at the end.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "ai/ai.h"
#include "api/handlers.h"
#include "base/clock.h"
#include "config/shared.h"
#include "db/db.h"

namespace {

using namespace tallowen;

constexpr int kRows = 60000;
constexpr int kDays = 7305;  // 20 years

const std::string& benchRoot() {
  static const std::string root = [] {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "tallowen-import-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return root;
}

std::string dateOf(int day) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{2005y / January / 1} + days{day}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

const std::string& foodFile() {
  static const std::string file = [] {
    static const char* kFoods[] = {"Oats, rolled", "Banana", "Coffee, black", "Chicken breast",
                                   "Rice, white", "Apple", "Yogurt, plain", "Bread, whole wheat"};
    std::string out = "Day,Time,Group,Food Name,Amount,Energy (kcal),Protein (g),Carbs (g),Fat (g)\n";
    for (int i = 0; i < kRows; ++i) {
      const int day = static_cast<int>(static_cast<long long>(i) * kDays / kRows);
      const int hour = 7 + (i % 8) * 2;
      char row[200];
      std::snprintf(row, sizeof row, "%s,%02d:%02d,Meal,\"%s\",\"1,%03d g\",%d.%d,12,30,5\n",
                    dateOf(day).c_str(), hour, (i * 7) % 60, kFoods[i % 8], i % 1000,
                    50 + (i * 37) % 900, i % 10);
      out += row;
    }
    return out;
  }();
  return file;
}

const std::string& weightFile() {
  static const std::string file = [] {
    std::string out = "Date,Weight\n";
    for (int day = 0; day < kDays; ++day) {
      out += dateOf(day) + "," + std::to_string(70 + (day % 100) / 10.0) + "\n";
    }
    return out;
  }();
  return file;
}

// A fresh diary in a folder of its own and the API over it.
struct Diary {
  explicit Diary(const std::string& dir) {
    std::filesystem::create_directories(dir);
    ::setenv("TALLOWEN_DATA_DIR", dir.c_str(), 1);
    auto opened = db::DB::Open(dir);
    if (!opened) std::abort();
    store = std::move(*opened);
    estimator = std::make_unique<ai::Client>(settings, ai::EndpointFrom(nullptr, nullptr, nullptr));
    handler = std::make_unique<api::Handler>(*store, *estimator, settings);
  }

  int Import(const std::string& query, const std::string& file) {
    http::Request req;
    req.method = "POST";
    req.target = "/api/import?" + query;
    req.path = "/api/import";
    req.query = query;
    req.body = file;
    http::Response res;
    handler->handleImport(req, res);
    return res.status;
  }

  config::Shared settings;
  std::unique_ptr<db::DB> store;
  std::unique_ptr<ai::Client> estimator;
  std::unique_ptr<api::Handler> handler;
};

const std::string& fileOf(int which) { return which == 0 ? foodFile() : weightFile(); }

void BM_ImportIntoEmpty(benchmark::State& state) {
  const std::string& file = fileOf(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto diary = std::make_unique<Diary>(benchRoot() + "/empty-" + std::to_string(n++));
    state.ResumeTiming();
    if (diary->Import("format=auto", file) != 201) state.SkipWithError("import failed");
  }
  state.counters["rows"] = benchmark::Counter(state.range(0) == 0 ? kRows : kDays);
}

void BM_ImportAgain(benchmark::State& state) {
  const std::string& file = fileOf(static_cast<int>(state.range(0)));
  Diary diary(benchRoot() + "/again-" + std::to_string(state.range(0)));
  if (diary.Import("format=auto", file) != 201) state.SkipWithError("import failed");
  for (auto _ : state) {
    if (diary.Import("format=auto", file) != 201) state.SkipWithError("import failed");
  }
}

void BM_DryRun(benchmark::State& state) {
  const std::string& file = fileOf(static_cast<int>(state.range(0)));
  Diary diary(benchRoot() + "/dry-" + std::to_string(state.range(0)));
  for (auto _ : state) {
    if (diary.Import("format=auto&dry_run=1", file) != 200) state.SkipWithError("dry run failed");
  }
}

// 0: the 60,000 food rows; 1: the 7,305 weigh-ins.
BENCHMARK(BM_ImportIntoEmpty)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportAgain)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DryRun)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(benchRoot(), ec);
  return 0;
}
