// POST /api/estimate through the real program: its 8 MiB body limit judged
// while the body still comes, a model call dropped when the client leaves,
// and the photo found in no file of the data folder nor in the log.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/fake_messages_api.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/running_server.h"
#include "support/temp_dir.h"

namespace tallowen::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLimit = 8u << 20;

class EstimateE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RunningServer>(TALLOWEN_BINARY, data_.path(), fake_.base_url(),
                                              FreePort());
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
  }

  std::string Head(const std::string& framing) const {
    return "POST /api/estimate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
           "\r\nContent-Type: application/json\r\n" + framing + "\r\n";
  }

  // Every file of the data folder, read whole.
  std::string DataFolderBytes() {
    std::string all;
    DIR* dir = opendir(data_.path().c_str());
    if (dir == nullptr) return all;
    while (const dirent* item = readdir(dir)) {
      const std::string name = item->d_name;
      if (name != "." && name != "..") all += ReadFile(data_.File(name));
    }
    closedir(dir);
    return all;
  }

  FakeMessagesAPI fake_;
  TempDir data_;
  std::unique_ptr<RunningServer> server_;
};

// A body of exactly 8 MiB reaches the handler; one byte more is refused
// from its header while it is still being sent, and a chunked body once it
// passes the limit, without the rest being read.
TEST_F(EstimateE2ETest, BodyLimitWhileTheBodyIsSentSlowly) {
  const std::string prefix = R"({"image":{"media_type":"image/jpeg","data":")";
  const std::string suffix = "\"}}";
  // Base64 in whole groups of four, the rest of the body blanks.
  const std::size_t data = (kLimit - prefix.size() - suffix.size()) / 4 * 4;
  std::string atLimit = prefix + std::string(data, 'A') + suffix;
  atLimit.resize(kLimit, ' ');
  ASSERT_EQ(atLimit.size(), kLimit);
  {
    RawClient client(server_->port(), 30s);
    ASSERT_TRUE(client.Connect());
    std::optional<RawReply> reply = client.Call("POST", "/api/estimate", atLimit);
    ASSERT_TRUE(reply.has_value()) << client.LastError();
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(APIError(*reply), "image too large (at most 5 MB)");
  }

  const std::string piece(64 << 10, 'A');
  {
    RawClient client(server_->port(), 10s);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(Head("Content-Length: " + std::to_string(kLimit + 1) + "\r\n")));
    ASSERT_TRUE(client.Send(prefix));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.Send(piece));
    // The answer comes while almost all of the body is still to be sent.
    std::optional<RawReply> reply = client.Read();
    ASSERT_TRUE(reply.has_value()) << client.LastError();
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(APIError(*reply), "request body too large");
    EXPECT_EQ(reply->Header("Connection"), "close");
  }
  {
    RawClient client(server_->port(), 10s);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(Head("Transfer-Encoding: chunked\r\n")));
    const std::string chunk = "10000\r\n" + piece + "\r\n";
    // A little more than the limit, a piece at a time, so that the reply is
    // not lost to a reset.
    for (std::size_t sent = 0; sent <= kLimit; sent += piece.size()) {
      ASSERT_TRUE(client.Send(chunk));
      if (sent % (1u << 20) == 0) std::this_thread::sleep_for(5ms);
    }
    std::optional<RawReply> reply = client.Read();
    ASSERT_TRUE(reply.has_value()) << client.LastError();
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(APIError(*reply), "request body too large");
    // What the client goes on sending is not read for long.
    std::size_t more = 0;
    while (more < (64u << 20) && client.Send(chunk)) more += chunk.size();
    EXPECT_LT(more, 64u << 20);
  }
  EXPECT_EQ(fake_.RequestCount(), 0u);
  EXPECT_TRUE(server_->Alive());
}

// A page that goes away ends its model call; the photo, sent and failed,
// is in no file and no log line.
TEST_F(EstimateE2ETest, CancelledAndKeptNowhere) {
  const std::string marker = "UGhvdG9NYXJrZXJCeXRlc0luQmFzZTY0";  // base64 of a marker text
  const std::string body = R"({"description":"soup","image":{"media_type":"image/png","data":")" +
                           marker + R"("}})";
  fake_.SetHandler([](const RecordedRequest& req) {
    if (req.body.find("soup") == std::string::npos) return TextReply(R"({"items":[]})");
    FakeReply slow = TextReply(R"({"items":[]})");
    slow.delay = 20s;
    return slow;
  });
  RawClient leaving(server_->port());
  ASSERT_TRUE(leaving.Connect());
  ASSERT_TRUE(leaving.Send(RequestText("POST", "/api/estimate", body)));
  for (int i = 0; i < 500 && fake_.RequestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fake_.RequestCount(), 1u);
  leaving.Close();
  EXPECT_TRUE(fake_.WaitForHangUps(1, 5s)) << fake_.HangUps();

  fake_.SetHandler([](const RecordedRequest&) {
    return ErrorReply(400, "invalid_request_error", "Could not process image", "req_1");
  });
  RawClient client(server_->port());
  std::optional<RawReply> failed = client.Call("POST", "/api/estimate", body);
  ASSERT_TRUE(failed.has_value()) << client.LastError();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body.find(marker), std::string::npos);

  EXPECT_EQ(DataFolderBytes().find(marker), std::string::npos);
  EXPECT_EQ(server_->Stdout().find(marker), std::string::npos);
  EXPECT_EQ(server_->Stderr().find(marker), std::string::npos);
  EXPECT_NE(server_->Stderr().find("Could not process image"), std::string::npos)
      << server_->Stderr();
}

}  // namespace
}  // namespace tallowen::testing
