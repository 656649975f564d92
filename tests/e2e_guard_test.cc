// The real program's answers before any handler runs: hosts it does not
// know and requests it cannot frame, as JSON errors under /api/ and plain
// text elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_messages_api.h"
#include "support/raw_client.h"
#include "support/running_server.h"
#include "support/temp_dir.h"

namespace tallowen::testing {
namespace {

// Starts the server binary afresh for each test, sends it hand-built request bytes and compares
// status, headers and body with a table of cases. SetUp passes it the fake model's address and the
// temporary data directory, and send() is the path for nearly every request. One test varies the
// Host header, the other the framing, and both pair API targets with the page so that the two
// error forms can be told apart.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RunningServer>(TALLOWEN_BINARY, data_.path(), fake_.base_url(),
                                              FreePort());
    // A fatal failure here makes gtest skip the test body, so the tests may use server_ unchecked.
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
  }

  // One request with exactly the given request line and headers.
  std::optional<RawReply> send(const std::string& bytes) {
    RawClient c(server_->port());
    // An empty result means no connection or a failed send, so callers assert on the reply before
    // dereferencing it.
    if (!c.Connect() || !c.Send(bytes)) return std::nullopt;
    return c.Read();
  }

  FakeMessagesAPI fake_;
  TempDir data_;
  // Must stand before server_: members are destroyed in reverse order, so the server goes first.
  // The padding, empty item and mixed case are deliberate, as the table expects "diary.lan:8080"
  // and "OTHER.lan" to be served.
  ScopedEnv allowed_{"TALLOWEN_ALLOWED_HOSTS", " diary.lan ,,Other.Lan"};
  std::unique_ptr<RunningServer> server_;
};

std::string ownHostName() {
  // Zero-filled and passed one byte short, so a truncated name still ends in NUL.
  char name[256] = {};
  return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

TEST_F(GuardTest, HostsAreCheckedBeforeRouting) {
  struct Case {
    std::string host;
    bool served;
  };
  // Ports and letter case must not matter, and a name that merely begins with "localhost" must not
  // match.
  const Case cases[] = {
      {"localhost:8080", true},
      {"127.0.0.1", true},
      {"[::1]:1", true},
      {"diary.lan:8080", true},
      {"OTHER.lan", true},
      {ownHostName(), true},
      {ownHostName() + ".local:8080", true},
      {"attacker.example:8080", false},
      {"localhost.attacker.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The final false leaves out RequestText's own Host line, making the case's the only one.
    auto api = send(RequestText("GET", "/api/today", "", {"Host: " + c.host}, false));
    ASSERT_TRUE(api);
    auto page = send(RequestText("GET", "/", "", {"Host: " + c.host}, false));
    ASSERT_TRUE(page);
    if (c.served) {
      EXPECT_EQ(api->status, 200);
      EXPECT_EQ(page->status, 200);
      continue;
    }
    EXPECT_EQ(api->status, 403);
    EXPECT_EQ(APIError(*api), "unknown host");
    EXPECT_EQ(page->status, 403);
    EXPECT_EQ(page->body, "unknown host\n");
    EXPECT_EQ(page->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(page->Header("X-Content-Type-Options"), "nosniff");
  }
  // A write from a rebound name changes nothing.
  auto write =
      send(RequestText("POST", "/api/weighin", R"({"weight_kg":70})",
                       {"Host: attacker.example", "Origin: http://attacker.example"}, false));
  ASSERT_TRUE(write);
  EXPECT_EQ(write->status, 403);
  auto history = RawClient(server_->port()).Call("GET", "/api/weight-history");
  ASSERT_TRUE(history);
  // The data directory is new for this test, so an empty list proves that the refused POST stored
  // nothing.
  EXPECT_EQ(history->body, "[]\n");
  // HTTP/1.0 without Host is served as before.
  auto old = send("GET /api/today HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 200);
}

TEST_F(GuardTest, FramingErrorsAreJSONUnderTheAPI) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    bool api;
  };
  const Case cases[] = {
      {"coding on the API",
       RequestText("POST", "/api/weighin", "", {"Transfer-Encoding: gzip, chunked"}), 501, true},
      {"coding on the page", RequestText("POST", "/", "", {"Transfer-Encoding: identity"}), 501,
       false},
      {"two Hosts", RequestText("GET", "/api/today", "", {"Host: localhost"}), 400, true},
      {"version on the API", "GET /api/today HTTP/2.0\r\nHost: localhost\r\n\r\n", 505, true},
      {"version on the page", "GET / HTTP/1.2\r\nHost: localhost\r\n\r\n", 505, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Compares both ways: a page error that parsed as an API error would fail too.
    EXPECT_EQ(APIError(*r).has_value(), c.api) << r->body;
    EXPECT_EQ(r->Header("Connection"), "close");
  }
}

}  // namespace
}  // namespace tallowen::testing
