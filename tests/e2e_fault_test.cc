// The real program when things go wrong around it: killed in the middle of
// writes, a model call that hangs or whose client leaves, a model service
// that fails, a settings file that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/diary_file.h"
#include "support/fake_messages_api.h"
#include "support/front_proxy.h"
#include "support/raw_client.h"
#include "support/running_server.h"
#include "support/temp_dir.h"

namespace tallowen::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The fake model's answer to a description that holds a word of the tests
// followed by "-<n>": one item of that name and 100 kcal.
FakeReply oneItem(const RecordedRequest& req) {
  static const std::regex kToken("(kill|hang|gone|quick|case)-[0-9a-z]+");
  std::smatch m;
  if (!std::regex_search(req.body, m, kToken)) return TextReply(R"({"items":[]})");
  return TextReply(R"({"items":[{"name":")" + m.str() + R"(","kcal":100}]})");
}

std::string addBody(const std::string& description) {
  return R"({"description":")" + description + "\"}";
}

bool leaks(const RawReply& r) {
  return r.head.find(kLeakCheckKey) != std::string::npos ||
         r.body.find(kLeakCheckKey) != std::string::npos;
}

// Files in the data folder other than the diary and the settings.
std::vector<std::string> strayFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name != "tallowen.db" && name != "tallowen.db-journal" && name != "config.toml") {
      out.push_back(name);
    }
  }
  return out;
}

class FaultTest : public ::testing::Test {
 protected:
  std::unique_ptr<RunningServer> Start(const std::string& baseURL, bool keepConfig = false) {
    return std::make_unique<RunningServer>(TALLOWEN_BINARY, data_.path(), baseURL, port_,
                                           keepConfig);
  }

  FakeMessagesAPI fake_;
  TempDir data_;
  const int port_ = FreePort();
};

// ---------------------------------------------------------------------------
// kill -9 in the middle of writes

// What the writers were told before the kill, and what was in flight.
struct Acknowledged {
  std::mutex mu;
  std::set<std::int64_t> entries, deleted, weighIns;
  std::set<std::int64_t> deletable;  // acknowledged, not yet being deleted
  // Asked to be deleted: a delete cut off by the kill may or may not have
  // been stored before its reply was lost.
  std::set<std::int64_t> deleteSent;
  std::int64_t age = 0, ageInFlight = 0;
  double weight = 0, weightInFlight = 0;
  std::atomic<int> entryAcks{0}, settingsAcks{0}, weighInAcks{0};
};

// The settings file as Save writes it for the start settings with this age
// and current weight.
std::string savedConfig(int port, std::int64_t age, double weight) {
  types::Config c = config::DefaultConfig();
  c.AnthropicAPIKey = kLeakCheckKey;
  c.ListenAddr = "127.0.0.1:" + std::to_string(port);
  c.Age = age;
  c.CurrentWeightKg = weight;
  return config::Format(c);
}

TEST_F(FaultTest, KillDuringWritesLosesNothingAcknowledged) {
  fake_.SetHandler(oneItem);
  const int rounds = 3 * LongTestFactor();
  Acknowledged acked;
  acked.age = acked.ageInFlight = config::DefaultConfig().Age;
  acked.weight = acked.weightInFlight = config::DefaultConfig().CurrentWeightKg;
  std::atomic<std::int64_t> nextItem{0};
  std::set<std::string> torn;  // settings files that matched no whole state

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto server = Start(fake_.base_url(), round > 0);
    ASSERT_TRUE(server->Ready()) << server->Stderr();
    if (round > 0) {
      EXPECT_EQ(server->Stderr().find("Warning"), std::string::npos) << server->Stderr();
    }
    acked.entryAcks = acked.settingsAcks = acked.weighInAcks = 0;

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&] {
        RawClient c(port_, 5s);
        while (!stop) {
          const std::string name = "kill-" + std::to_string(nextItem++);
          auto r = c.Call("POST", "/api/entry", addBody(name));
          if (!r || r->status != 201) continue;
          const json got = json::parse(r->body, nullptr, false);
          if (!got.is_object() || !got["entries"].is_array() || got["entries"].empty()) continue;
          const std::int64_t id = got["entries"][0].value("id", std::int64_t{0});
          std::lock_guard<std::mutex> lock(acked.mu);
          acked.entries.insert(id);
          acked.deletable.insert(id);
          ++acked.entryAcks;
        }
      });
    }
    writers.emplace_back([&] {  // deletes what the others added
      RawClient c(port_, 5s);
      while (!stop) {
        std::int64_t id = 0;
        {
          std::lock_guard<std::mutex> lock(acked.mu);
          if (acked.deletable.size() > 4) {
            id = *acked.deletable.begin();
            acked.deletable.erase(acked.deletable.begin());
            acked.deleteSent.insert(id);
          }
        }
        if (id == 0) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        auto r = c.Call("DELETE", "/api/entry/" + std::to_string(id));
        if (!r || r->status != 200) continue;
        std::lock_guard<std::mutex> lock(acked.mu);
        acked.deleted.insert(id);
      }
    });
    writers.emplace_back([&] {  // weigh-ins, each a new weight
      RawClient c(port_, 5s);
      for (int k = 1; !stop; ++k) {
        const double weight = 50 + round * 10 + k * 0.1;
        {
          std::lock_guard<std::mutex> lock(acked.mu);
          acked.weightInFlight = weight;
        }
        auto r = c.Call("POST", "/api/weighin", R"({"weight_kg":)" + json(weight).dump() + "}");
        if (!r || r->status != 201) break;
        const json got = json::parse(r->body, nullptr, false);
        std::lock_guard<std::mutex> lock(acked.mu);
        acked.weighIns.insert(got.value("id", std::int64_t{0}));
        acked.weight = weight;
        ++acked.weighInAcks;
      }
    });
    writers.emplace_back([&] {  // settings saves, each a new age
      RawClient c(port_, 5s);
      for (std::int64_t age = 1000 * (round + 1); !stop; ++age) {
        {
          std::lock_guard<std::mutex> lock(acked.mu);
          acked.ageInFlight = age;
        }
        auto r = c.Call("POST", "/api/settings", R"({"age":)" + std::to_string(age) + "}");
        if (!r || r->status != 200) break;
        std::lock_guard<std::mutex> lock(acked.mu);
        acked.age = age;
        ++acked.settingsAcks;
      }
    });

    // Kill while every writer is busy and has been acknowledged a few times.
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline &&
           (acked.entryAcks < 20 || acked.settingsAcks < 3 || acked.weighInAcks < 3)) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 37 % 50));
    server->Kill9();
    stop = true;
    for (std::thread& t : writers) t.join();
    ASSERT_GE(acked.entryAcks.load(), 20);

    const DiaryFile diary = ReadDiary(data_.File("tallowen.db"));
    ASSERT_EQ(diary.error, "");
    EXPECT_EQ(diary.integrity, "ok");
    std::lock_guard<std::mutex> lock(acked.mu);
    int lost = 0, undeleted = 0, lostWeighIns = 0;
    for (std::int64_t id : acked.entries) {
      if (!acked.deleteSent.count(id) && !diary.entries.count(id)) ++lost;
    }
    for (std::int64_t id : acked.deleted) undeleted += static_cast<int>(diary.entries.count(id));
    for (std::int64_t id : acked.weighIns) lostWeighIns += diary.weighIns.count(id) ? 0 : 1;
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(undeleted, 0);
    EXPECT_EQ(lostWeighIns, 0);
    EXPECT_EQ(TotalsMismatches(diary), std::vector<std::string>{});

    // The settings file is one whole state: the last acknowledged save or
    // the one in flight, for both the age and the weight.
    const std::string file = ReadFile(data_.File("config.toml"));
    bool whole = round == 0 && file == StartConfig(port_);
    for (std::int64_t age : {acked.age, acked.ageInFlight}) {
      for (double weight : {acked.weight, acked.weightInFlight}) {
        if (file == savedConfig(port_, age, weight)) {
          whole = true;
          acked.age = acked.ageInFlight = age;
          acked.weight = acked.weightInFlight = weight;
        }
      }
    }
    if (!whole) torn.insert(file);
    std::cout << "[ figures  ] round " << round << ": killed after " << acked.entryAcks
              << " entry, " << acked.weighInAcks << " weigh-in and " << acked.settingsAcks
              << " settings acknowledgements; stray files: "
              << ::testing::PrintToString(strayFiles(data_.path())) << "\n";
  }
  EXPECT_EQ(torn, std::set<std::string>{});

  // The program starts on what the kills left and serves it.
  auto server = Start(fake_.base_url(), true);
  ASSERT_TRUE(server->Ready()) << server->Stderr();
  EXPECT_EQ(server->Stderr().find("Warning"), std::string::npos) << server->Stderr();
  RawClient c(port_);
  auto settings = c.Call("GET", "/api/settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(json::parse(settings->body).value("age", std::int64_t{-1}), acked.age);
  auto today = c.Call("GET", "/api/today");
  ASSERT_TRUE(today);
  EXPECT_EQ(today->status, 200);
  EXPECT_EQ(server->Stderr().find(kLeakCheckKey), std::string::npos);
}

// ---------------------------------------------------------------------------
// Model calls that hang, and clients that leave during one

TEST_F(FaultTest, HungAndAbandonedModelCallsBlockNothing) {
  const auto hang = 3s * LongTestFactor();
  fake_.SetHandler([hang](const RecordedRequest& req) {
    FakeReply reply = oneItem(req);
    if (req.body.find("hang-") != std::string::npos ||
        req.body.find("gone-") != std::string::npos) {
      reply.delay = std::chrono::duration_cast<std::chrono::milliseconds>(hang);
    }
    return reply;
  });
  auto server = Start(fake_.base_url());
  ASSERT_TRUE(server->Ready()) << server->Stderr();
  const int baseline = server->Status().threads;

  constexpr int kHung = 4;
  std::vector<std::unique_ptr<RawClient>> hung;
  for (int i = 0; i < kHung; ++i) {
    hung.push_back(std::make_unique<RawClient>(port_, hang + 10s));
    ASSERT_TRUE(hung.back()->Connect());
    ASSERT_TRUE(hung.back()->Send(RequestText("POST", "/api/entry", addBody("hang-" + std::to_string(i)))));
  }
  // Two clients that leave while their model call waits: one closes, one resets.
  RawClient closing(port_), resetting(port_);
  ASSERT_TRUE(closing.Connect() && resetting.Connect());
  ASSERT_TRUE(closing.Send(RequestText("POST", "/api/entry", addBody("gone-1"))));
  ASSERT_TRUE(resetting.Send(RequestText("POST", "/api/entry", addBody("gone-2"))));
  const auto wait = Clock::now() + 5s;
  while (fake_.RequestCount() < kHung + 2 && Clock::now() < wait) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(fake_.RequestCount(), kHung + 2u);
  const int busy = server->Status().threads;
  closing.Close();
  resetting.Reset();
  // The program drops the model calls of the clients that left.
  EXPECT_TRUE(fake_.WaitForHangUps(2, 3s)) << fake_.HangUps();

  // Everything else is answered at once meanwhile, a model call included.
  RawClient normal(port_, 5s);
  std::chrono::duration<double, std::milli> slowest{0};
  const std::vector<std::tuple<std::string, std::string, std::string, int>> requests = {
      {"GET", "/api/today", "", 200},
      {"POST", "/api/weighin", R"({"weight_kg":70.5})", 201},
      {"POST", "/api/entry", addBody("quick-1"), 201},
      {"GET", "/api/settings", "", 200},
      {"POST", "/api/settings", R"({"age":33})", 200},
      {"GET", "/api/history", "", 200},
      {"GET", "/", "", 200},
  };
  for (const auto& [method, target, body, status] : requests) {
    const auto start = Clock::now();
    auto r = normal.Call(method, target, body);
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start);
    slowest = std::max(slowest, took);
    ASSERT_TRUE(r) << method << " " << target << ": " << normal.LastError();
    EXPECT_EQ(r->status, status) << method << " " << target << ": " << r->body;
    EXPECT_LT(took, 1s) << method << " " << target;
  }

  // The hung calls end when the model answers, each with its own item.
  for (int i = 0; i < kHung; ++i) {
    auto r = hung[static_cast<std::size_t>(i)]->Read();
    ASSERT_TRUE(r) << hung[static_cast<std::size_t>(i)]->LastError();
    EXPECT_EQ(r->status, 201) << r->body;
    EXPECT_NE(r->body.find("hang-" + std::to_string(i)), std::string::npos) << r->body;
  }
  const DiaryFile diary = ReadDiary(data_.File("tallowen.db"));
  ASSERT_EQ(diary.error, "");
  int stored = 0;
  for (const auto& [id, e] : diary.entries) {
    EXPECT_EQ(e.description.find("gone-"), std::string::npos) << "stored for a client that left";
    ++stored;
  }
  EXPECT_EQ(stored, kHung + 1);

  std::cout << "[ figures  ] threads: " << baseline << " at start, " << busy
            << " with six model calls waiting; slowest other request " << slowest.count()
            << " ms\n";
  EXPECT_TRUE(server->Alive());
  EXPECT_EQ(server->Stderr().find(kLeakCheckKey), std::string::npos);
}

// ---------------------------------------------------------------------------
// Model service failures

TEST_F(FaultTest, ModelFailuresGiveTheJSONErrorAndStoreNothing) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::size_t attempts;  // failures of the service itself are tried thrice
  };
  FakeReply garbage;
  garbage.body = "<html>502 Bad Gateway</html>";
  const std::vector<Case> cases = {
      {"case-500", ErrorReply(500, "api_error", "Internal server error"), 3},
      {"case-529", ErrorReply(529, "overloaded_error", "Overloaded"), 3},
      {"case-body", garbage, 1},
      {"case-prose", TextReply("That is roughly 250 kcal."), 1},
      {"case-truncated", TextReply(R"({"items":[{"name":"bread","kcal":)"), 1},
  };
  std::mutex mu;
  std::map<std::string, std::size_t> seen;
  fake_.SetHandler([&](const RecordedRequest& req) {
    for (const Case& c : cases) {
      if (req.body.find(c.name) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mu);
        ++seen[c.name];
        return c.reply;
      }
    }
    return oneItem(req);
  });
  FrontProxy proxy(fake_.port());
  auto server = Start(proxy.base_url());
  ASSERT_TRUE(server->Ready()) << server->Stderr();

  auto expectEstimateError = [&](const std::string& what, const std::optional<RawReply>& r) {
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 500) << what;
    const std::optional<std::string> error = APIError(*r);
    ASSERT_TRUE(error) << what << ": " << r->body;
    EXPECT_EQ(error->rfind("failed to estimate calories: ", 0), 0u) << *error;
    EXPECT_FALSE(leaks(*r)) << what;
  };

  // First, while no connection to the service is open: every connection is
  // reset as soon as it is accepted.
  proxy.ResetNext(3);
  RawClient first(port_, 20s);
  expectEstimateError("reset", first.Call("POST", "/api/entry", addBody("case-reset")));
  EXPECT_EQ(fake_.RequestCount(), 0u);

  std::vector<std::thread> clients;
  std::vector<std::optional<RawReply>> replies(cases.size());
  const auto start = Clock::now();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] {
      RawClient c(port_, 20s);
      replies[i] = c.Call("POST", "/api/entry", addBody(cases[i].name));
    });
  }
  for (std::thread& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    expectEstimateError(cases[i].name, replies[i]);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen[cases[i].name], cases[i].attempts) << cases[i].name;
  }
  std::cout << "[ figures  ] failing model calls answered within " << seconds << " s\n";

  const DiaryFile diary = ReadDiary(data_.File("tallowen.db"));
  ASSERT_EQ(diary.error, "");
  EXPECT_TRUE(diary.entries.empty());
  EXPECT_TRUE(diary.summaries.empty());
  EXPECT_EQ(diary.products, 0);
  RawClient c(port_);
  auto today = c.Call("GET", "/api/today");
  ASSERT_TRUE(today);
  EXPECT_NE(today->body.find(R"("entries":[])"), std::string::npos) << today->body;
  const std::string log = server->Stderr();
  EXPECT_NE(log.find(" AI estimation error: "), std::string::npos) << log;
  EXPECT_EQ(log.find(kLeakCheckKey), std::string::npos);
}

// ---------------------------------------------------------------------------
// A settings file that cannot be written

TEST_F(FaultTest, UnwritableSettingsFileGives500AndServingGoesOn) {
  auto server = Start(fake_.base_url());
  ASSERT_TRUE(server->Ready()) << server->Stderr();
  // Permissions do not stop root, so put a folder where the file goes: the
  // rename over it fails.
  std::filesystem::remove(data_.File("config.toml"));
  std::filesystem::create_directory(data_.File("config.toml"));
  WriteFile(data_.File("config.toml/keep"), "x");

  RawClient c(port_);
  auto saved = c.Call("POST", "/api/settings", R"({"age":44,"anthropic_api_key":")" +
                                                   std::string(kLeakCheckKey) + "\"}");
  ASSERT_TRUE(saved) << c.LastError();
  EXPECT_EQ(saved->status, 500);
  const std::optional<std::string> error = APIError(*saved);
  ASSERT_TRUE(error) << saved->body;
  EXPECT_EQ(error->rfind("failed to save config: ", 0), 0u) << *error;
  EXPECT_FALSE(leaks(*saved));

  // The running settings took the change; the program goes on serving.
  auto settings = c.Call("GET", "/api/settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(json::parse(settings->body).value("age", 0), 44);
  auto weighed = c.Call("POST", "/api/weighin", R"({"weight_kg":71.5})");
  ASSERT_TRUE(weighed);
  EXPECT_EQ(weighed->status, 201) << weighed->body;
  auto today = c.Call("GET", "/api/today");
  ASSERT_TRUE(today);
  EXPECT_EQ(today->status, 200);
  EXPECT_TRUE(server->Alive());
  EXPECT_EQ(strayFiles(data_.path()), std::vector<std::string>{});
  EXPECT_EQ(server->Stderr().find(kLeakCheckKey), std::string::npos);
}

}  // namespace
}  // namespace tallowen::testing
