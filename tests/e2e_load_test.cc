// The real program under 64 concurrent clients that use every endpoint, the
// adds answered by the fake model: nothing acknowledged may go missing, the
// day's totals must stay the sums of its entries, and memory and threads
// must level off. TALLOWEN_LONG_TESTS multiplies the number of requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/diary_file.h"
#include "support/fake_messages_api.h"
#include "support/raw_client.h"
#include "support/running_server.h"
#include "support/temp_dir.h"

namespace tallowen::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kClients = 64;
constexpr int kQuickRequests = 20000;
// A fresh connection now and then, so that connection set-up and tear-down
// are part of the load too.
constexpr int kRequestsPerConnection = 200;
// Each client deletes its oldest entries beyond this many, so that the day
// view keeps about the same size and memory can level off.
constexpr std::size_t kOwnEntries = 6;
// Limits for what the process may gain after the first quarter of the run.
constexpr std::int64_t kRssGrowthLimitKb = 8 * 1024;
// Handler threads go up to about one per request in flight, and a few more
// while threads that have just posted their replies are not idle yet when
// the clients' next requests come (more of them on a slow or sanitizer
// build); the rest is the main thread, the I/O threads and what libcurl may
// start. A thread that leaks per request passes this within a few hundred.
constexpr int kThreadLimit = 2 * kClients;

enum class Op {
  kToday, kDay, kHistory, kWeightHistory, kSettings, kAutocomplete, kPage, kHead,
  kAdd, kDeleteOwn, kDeleteMissing, kWeighIn, kSaveSettings, kBadBody,
};

// How often each operation comes up, per 1000 requests. Every write waits
// for the disk (about 2 ms for a store transaction, 5 ms for a weigh-in,
// which saves the settings too) and writes run one at a time, so they are
// a small share; reads run at several thousand a second.
const std::vector<std::pair<Op, int>> kMix = {
    {Op::kToday, 240},        {Op::kDay, 130},          {Op::kHistory, 110},
    {Op::kWeightHistory, 110}, {Op::kSettings, 110},    {Op::kAutocomplete, 130},
    {Op::kPage, 30},          {Op::kHead, 20},          {Op::kAdd, 35},
    {Op::kDeleteOwn, 15},     {Op::kDeleteMissing, 15}, {Op::kWeighIn, 15},
    {Op::kSaveSettings, 10},  {Op::kBadBody, 30},
};

// The fake model's items for the description "item-N": two of them, the
// second branded, with calories that follow from N so that a reply can be
// matched to its request.
std::int64_t kcalOf(std::int64_t n, int part) { return (n * 7 + part * 13) % 900 + 1; }

FakeReply itemsFor(const RecordedRequest& req) {
  static const std::regex kToken("item-([0-9]+)");
  std::smatch m;
  if (!std::regex_search(req.body, m, kToken)) return TextReply(R"({"items":[]})");
  const std::int64_t n = std::stoll(m[1]);
  const std::string name = "item-" + std::to_string(n);
  return TextReply(R"({"items":[{"name":")" + name + R"( a","kcal":)" +
                   std::to_string(kcalOf(n, 0)) + R"(},{"name":")" + name +
                   R"( b","brand":"Lab","kcal":)" + std::to_string(kcalOf(n, 1)) + "}]}");
}

struct Sample {
  std::int64_t done;
  std::int64_t rssKb;
  int threads;
};

// What the clients were told, and what went wrong, shared by all of them.
struct Ledger {
  std::mutex mu;
  std::map<std::int64_t, DiaryEntry> entries;  // acknowledged, not deleted
  std::set<std::int64_t> deleted;
  std::map<std::int64_t, double> weighIns;
  std::vector<std::string> failures;
  int connectionErrors = 0;
  int legitimate5xx = 0;
  int adds = 0;

  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    if (failures.size() < 20) failures.push_back(what);
  }
};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.SetHandler(itemsFor);
    server_ = std::make_unique<RunningServer>(TALLOWEN_BINARY, data_.path(), fake_.base_url(),
                                              FreePort());
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
  }

  void runClient(int index, std::int64_t total);
  bool checkReply(Op op, const std::string& what, const std::optional<RawReply>& reply,
                  int* status);

  FakeMessagesAPI fake_;
  TempDir data_;
  std::unique_ptr<RunningServer> server_;
  Ledger ledger_;
  std::atomic<std::int64_t> done_{0};
  std::atomic<std::int64_t> nextItem_{0};
};

// Checks what every reply must be; false (after noting why) when it is not.
bool LoadTest::checkReply(Op op, const std::string& what, const std::optional<RawReply>& reply,
                          int* status) {
  if (!reply) return false;
  *status = reply->status;
  if (reply->head.find(kLeakCheckKey) != std::string::npos ||
      reply->body.find(kLeakCheckKey) != std::string::npos) {
    ledger_.Fail(what + ": the API key is in the reply");
  }
  const bool api = op != Op::kPage && op != Op::kHead;
  if (api && reply->Header("Content-Type") != "application/json") {
    ledger_.Fail(what + ": Content-Type " + reply->Header("Content-Type"));
  }
  if (reply->status >= 500) {
    // The one 5xx these requests may see: deleting an entry that is not there.
    if (op == Op::kDeleteMissing) {
      std::lock_guard<std::mutex> lock(ledger_.mu);
      ++ledger_.legitimate5xx;
    } else {
      ledger_.Fail(what + ": " + std::to_string(reply->status) + " " + reply->body);
    }
  }
  return true;
}

void LoadTest::runClient(int index, std::int64_t total) {
  std::mt19937_64 rng(0x5eed0000u + static_cast<unsigned>(index));
  std::vector<int> weights;
  for (const auto& [op, weight] : kMix) weights.push_back(weight);
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  std::vector<std::int64_t> own;  // this client's entries, for deleting
  RawClient client(server_->port(), 20s);
  int onConnection = 0;

  while (done_.fetch_add(1) < total) {
    if (++onConnection > kRequestsPerConnection) {
      client.Close();
      onConnection = 1;
    }
    Op op = kMix[static_cast<std::size_t>(pick(rng))].first;
    if (op == Op::kDeleteOwn && own.empty()) op = Op::kAdd;
    if (op == Op::kAdd && own.size() >= kOwnEntries) op = Op::kDeleteOwn;
    std::string method = "GET", target, body;
    std::int64_t item = 0, deleting = 0;
    double weight = 0;
    std::string type = "food";
    int expected = 200;
    switch (op) {
      case Op::kToday: target = "/api/today"; break;
      case Op::kDay: target = "/api/day/2024-03-0" + std::to_string(rng() % 9 + 1); break;
      case Op::kHistory: target = "/api/history"; break;
      case Op::kWeightHistory: target = "/api/weight-history"; break;
      case Op::kSettings: target = "/api/settings"; break;
      case Op::kAutocomplete: target = "/api/autocomplete?q=item-" + std::to_string(rng() % 10); break;
      case Op::kPage: target = "/"; break;
      case Op::kHead: method = "HEAD"; target = "/api/today"; break;
      case Op::kAdd:
        item = nextItem_.fetch_add(1);
        type = rng() % 4 == 0 ? "exercise" : "food";
        method = "POST", target = "/api/entry", expected = 201;
        body = R"({"type":")" + type + R"(","description":"item-)" + std::to_string(item) + "\"}";
        break;
      case Op::kDeleteOwn: {
        const std::size_t at = rng() % own.size();
        deleting = own[at];
        own.erase(own.begin() + static_cast<std::ptrdiff_t>(at));
        method = "DELETE", target = "/api/entry/" + std::to_string(deleting);
        break;
      }
      case Op::kDeleteMissing:
        method = "DELETE", expected = 500;
        target = "/api/entry/" + std::to_string(1000000000000 + static_cast<std::int64_t>(rng() % 1000));
        break;
      case Op::kWeighIn:
        weight = 60 + static_cast<double>(rng() % 4000) / 100;
        method = "POST", target = "/api/weighin", expected = 201;
        body = R"({"weight_kg":)" + json(weight).dump() + "}";
        break;
      case Op::kSaveSettings:
        method = "POST", target = "/api/settings";
        body = R"({"age":)" + std::to_string(20 + rng() % 50) + "}";
        break;
      case Op::kBadBody:
        method = "POST", target = "/api/entry", body = "{\"description\":", expected = 400;
        break;
    }
    const std::string what = method + " " + target;
    const std::optional<RawReply> reply = client.Call(method, target, body);
    int status = 0;
    if (!checkReply(op, what, reply, &status)) {
      std::lock_guard<std::mutex> lock(ledger_.mu);
      ++ledger_.connectionErrors;
      if (ledger_.failures.size() < 20) ledger_.failures.push_back(what + ": " + client.LastError());
      continue;
    }
    if (status != expected) {
      ledger_.Fail(what + ": status " + std::to_string(status) + " " + reply->body);
      continue;
    }
    if (op == Op::kAdd) {
      const json got = json::parse(reply->body, nullptr, false);
      const std::string name = "item-" + std::to_string(item);
      const std::string names[] = {name + " a", name + " b (Lab)"};
      if (!got.is_object() || !got["entries"].is_array() || got["entries"].size() != 2) {
        ledger_.Fail(what + ": reply " + reply->body);
        continue;
      }
      std::lock_guard<std::mutex> lock(ledger_.mu);
      ++ledger_.adds;
      for (int part = 0; part < 2; ++part) {
        const json& e = got["entries"][static_cast<std::size_t>(part)];
        DiaryEntry entry{e.value("date", ""), e.value("type", ""), e.value("description", ""),
                         e.value("kcal", std::int64_t{-1})};
        if (entry.description != names[part] || entry.kcal != kcalOf(item, part) ||
            entry.type != type) {
          if (ledger_.failures.size() < 20) ledger_.failures.push_back(what + ": another's items: " + reply->body);
        }
        const std::int64_t id = e.value("id", std::int64_t{0});
        ledger_.entries[id] = entry;
        own.push_back(id);
      }
    } else if (op == Op::kDeleteOwn) {
      std::lock_guard<std::mutex> lock(ledger_.mu);
      ledger_.entries.erase(deleting);
      ledger_.deleted.insert(deleting);
    } else if (op == Op::kWeighIn) {
      const json got = json::parse(reply->body, nullptr, false);
      std::lock_guard<std::mutex> lock(ledger_.mu);
      ledger_.weighIns[got.is_object() ? got.value("id", std::int64_t{0}) : 0] = weight;
    }
  }
}

TEST_F(LoadTest, SixtyFourClientsMixingEveryEndpoint) {
  const std::int64_t total = std::int64_t{kQuickRequests} * LongTestFactor();
  const ProcStatus before = server_->Status();

  std::vector<Sample> samples;
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running.load()) {
      const ProcStatus s = server_->Status();
      samples.push_back({std::min(done_.load(), total), s.rssKb, s.threads});
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back([this, i, total] { runClient(i, total); });
  for (std::thread& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  running = false;
  sampler.join();
  const ProcStatus after = server_->Status();

  ASSERT_TRUE(after.alive) << server_->Stderr();
  EXPECT_EQ(ledger_.connectionErrors, 0);
  EXPECT_TRUE(ledger_.failures.empty()) << ::testing::PrintToString(ledger_.failures);
  EXPECT_GT(ledger_.legitimate5xx, 0);
  // Every add reached the model exactly once: nothing was retried or lost.
  EXPECT_EQ(fake_.RequestCount(), static_cast<std::size_t>(ledger_.adds));

  // The file holds exactly what was acknowledged.
  const DiaryFile diary = ReadDiary(data_.File("tallowen.db"));
  ASSERT_EQ(diary.error, "");
  EXPECT_EQ(diary.integrity, "ok");
  int missing = 0, wrong = 0;
  for (const auto& [id, want] : ledger_.entries) {
    auto found = diary.entries.find(id);
    if (found == diary.entries.end()) {
      ++missing;
    } else if (found->second.description != want.description || found->second.kcal != want.kcal ||
               found->second.type != want.type || found->second.date != want.date) {
      ++wrong;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(diary.entries.size(), ledger_.entries.size());
  for (std::int64_t id : ledger_.deleted) EXPECT_EQ(diary.entries.count(id), 0u) << id;
  EXPECT_EQ(diary.weighIns, ledger_.weighIns);
  EXPECT_EQ(TotalsMismatches(diary), std::vector<std::string>{});

  // Memory and threads level off: what the first quarter of the run reached
  // is close to all that the rest of it adds.
  ASSERT_FALSE(samples.empty());
  std::int64_t warmRss = 0, peakRss = 0;
  int peakThreads = 0;
  for (const Sample& s : samples) {
    if (s.done <= total / 4) warmRss = s.rssKb;
    peakRss = std::max(peakRss, s.rssKb);
    peakThreads = std::max(peakThreads, s.threads);
  }
  if (warmRss == 0) warmRss = samples.front().rssKb;
  std::cout << "[ figures  ] " << total << " requests in " << seconds << " s ("
            << static_cast<int>(static_cast<double>(total) / seconds) << "/s); VmRSS "
            << before.rssKb << " kB at start, " << warmRss << " kB after a quarter, peak "
            << peakRss << " kB, " << after.rssKb << " kB at the end; threads " << before.threads
            << " at start, peak " << peakThreads << ", " << after.threads << " at the end; "
            << ledger_.entries.size() << " entries, " << ledger_.weighIns.size()
            << " weigh-ins\n";
  if (kMeasureMemory) {
    EXPECT_LE(peakRss - warmRss, kRssGrowthLimitKb);
  }
  EXPECT_LE(peakThreads, kThreadLimit);
  EXPECT_EQ(server_->Stderr().find(kLeakCheckKey), std::string::npos);
}

}  // namespace
}  // namespace tallowen::testing
