// The real program while another program holds the diary's lock and a
// weigh-in waits for it: nothing that needs no wait is held up, on any I/O
// thread, and the reads that must wait are answered once the lock goes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_messages_api.h"
#include "support/raw_client.h"
#include "support/running_server.h"
#include "support/temp_dir.h"

namespace tallowen::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The reads that run on the I/O thread when they need not wait. There are
// as many as the program has I/O threads at most, and each arrives on a
// connection of its own, which the program hands to its threads in turn:
// every I/O thread gets one of them.
const char* const kReads[] = {
    "/api/today",  "/api/day/2025-01-01", "/api/history", "/api/weight-history",
    "/api/trends", "/api/autocomplete?q=ba", "/api/today", "/api/day/2025-01-02",
};

class OutsideLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RunningServer>(TALLOWEN_BINARY, data_.path(), fake_.base_url(),
                                              FreePort());
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
  }
  void TearDown() override {
    if (other_ != nullptr) sqlite3_close(other_);
  }

  // Runs SQL on another connection to the diary, as another program would.
  void OtherExec(const std::string& sql) {
    if (other_ == nullptr) {
      ASSERT_EQ(sqlite3_open(data_.File("tallowen.db").c_str(), &other_), SQLITE_OK);
    }
    ASSERT_EQ(sqlite3_exec(other_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(other_);
  }

  std::optional<RawReply> Get(const std::string& target) {
    RawClient c(server_->port());
    return c.Call("GET", target);
  }

  FakeMessagesAPI fake_;
  TempDir data_;
  std::unique_ptr<RunningServer> server_;
  sqlite3* other_ = nullptr;
};

TEST_F(OutsideLockTest, WaitingReadsHoldUpNoIOThread) {
  // A write lock lets readers of the file in, an exclusive one does not.
  const char* const locks[] = {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"};
  double weight = 70;
  for (const char* lock : locks) {
    SCOPED_TRACE(lock);
    weight += 1;
    OtherExec(lock);
    auto weighIn = std::async(std::launch::async, [&] {
      RawClient c(server_->port());
      auto r = c.Call("POST", "/api/weighin", R"({"weight_kg":)" + json(weight).dump() + "}");
      return r ? r->status : 0;
    });
    // No write can end while the file is locked; by then the weigh-in waits
    // for the lock, holding the store.
    EXPECT_EQ(weighIn.wait_for(300ms), std::future_status::timeout);
    std::vector<std::unique_ptr<RawClient>> reads;
    for (const char* target : kReads) {
      reads.push_back(std::make_unique<RawClient>(server_->port()));
      ASSERT_TRUE(reads.back()->Connect());
      ASSERT_TRUE(reads.back()->Send(RequestText("GET", target)));
    }

    // The lock is held until these are answered; the program would wait for
    // it five seconds before giving up.
    for (int i = 0; i < 16; ++i) {
      const std::string target = i % 2 == 0 ? "/" : "/api/settings";
      SCOPED_TRACE(target);
      RawClient c(server_->port(), 3s);
      std::optional<RawReply> r = c.Call("GET", target);
      ASSERT_TRUE(r.has_value()) << c.LastError();
      EXPECT_EQ(r->status, 200);
    }
    OtherExec("COMMIT");

    EXPECT_EQ(weighIn.get(), 201);
    for (std::size_t i = 0; i < reads.size(); ++i) {
      SCOPED_TRACE(kReads[i]);
      std::optional<RawReply> r = reads[i]->Read();
      ASSERT_TRUE(r.has_value()) << reads[i]->LastError();
      EXPECT_EQ(r->status, 200) << r->body;
      EXPECT_FALSE(json::parse(r->body, nullptr, false).is_discarded()) << r->body;
    }
    std::optional<RawReply> today = Get("/api/today");
    ASSERT_TRUE(today.has_value());
    EXPECT_EQ(json::parse(today->body).value("weight", 0.0), weight);
  }
}

// The I/O threads of the program, as it counts them: one per CPU that it
// may run on (as this process may), from two to eight.
int ioThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int allowed = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
  return std::clamp(allowed, 2, 8);
}

// Reading the product memory again after another program's change takes
// long at many products; it runs on a handler thread, so that the page
// asked on the same I/O thread meanwhile is answered at once.
TEST_F(OutsideLockTest, ProductMemoryReloadHoldsUpNoIOThread) {
  OtherExec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200000) "
            "INSERT INTO products (name, brand, kcal_per_serving) "
            "SELECT 'Product ' || x, 'Maker ' || (x % 97), x % 900 FROM n");
  std::optional<RawReply> first = Get("/api/autocomplete?q=ban");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, 200);
  OtherExec("INSERT INTO products (name, brand, kcal_per_serving) VALUES ('Banana', '', 105)");

  // The program hands connections to its I/O threads in turn: the first
  // and the last of these are on the same thread.
  const int n = ioThreads();
  std::vector<std::unique_ptr<RawClient>> conns;
  for (int i = 0; i <= n; ++i) {
    conns.push_back(std::make_unique<RawClient>(server_->port(), 30s));
    ASSERT_TRUE(conns.back()->Connect());
    // Each is accepted before the next connects.
    ASSERT_TRUE(conns.back()->Call("GET", "/api/settings").has_value());
  }
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(conns.front()->Send(RequestText("GET", "/api/autocomplete?q=banana")));
  // Time for an I/O thread that would read the memory itself to begin.
  std::this_thread::sleep_for(20ms);
  const auto asked = std::chrono::steady_clock::now();
  std::optional<RawReply> page = conns.back()->Call("GET", "/");
  const auto pageTime = std::chrono::steady_clock::now() - asked;
  std::optional<RawReply> found = conns.front()->Read();
  const auto searchTime = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->status, 200);
  EXPECT_NE(found->body.find("\"Banana\""), std::string::npos) << found->body;
  // The reload is most of the search's time; the page waits for none of it.
  EXPECT_LT(pageTime * 3, searchTime)
      << std::chrono::duration<double, std::milli>(pageTime).count() << " ms for the page, "
      << std::chrono::duration<double, std::milli>(searchTime).count() << " ms for the search";
}

}  // namespace
}  // namespace tallowen::testing
