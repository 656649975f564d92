// The real program: start-up line, warnings and exit statuses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tallowen::testing {
namespace {

using namespace std::chrono_literals;

class StartupTest : public ::testing::Test {
 protected:
  // Starts the program on the data folder with everything else unset that
  // could change its behaviour.
  std::unique_ptr<Process> Start(const std::string& dataDir) {
    return std::make_unique<Process>(
        TALLOWEN_BINARY,
        std::map<std::string, std::string>{{"TALLOWEN_DATA_DIR", dataDir},
                                           {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}},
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
