// The real program: start-up line, warnings and exit statuses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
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

class StartupTest : public ::testing::Test {
 protected:
  // Starts the program on the data folder with everything else unset that
  // could change its behaviour.
  std::unique_ptr<Process> Start(const std::string& dataDir,
                                 const std::string& baseURL = "http://127.0.0.1:9") {
    return std::make_unique<Process>(
        TALLOWEN_BINARY,
        std::map<std::string, std::string>{{"TALLOWEN_DATA_DIR", dataDir},
                                           {"ANTHROPIC_BASE_URL", baseURL}},
        logs_.path());
  }

  TempDir data_;
  TempDir logs_;
};

// Every log line starts with the local date and time.
const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");

TEST_F(StartupTest, NoSettingsFileRunsOnDefaultsQuietly) {
  auto p = Start(data_.path());
  EXPECT_EQ(p->FirstLine(5s), "Tallowen running at http://localhost:8080");
  std::this_thread::sleep_for(200ms);
  p->Kill(SIGKILL);
  p->Wait(5s);
  // Either serving or, when 8080 is taken here, only the server error.
  const std::string err = p->Stderr();
  EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
  EXPECT_TRUE(FileExists(data_.File("tallowen.db")));
  EXPECT_FALSE(FileExists(data_.File("config.toml")));
}

TEST_F(StartupTest, PortInUseEndsWithServerError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  WriteFile(data_.File("config.toml"), "listen_addr = \"127.0.0.1:" + port + "\"\n");

  auto p = Start(data_.path());
  EXPECT_EQ(p->Wait(10s), 1);
  ::close(fd);
  EXPECT_EQ(p->Stdout(), "Tallowen running at http://127.0.0.1:" + port + "\n");
  const std::string err = p->Stderr();
  EXPECT_TRUE(std::regex_match(err.substr(0, err.find('\n')), kLogLine)) << err;
  EXPECT_NE(err.find(" Server error: "), std::string::npos) << err;
}

// A settings file that exists but does not load keeps the server on this
// computer, whatever address it named.
TEST_F(StartupTest, BadSettingsFileWarnsAndListensLocally) {
  const int port = FreePort();
  WriteFile(data_.File("config.toml"),
            "listen_addr = \"0.0.0.0:" + std::to_string(port) + "\"\nage = 30.5\n");
  auto p = Start(data_.path());
  EXPECT_EQ(p->FirstLine(5s), "Tallowen running at http://127.0.0.1:8080");
  p->Kill(SIGKILL);
  p->Wait(5s);
  const std::string err = p->Stderr();
  EXPECT_NE(err.find(" Warning: could not load config: "), std::string::npos) << err;
  EXPECT_NE(err.find(" (using defaults)\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" Warning: until config.toml is repaired, the server listens on this "
                     "computer only (127.0.0.1:8080)\n"),
            std::string::npos)
      << err;
}

// Whether the program accepts connections on the loopback port within a few
// seconds (the start-up line comes before the listener opens).
bool Serving(int port) {
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (RawClient(port, 1s).Connect()) return true;
  }
  return false;
}

// The log names the data folder, and warns with the cure when the server
// listens on every interface.
TEST_F(StartupTest, LogNamesTheDataFolderAndAnOpenListener) {
  for (const char* host : {"", "127.0.0.1"}) {
    SCOPED_TRACE(std::string("host '") + host + "'");
    const int port = FreePort();
    ::unlink(data_.File("pairing.key").c_str());  // made by the round before, if any
    WriteFile(data_.File("config.toml"),
              "listen_addr = \"" + std::string(host) + ":" + std::to_string(port) + "\"\n");
    auto p = Start(data_.path());
    ASSERT_TRUE(Serving(port)) << p->Stderr();
    p->Kill(SIGTERM);
    EXPECT_EQ(p->Wait(10s), 0);
    const std::string err = p->Stderr();
    EXPECT_NE(err.find(" Data folder: " + data_.path() + "\n"), std::string::npos) << err;
    const std::string open =
        " Listening on every network interface: other devices on your network can open the "
        "diary once paired with the link below. To keep it on this computer only, set "
        "listen_addr = \"127.0.0.1:" +
        std::to_string(port) + "\" in config.toml.\n";
    EXPECT_EQ(err.find(open) != std::string::npos, host[0] == '\0') << err;
    // On loopback only, no device can pair, and no pairing secret is made.
    if (host[0] != '\0') {
      EXPECT_EQ(err.find("Pair a phone"), std::string::npos) << err;
      EXPECT_FALSE(FileExists(data_.File("pairing.key")));
    }
  }
}

// SIGINT and SIGTERM: no new connection is taken, an idle one is closed, the
// add in flight finishes and is answered, then the store is closed and the
// program says so and exits with status 0.
TEST_F(StartupTest, StopSignalLetsTheRequestInFlightFinish) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::mutex mu;
    std::condition_variable cv;
    bool called = false, released = false;
    FakeMessagesAPI fake;
    fake.SetHandler([&](const RecordedRequest&) {
      std::unique_lock<std::mutex> lock(mu);
      called = true;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return released; });
      return TextReply(R"({"items":[{"name":"apple","kcal":95}]})");
    });
    TempDir data;
    const int port = FreePort();
    WriteFile(data.File("config.toml"), StartConfig(port));
    ScopedNoProxy direct;
    auto p = Start(data.path(), fake.base_url());
    ASSERT_TRUE(Serving(port)) << p->Stderr();

    RawClient idle(port);
    ASSERT_TRUE(idle.Call("GET", "/api/today"));
    std::optional<RawReply> added;
    std::thread adder([&] {
      added = RawClient(port).Call("POST", "/api/entry", R"({"description":"an apple"})");
    });
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return called; }));
    }
    p->Kill(signal);
    EXPECT_TRUE(idle.WaitForClose());
    bool refused = false;
    for (const auto start = std::chrono::steady_clock::now();
         !refused && std::chrono::steady_clock::now() - start < 5s;) {
      refused = !RawClient(port, 1s).Connect();
    }
    EXPECT_TRUE(refused);
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
      cv.notify_all();
    }
    adder.join();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 201) << added->body;
    EXPECT_EQ(added->Header("Connection"), "close");
    EXPECT_EQ(p->Wait(10s), 0);
    const std::string err = p->Stderr();
    EXPECT_TRUE(err.ends_with(" Tallowen stopped\n")) << err;
  }
}

TEST_F(StartupTest, UnopenableStoreExitsWithStatusOne) {
  WriteFile(data_.File("plain"), "not a folder");
  auto p = Start(data_.File("plain"));
  EXPECT_EQ(p->Wait(10s), 1);
  EXPECT_EQ(p->Stdout(), "");
  EXPECT_NE(p->Stderr().find(" Failed to open database: "), std::string::npos)
      << p->Stderr();
}

}  // namespace
}  // namespace tallowen::testing
