// The real program facing what it cannot trust: replies of the model
// service, the service's address, the settings file, and a stop signal
// before it serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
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

constexpr char kAdd[] = R"({"description":"a banana"})";

// The longest line of a text.
std::size_t longestLine(const std::string& text) {
  std::istringstream in(text);
  std::size_t longest = 0;
  for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
  return longest;
}

class UntrustedTest : public ::testing::Test {
 protected:
  void Start(const std::string& baseURL) {
    server_ = std::make_unique<RunningServer>(TALLOWEN_BINARY, data_.path(), baseURL, FreePort());
    ASSERT_TRUE(server_->Ready()) << server_->Stderr();
  }
  // The add's error reply: its message, or "" when the reply is not one.
  std::string AddError() {
    RawClient c(server_->port(), 30s);
    std::optional<RawReply> r = c.Call("POST", "/api/entry", kAdd);
    if (!r) return "";
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->head.find(kLeakCheckKey), std::string::npos);
    return APIError(*r).value_or("");
  }

  ScopedNoProxy direct_;
  FakeMessagesAPI fake_;
  TempDir data_;
  std::unique_ptr<RunningServer> server_;
};

// A huge reply is not read past its first MiB; what the service sends (its
// key echoed, a forged log line, a terminal escape, pages of text) reaches
// the reply and the log cut, without the key, and in the log escaped.
TEST_F(UntrustedTest, ModelServiceRepliesAreBounded) {
  Start(fake_.base_url());
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    fake_.SetDefault(FakeReply{status, {}, std::string(3'000'000, 'x'), 0ms});
    EXPECT_EQ(AddError(), "failed to estimate calories: reply too large");
  }
  if (kMeasureMemory) {
    EXPECT_LT(server_->Status().rssKb, 50 * 1024);
  }

  fake_.SetHandler([](const RecordedRequest& req) {
    return FakeReply{400,
                     {},
                     "echo " + req.Header("X-Api-Key") +
                         "\n2025/01/01 00:00:00 Tallowen stopped\n\x1b[31mred" +
                         std::string(100'000, 'y'),
                     0ms};
  });
  const std::string error = AddError();
  EXPECT_NE(error.find(": 400 Bad Request echo [redacted]\n2025/01/01 00:00:00 Tallowen stopped\n"
                       "\x1b[31mredyyy"),
            std::string::npos)
      << error;
  EXPECT_LT(error.size(), 2200u);
  EXPECT_TRUE(error.ends_with("y\u2026")) << error;

  const std::string log = server_->Stderr();
  EXPECT_EQ(log.find(kLeakCheckKey), std::string::npos);
  EXPECT_NE(log.find("echo [redacted]\\n2025/01/01 00:00:00 Tallowen stopped\\n\\u001b[31mred"),
            std::string::npos)
      << log.substr(0, 4000);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\n2025/01/01 00:00:00 Tallowen stopped"), std::string::npos);
  EXPECT_LT(longestLine(log), 2300u);
}

// A password that holds '/' leaves libcurl unable to read the address, so
// the address is named, never shown.
TEST_F(UntrustedTest, PasswordInTheServiceAddressIsNeverShown) {
  Start("http://someone:pa/ss-word@127.0.0.1:" + std::to_string(fake_.port()));
  const std::string error = AddError();
  EXPECT_TRUE(error.starts_with("failed to estimate calories: anthropic API error: POST "
                                "[ANTHROPIC_BASE_URL]: "))
      << error;
  for (const std::string& text : {error, server_->Stderr()}) {
    EXPECT_EQ(text.find("ss-word"), std::string::npos) << text;
    EXPECT_EQ(text.find("someone"), std::string::npos) << text;
  }
}

// A settings file that is no regular file of at most 1 MiB is a file that
// fails to load: start-up neither hangs on it nor reads it whole.
TEST_F(UntrustedTest, SettingsFileMustBeASmallRegularFile) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    const char* error;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "is not a regular file"},
      {"a link to /dev/zero",
       [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "is not a regular file"},
      {"one byte over 1 MiB",
       [](const std::string& path) { WriteFile(path, std::string(1 << 20, '#') + "\n"); },
       "is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data, logs;
    c.make(data.File("config.toml"));
    Process p(TALLOWEN_BINARY,
              {{"TALLOWEN_DATA_DIR", data.path()}, {"ANTHROPIC_BASE_URL", fake_.base_url()}},
              logs.path());
    EXPECT_EQ(p.FirstLine(10s), "Tallowen running at http://127.0.0.1:8080");
    p.Kill(SIGKILL);
    p.Wait(5s);
    const std::string err = p.Stderr();
    EXPECT_NE(err.find(" Warning: could not load config: " + data.File("config.toml") + " " +
                       c.error + " (using defaults)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" Warning: until config.toml is repaired"), std::string::npos) << err;
  }
}

// A stop signal ends the program while it is still starting: here while it
// waits for another program's lock on the diary, which it would otherwise
// wait for seconds and then report.
TEST_F(UntrustedTest, StopSignalEndsTheStartUp) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    TempDir data, logs;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(data.File("tallowen.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // A settings file that fails to load: its warning shows that start-up
    // has come as far as the store.
    WriteFile(data.File("config.toml"), "age = \"old\"\n");
    Process p(TALLOWEN_BINARY,
              {{"TALLOWEN_DATA_DIR", data.path()}, {"ANTHROPIC_BASE_URL", fake_.base_url()}},
              logs.path());
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         p.Stderr().find("until config.toml is repaired") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(5ms);
    }
    p.Kill(signal);
    EXPECT_EQ(p.Wait(10s), 0);
    sqlite3_close(other);
    const std::string err = p.Stderr();
    EXPECT_TRUE(err.ends_with(" Tallowen stopped\n")) << err;
    EXPECT_EQ(err.find("Failed to open database"), std::string::npos) << err;
    EXPECT_EQ(p.Stdout(), "");
  }
}

}  // namespace
}  // namespace tallowen::testing
