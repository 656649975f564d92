// The real program while another program holds the diary's lock and a
// weigh-in waits for it: nothing that needs no wait is held up, on any I/O
// thread, and the reads that must wait are answered once the lock goes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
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

}  // namespace
}  // namespace tallowen::testing
