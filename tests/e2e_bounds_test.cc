// The real program against clients that try to take its memory, threads
// and files: huge bodies, foreign hosts asking to continue, huge headers,
// more connections than it keeps, downloads that are never read, and a stop
// while a model call runs. The figures are printed for the record; the
// limits are asserted with generous bounds. The limits in time (a header
// that stops coming, a reply that is never read) are tested in-process with
// short limits, so that no test here waits them out.
#include <dirent.h>
#include <unistd.h>
#include <signal.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/diary_file.h"
#include "support/fake_messages_api.h"
#include "support/raw_client.h"
#include "support/running_server.h"
#include "support/temp_dir.h"

namespace tallowen::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The number of sockets the process has open: its listener and connections.
int openFiles(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* item = readdir(dir)) {
    char target[64] = {};
    const std::string path = folder + "/" + item->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("socket:")) {
      ++n;
    }
  }
  closedir(dir);
  return n;
}

// The largest VmRSS of a process while it is watched, sampled every 20 ms.
class PeakRSS {
 public:
  explicit PeakRSS(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max<std::int64_t>(peak_, ReadProcStatus(pid).rssKb);
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~PeakRSS() { Stop(); }
  std::int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> peak_{0};
  std::thread thread_;
};

class BoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RunningServer>(TALLOWEN_BINARY, data_.path(), fake_.base_url(),
                                              FreePort());
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
    // The listener and what the process inherited, once the start-up
    // check's connection is gone.
    baseSockets_ = openFiles(server_->pid());
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(20ms);
      baseSockets_ = std::min(baseSockets_, openFiles(server_->pid()));
    }
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // Seeds the diary behind the program's back, in one transaction.
  void seedEntries(int count) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_.path() + "/tallowen.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const std::string sql =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(count) +
        ") INSERT INTO entries (date, time, type, description, kcal) "
        "SELECT printf('2020-%02d-%02d', i % 12 + 1, i % 28 + 1), '08:00', 'food', "
        "printf('%0100d bread', i), 100 FROM n;"
        "COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  FakeMessagesAPI fake_;
  TempDir data_;
  std::unique_ptr<RunningServer> server_;
  int baseSockets_ = 0;
};

// Every refusal comes from the header: the body is never read, the server's
// memory does not grow with it, and a client that asked to continue is
// answered with the final status instead.
TEST_F(BoundsTest, BodiesAreJudgedBeforeTheyAreRead) {
  constexpr std::int64_t k2GB = std::int64_t{2} << 30;
  struct Case {
    const char* name;
    std::string head;
    int status;
    std::string error;
    bool chunked = false;
  };
  const std::string length = "Content-Length: " + std::to_string(k2GB) + "\r\n";
  const Case cases[] = {
      {"2 GB to an API route", "POST /api/entry HTTP/1.1\r\nHost: " + host() + "\r\n" + length,
       413, "request body too large"},
      {"2 GB from another origin",
       "POST /api/entry HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://evil.com\r\n" + length,
       403, "cross-origin request refused"},
      {"100-continue for a foreign host",
       "POST /api/entry HTTP/1.1\r\nHost: evil.com\r\nExpect: 100-continue\r\n"
       "Content-Length: 107374182400\r\n",
       403, "unknown host"},
      {"100-continue beyond the limit",
       "POST /api/settings HTTP/1.1\r\nHost: " + host() + "\r\nExpect: 100-continue\r\n" + length,
       413, "request body too large"},
      {"2 GB to a route that takes no body",
       "POST /api/today HTTP/1.1\r\nHost: " + host() + "\r\n" + length, 405, ""},
      {"chunked past the limit",
       "POST /api/entry HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n", 413,
       "request body too large", true},
  };
  const std::int64_t before = server_->Status().rssKb;
  PeakRSS peak(server_->pid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(c.head + "\r\n"));
    if (c.chunked) {
      // A little more than the limit, and no more, so that the reply is
      // not lost to a reset.
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
      for (int i = 0; i < 17; ++i) ASSERT_TRUE(client.Send(chunk));
    }
    std::optional<RawReply> reply = client.Read();
    ASSERT_TRUE(reply.has_value()) << client.LastError();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->head.find("100 Continue"), std::string::npos);
    if (!c.error.empty()) {
      EXPECT_EQ(APIError(*reply), c.error);
    }
    EXPECT_EQ(reply->Header("Connection"), "close");
    // What the client goes on sending is not read for long.
    std::int64_t sent = 0;
    const std::string block(1 << 20, 'x');
    while (sent < k2GB && client.Send(block)) sent += static_cast<std::int64_t>(block.size());
    EXPECT_LT(sent, std::int64_t{64} << 20);
  }
  const std::int64_t most = peak.Stop();
  std::cout << "[ figures  ] VmRSS " << before << " kB before, peak " << most
            << " kB while refusing 2 GB bodies\n";
  if (kMeasureMemory) {
    EXPECT_LT(most, 50 * 1024);
  }
  EXPECT_TRUE(server_->Alive());
}

// A header of more than 64 KiB is refused in the API's form, and the server
// keeps serving. (That a header which stops coming is closed after its time
// is shown in-process, with short limits.)
TEST_F(BoundsTest, HeadersAreBoundedInSize) {
  RawClient big(server_->port());
  ASSERT_TRUE(big.Connect());
  ASSERT_TRUE(big.Send("GET /api/today HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: " +
                       std::string(70 << 10, 'a') + "\r\n\r\n"));
  std::optional<RawReply> refused = big.Read();
  ASSERT_TRUE(refused.has_value()) << big.LastError();
  EXPECT_EQ(refused->status, 431);
  EXPECT_EQ(APIError(*refused), "431 Request Header Fields Too Large");
  RawClient other(server_->port());
  std::optional<RawReply> today = other.Call("GET", "/api/today");
  ASSERT_TRUE(today.has_value());
  EXPECT_EQ(today->status, 200);
}

// 300 connections: beyond 256 that are all in the middle of a request, a
// new one gets 503 and is closed; when they are idle instead, the oldest
// make room and every new client is served.
TEST_F(BoundsTest, ConnectionsAreCappedAt256) {
  const std::int64_t before = server_->Status().rssKb;
  const int files = baseSockets_;
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 256; ++i) {
    busy.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(busy.back()->Connect());
    ASSERT_TRUE(busy.back()->Send("GET /api/today HTTP/1.1\r\n"));
  }
  // Every one of them is taken in, and its first bytes read, before the next
  // ones come: a connection whose bytes the server has not read yet still
  // counts as idle, and would make room.
  ASSERT_TRUE(WaitFor(20s, [&] {
    const Accepted now = AcceptedAt(server_->port());
    return openFiles(server_->pid()) >= files + 256 && now.connections >= 256 && now.unread == 0;
  }));
  int refused = 0;
  for (int i = 0; i < 44; ++i) {
    RawClient extra(server_->port());
    ASSERT_TRUE(extra.Connect());
    std::optional<RawReply> reply = extra.Read();
    if (reply && reply->status == 503 && extra.WaitForClose()) ++refused;
  }
  EXPECT_EQ(refused, 44);
  std::cout << "[ figures  ] 256 connections mid-request, 44 refused: VmRSS " << before
            << " kB before, " << server_->Status().rssKb << " kB with them\n";
  busy.clear();
  ASSERT_TRUE(WaitFor(5s, [&] { return openFiles(server_->pid()) <= files; }));

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(idle.back()->Connect());
  }
  for (int i = 0; i < 44; ++i) EXPECT_TRUE(idle[i]->WaitForClose()) << i;
  std::optional<RawReply> served = idle[299]->Call("GET", "/api/today");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
  RawClient fresh(server_->port());
  served = fresh.Call("GET", "/api/today");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
}

// Two downloads that are never read hold the two download slots: a third
// is refused 429. When their clients leave without reading, their
// connections end, a new download comes whole, and the memory they used is
// given back. (That a client which stays and never reads is cut after the
// stall limit is shown in-process, with short limits.)
TEST_F(BoundsTest, DownloadsAreLimitedAndClientsThatLeaveFreeThem) {
  constexpr int kEntries = 200000;  // about 25 MB of CSV
  seedEntries(kEntries);
  const pid_t pid = server_->pid();
  const int filesBefore = baseSockets_;
  const std::int64_t before = server_->Status().rssKb;
  PeakRSS peak(pid);

  // Clients with a small receive buffer, so that the replies they never read
  // back up into the server soon.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (const char* format : {"csv", "json"}) {
    stalled.push_back(std::make_unique<RawClient>(server_->port()));
    RawClient& client = *stalled.back();
    client.SetReceiveBuffer(64 << 10);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(RequestText("GET", std::string("/api/export?format=") + format)));
    // Its slot is taken once its reply has begun.
    ASSERT_TRUE(client.WaitForBytes()) << format << ": " << client.LastError();
  }
  RawClient c(server_->port());
  std::optional<RawReply> third = c.Call("GET", "/api/backup");
  ASSERT_TRUE(third.has_value()) << c.LastError();
  EXPECT_EQ(third->status, 429);
  c.Close();
  EXPECT_EQ(APIError(*third),
            std::optional<std::string>("too many downloads at once, try again in a moment"));

  // They leave, one with an end-of-file and one with a reset (with bytes
  // unread, the kernel resets both).
  stalled[0]->Close();
  stalled[1]->Reset();
  const auto left = Clock::now();
  ASSERT_TRUE(WaitFor(10s, [&] { return openFiles(pid) <= filesBefore; }));
  const double dropped = secondsSince(left);
  const std::int64_t during = peak.Stop();
  std::cout << "[ figures  ] two unread exports of " << kEntries << " entries dropped "
            << dropped << " s after their clients left; VmRSS " << before << " kB before, peak "
            << during << " kB\n";

  // A stream notices that its connection is gone at its next piece, a
  // moment after the connection closes: until then its slot may still be
  // held.
  RawClient whole(server_->port(), 60s);
  std::optional<RawReply> csv;
  ASSERT_TRUE(WaitFor(5s, [&] {
    csv = whole.Call("GET", "/api/export?format=csv");
    return !csv || csv->status != 429;
  }));
  ASSERT_TRUE(csv.has_value()) << whole.LastError();
  EXPECT_EQ(csv->status, 200);
  EXPECT_EQ(std::count(csv->body.begin(), csv->body.end(), '\n'), kEntries + 1);
  whole.Close();
  std::int64_t after = 0;
  const bool givenBack = WaitFor(10s, [&] {
    after = server_->Status().rssKb;
    return after < before + 20 * 1024;
  });
  if (kMeasureMemory) {
    EXPECT_TRUE(givenBack) << after << " kB after, " << before << " kB before";
  }
  std::cout << "[ figures  ] VmRSS after a whole download " << after << " kB\n";
}

// A stop while the model takes 10 s: after the 5 s grace the add is
// cancelled and answered before its connection closes, and nothing of it
// is stored.
TEST_F(BoundsTest, StopAnswersTheRequestThatOutlastsTheGrace) {
  FakeReply slow = TextReply(R"({"items":[{"name":"toast","kcal":90}]})");
  slow.delay = 10s;
  fake_.Enqueue(slow);
  RawClient client(server_->port(), 20s);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Send(RequestText("POST", "/api/entry", R"({"description":"toast"})")));
  ASSERT_TRUE(WaitFor(5s, [&] { return !fake_.Requests().empty(); }));
  const auto start = Clock::now();
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  std::optional<RawReply> reply = client.Read();
  ASSERT_TRUE(reply.has_value()) << client.LastError();
  const double took = secondsSince(start);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(APIError(*reply), std::optional<std::string>("server is stopping"));
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 9);
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_TRUE(WaitFor(5s, [&] { return !server_->Alive(); }));
  const DiaryFile diary = ReadDiary(data_.path() + "/tallowen.db");
  EXPECT_EQ(diary.error, "");
  EXPECT_TRUE(diary.entries.empty());
}

}  // namespace
}  // namespace tallowen::testing
