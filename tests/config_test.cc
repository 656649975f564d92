#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>

#include "config/shared.h"
#include "support/temp_dir.h"

namespace tallowen::config {
namespace {

using testing::ReadFile;
using testing::WriteFile;

const char kDefaultsFile[] =
    "anthropic_api_key = \"\"\n"
    "current_weight_kg = 80.0\n"
    "target_weight_kg = 70.0\n"
    "height_cm = 175\n"
    "age = 30\n"
    "sex = \"male\"\n"
    "activity_level = \"moderate\"\n"
    "weekly_loss_kg = 0.5\n"
    "listen_addr = \":8080\"\n"
    "protein_g_per_kg = 1.6\n"
    "target_from = \"profile\"\n";

// Sets or unsets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::size_t EntriesIn(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    static_cast<void>(e);
    ++n;
  }
  return n;
}

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : dataDir_(tmp_.path()) { oldMask_ = ::umask(022); }
  ~ConfigTest() override { ::umask(oldMask_); }

  std::string File() const { return tmp_.File("config.toml"); }

  // Loads a file with the given text.
  Status LoadText(const std::string& text, types::Config* out) {
    WriteFile(File(), text);
    return Load(out);
  }

  testing::TempDir tmp_;
  testing::ScopedDataDir dataDir_;
  mode_t oldMask_;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  types::Config cfg;
  cfg.Age = 99;
  ASSERT_TRUE(Load(&cfg).ok());
  EXPECT_EQ(Format(cfg), kDefaultsFile);
  EXPECT_FALSE(cfg.HasAPIKey);
  EXPECT_EQ(EntriesIn(tmp_.path()), 0u);
}

TEST_F(ConfigTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    void (*change)(types::Config*);  // applied to the defaults for the expected record
  };
  const Case cases[] = {
      {"only age", "age = 41\n", true, [](types::Config* c) { c->Age = 41; }},
      {"every key",
       "anthropic_api_key = \"sk-1\"\ncurrent_weight_kg = 72.5\ntarget_weight_kg = 65\n"
       "height_cm = 160\nage = 41\nsex = \"female\"\nactivity_level = \"light\"\n"
       "weekly_loss_kg = 0.25\nlisten_addr = \"127.0.0.1:9000\"\ntarget_from = \"measured\"\n",
       true,
       [](types::Config* c) {
         c->AnthropicAPIKey = "sk-1";
         c->CurrentWeightKg = 72.5;
         c->TargetWeightKg = 65;
         c->HeightCm = 160;
         c->Age = 41;
         c->Sex = "female";
         c->ActivityLevel = "light";
         c->WeeklyLossKg = 0.25;
         c->ListenAddr = "127.0.0.1:9000";
         c->TargetFrom = "measured";
       }},
      {"empty listen address", "listen_addr = \"\"\n", true, [](types::Config*) {}},
      {"integer for a decimal", "current_weight_kg = 80\n", true, [](types::Config*) {}},
      {"largest exact integer for a decimal", "current_weight_kg = -9007199254740991\n", true,
       [](types::Config* c) { c->CurrentWeightKg = -9007199254740991.0; }},
      {"key in capitals", "HEIGHT_CM = 180\n", true, [](types::Config* c) { c->HeightCm = 180; }},
      {"exact key wins over its capitals", "HEIGHT_CM = 180\nheight_cm = 181\n", true,
       [](types::Config* c) { c->HeightCm = 181; }},
      {"unknown keys and tables ignored", "colour = \"red\"\n[server]\nlisten_addr = \"x:1\"\n", true,
       [](types::Config*) {}},
      {"has_api_key never read", "has_api_key = true\n", true, [](types::Config*) {}},
      {"nan weight", "current_weight_kg = nan\n", true,
       [](types::Config* c) { c->CurrentWeightKg = std::nan(""); }},
      {"float for an integer", "age = 30.5\n", false, nullptr},
      {"whole float for an integer", "age = 30.0\n", false, nullptr},
      {"text for an integer", "age = \"30\"\n", false, nullptr},
      {"number for a text", "sex = 1\n", false, nullptr},
      {"table for an integer", "[height_cm]\nvalue = 1\n", false, nullptr},
      {"boolean for a decimal", "weekly_loss_kg = true\n", false, nullptr},
      {"integer beyond 2^53-1 for a decimal", "current_weight_kg = 9007199254740992\n", false, nullptr},
      {"negative beyond for a decimal", "target_weight_kg = -9007199254740992\n", false, nullptr},
      {"target_from of another text", "target_from = \"Measured\"\n", false, nullptr},
      {"empty target_from", "target_from = \"\"\n", false, nullptr},
      {"number for target_from", "target_from = 1\n", false, nullptr},
      {"syntax error", "age = 41\nsex = \n", false, nullptr},
      {"duplicate key", "age = 41\nage = 42\n", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::Config got;
    Status s = LoadText(c.text, &got);
    EXPECT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.message());
    if (!c.ok) {
      EXPECT_FALSE(s.message().empty());
      continue;
    }
    types::Config want = DefaultConfig();
    c.change(&want);
    EXPECT_EQ(Format(got), Format(want));
    EXPECT_FALSE(got.HasAPIKey);
  }
}

TEST_F(ConfigTest, FailedLoadReturnsWhatItReached) {
  types::Config cfg;
  // Nothing of a document that does not parse is applied.
  ASSERT_FALSE(LoadText("age = 41\nlisten_addr = \"\"\nsex = \n", &cfg).ok());
  EXPECT_EQ(Format(cfg), kDefaultsFile);

  // A wrong kind fails after the keys met before it; the listen address is
  // then not filled in.
  ASSERT_FALSE(LoadText("age = 41\nlisten_addr = \"\"\nsex = 5\n", &cfg).ok());
  EXPECT_EQ(cfg.Sex, "male");
  EXPECT_TRUE(cfg.Age == 41 || cfg.Age == 30);
  EXPECT_TRUE(cfg.ListenAddr.empty() || cfg.ListenAddr == ":8080");
}

TEST_F(ConfigTest, UnreadableFileGivesDefaultsAndAnError) {
  std::filesystem::create_directory(File());  // opens, but cannot be read
  types::Config cfg;
  cfg.Age = 99;
  EXPECT_FALSE(Load(&cfg).ok());
  EXPECT_EQ(Format(cfg), kDefaultsFile);
}

TEST_F(ConfigTest, DataFolderAndPath) {
  {
    testing::ScopedDataDir dir("some//dir/./");
    EXPECT_EQ(*DataDir(), "some//dir/./");  // the variable is used unchanged
    EXPECT_EQ(*ConfigPath(), "some/dir/config.toml");
  }
  {
    testing::ScopedDataDir dir("");
    ScopedEnv home("HOME", "/home/someone/");
    EXPECT_EQ(*ConfigPath(), "/home/someone/.config/tallowen/config.toml");
  }
  {
    testing::ScopedDataDir dir("");
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(ConfigPath().ok());
    types::Config cfg;
    cfg.Age = 99;
    EXPECT_FALSE(Load(&cfg).ok());
    EXPECT_EQ(Format(cfg), kDefaultsFile);
    EXPECT_FALSE(Save(DefaultConfig()).ok());
  }
}

TEST_F(ConfigTest, SaveWritesTheFixedLayoutOwnerOnly) {
  types::Config cfg = DefaultConfig();
  cfg.HasAPIKey = true;  // never written
  ASSERT_TRUE(Save(cfg).ok());
  EXPECT_EQ(ReadFile(File()), kDefaultsFile);
  EXPECT_EQ(ModeOf(File()), 0600);
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);  // no temporary file left behind
}

TEST_F(ConfigTest, SaveReplacesAnExistingFile) {
  WriteFile(File(), "age = 1\n# the old file\n");
  ::chmod(File().c_str(), 0644);
  types::Config cfg = DefaultConfig();
  cfg.Age = 52;
  ASSERT_TRUE(Save(cfg).ok());
  types::Config back;
  ASSERT_TRUE(Load(&back).ok());
  EXPECT_EQ(back.Age, 52);
  EXPECT_EQ(ModeOf(File()), 0600);
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
}

TEST_F(ConfigTest, SaveTakesOverATemporaryFileLeftByACrash) {
  // A save cut short leaves its temporary file, which holds the key.
  const std::string left = tmp_.File(".config.toml.tmp");
  WriteFile(left, "anthropic_api_key = \"sk-old\"\n");
  ::chmod(left.c_str(), 0644);
  ASSERT_TRUE(Save(DefaultConfig()).ok());
  EXPECT_EQ(ReadFile(File()), kDefaultsFile);
  EXPECT_EQ(ModeOf(File()), 0600);
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
}

TEST_F(ConfigTest, DecimalForms) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {80, "80.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {-80, "-80.0"},
      {79.4, "79.4"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {2e-5, "2e-05"},
      {1.5e-10, "1.5e-10"},
      {123456, "123456.0"},
      {1.5e6, "1.5e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    types::Config cfg = DefaultConfig();
    cfg.CurrentWeightKg = c.in;
    const std::string text = Format(cfg);
    EXPECT_NE(text.find(std::string("\ncurrent_weight_kg = ") + c.want + "\n"), std::string::npos)
        << text;
    ASSERT_TRUE(Save(cfg).ok());
    types::Config back;
    ASSERT_TRUE(Load(&back).ok());
    if (std::isnan(c.in)) {
      EXPECT_TRUE(std::isnan(back.CurrentWeightKg));
    } else {
      EXPECT_EQ(back.CurrentWeightKg, c.in);
      EXPECT_EQ(std::signbit(back.CurrentWeightKg), std::signbit(c.in));
    }
  }
}

TEST_F(ConfigTest, TextEscapesReadBack) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"a\"b\\c\td", R"("a\"b\\c\td")"},
      {"\b\n\f\r", R"("\b\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"caf\xC3\xA9 \xE2\x80\xA8 <&>", "\"caf\xC3\xA9 \xE2\x80\xA8 <&>\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    types::Config cfg = DefaultConfig();
    cfg.Sex = c.in;
    cfg.AnthropicAPIKey = c.in;
    EXPECT_NE(Format(cfg).find(std::string("\nsex = ") + c.want + "\n"), std::string::npos);
    ASSERT_TRUE(Save(cfg).ok());
    types::Config back;
    ASSERT_TRUE(Load(&back).ok());
    EXPECT_EQ(back.Sex, c.in);
    EXPECT_EQ(back.AnthropicAPIKey, c.in);
  }
}

TEST_F(ConfigTest, SaveCreatesMissingFolders) {
  const std::string dir = tmp_.File("a/b/c");
  testing::ScopedDataDir data(dir);
  ASSERT_TRUE(Save(DefaultConfig()).ok());
  EXPECT_EQ(ReadFile(dir + "/config.toml"), kDefaultsFile);
  EXPECT_EQ(ModeOf(tmp_.File("a")), 0700);
  EXPECT_EQ(ModeOf(dir), 0700);
}

TEST_F(ConfigTest, RelativeDataFolderFollowsTheWorkingDirectory) {
  const std::string before = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  {
    testing::ScopedDataDir data("rel/dir");
    types::Config cfg = DefaultConfig();
    cfg.Age = 44;
    EXPECT_TRUE(Save(cfg).ok());
    types::Config back;
    EXPECT_TRUE(Load(&back).ok());
    EXPECT_EQ(back.Age, 44);
  }
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_NE(ReadFile(tmp_.File("rel/dir/config.toml")).find("age = 44\n"), std::string::npos);
}

TEST_F(ConfigTest, SaveFailures) {
  {
    // A part of the folder's path is a file.
    WriteFile(tmp_.File("plain"), "x");
    testing::ScopedDataDir data(tmp_.File("plain/sub"));
    EXPECT_FALSE(Save(DefaultConfig()).ok());
  }
  {
    // The file's name is taken by a folder: the rename fails and the
    // temporary file is removed.
    const std::string dir = tmp_.File("taken");
    std::filesystem::create_directories(dir + "/config.toml");
    testing::ScopedDataDir data(dir);
    Status s = Save(DefaultConfig());
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(EntriesIn(dir), 1u);
  }
  if (::geteuid() != 0) {  // permissions do not bind root
    const std::string dir = tmp_.File("locked");
    std::filesystem::create_directory(dir);
    WriteFile(dir + "/config.toml", "age = 1\n");
    ::chmod(dir.c_str(), 0555);
    testing::ScopedDataDir data(dir);
    EXPECT_FALSE(Save(DefaultConfig()).ok());
    EXPECT_EQ(ReadFile(dir + "/config.toml"), "age = 1\n");  // the old file stays whole
    EXPECT_EQ(EntriesIn(dir), 1u);
  }
}

}  // namespace
}  // namespace tallowen::config

namespace tallowen::config {
namespace {

class SharedTest : public ConfigTest {
 protected:
  static Result<bool> setAge(types::Config& c, std::int64_t age) {
    c.Age = age;
    return true;
  }
};

TEST_F(SharedTest, UpdateAppliesSavesOrLeavesAlone) {
  Shared shared;
  types::Config after;
  // An error from the change: nothing changes, nothing is written.
  Status s = shared.Update(
      [](types::Config& c) -> Result<bool> {
        c.Age = 50;
        return Error("refused");
      },
      &after);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "refused");
  EXPECT_EQ(shared.Get().Age, 30);
  EXPECT_FALSE(testing::FileExists(File()));

  // false: the record stays and nothing is written.
  ASSERT_TRUE(shared.Update([](types::Config& c) -> Result<bool> {
                c.Age = 51;
                return false;
              }).ok());
  EXPECT_EQ(shared.Get().Age, 30);
  EXPECT_FALSE(testing::FileExists(File()));

  // true: the record changes and is written; HasAPIKey follows the key.
  ASSERT_TRUE(shared.Update(
                  [](types::Config& c) -> Result<bool> {
                    c.AnthropicAPIKey = "sk-1";
                    return setAge(c, 52);
                  },
                  &after)
                  .ok());
  EXPECT_EQ(after.Age, 52);
  EXPECT_TRUE(after.HasAPIKey);
  EXPECT_TRUE(shared.Get().HasAPIKey);
  EXPECT_EQ(shared.APIKey(), "sk-1");
  EXPECT_NE(ReadFile(File()).find("age = 52\n"), std::string::npos);

  // A failed save keeps the change in the record and reports the error.
  std::filesystem::remove(File());
  std::filesystem::create_directory(File());
  s = shared.Update([](types::Config& c) { return setAge(c, 53); });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(shared.Get().Age, 53);
}

// Readers take the record that was published last and never wait for a
// change or its save: a save held up in opening its file (a FIFO in place
// of the temporary file, which opens only once a reader comes) leaves every
// reader served, with the old record, until the new one is published.
TEST_F(SharedTest, ReadersDoNotWaitForASave) {
  Shared shared;
  ASSERT_TRUE(shared.Update([](types::Config& c) { return setAge(c, 40); }).ok());
  const std::shared_ptr<const types::Config> before = shared.Snapshot();
  const std::string fifo = tmp_.File(".config.toml.tmp");
  ASSERT_EQ(::unlink(fifo.c_str()), -1);  // a save leaves nothing behind
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto save = std::async(std::launch::async, [&shared] {
    return shared.Update([](types::Config& c) { return setAge(c, 41); });
  });
  EXPECT_EQ(save.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  auto read = std::async(std::launch::async, [&shared] { return shared.Get().Age; });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), 40);

  // A reader of the FIFO lets the save go on; syncing a FIFO fails.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const Status saved = save.get();
  ::close(fd);
  EXPECT_FALSE(saved.ok());
  EXPECT_EQ(shared.Get().Age, 41);  // the record keeps the change
  EXPECT_EQ(before->Age, 40);       // and a record handed out never changes
}

// A file that exists but does not load: the server stays on this computer,
// and the file is kept aside at the first save instead of overwritten.
TEST_F(SharedTest, BrokenFileListensLocallyAndIsKeptAsideOnSave) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"float for an integer",
       "anthropic_api_key = \"sk-kept\"\nlisten_addr = \"0.0.0.0:9000\"\nage = 41.0\n"},
      {"duplicated key", "anthropic_api_key = \"sk-kept\"\nage = 41\nage = 42\n"},
      {"syntax error", "anthropic_api_key = \"sk-kept\"\nsex = \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(tmp_.File("config.toml.broken"), "an older one\n");
    WriteFile(File(), c.text);
    ::chmod(File().c_str(), 0644);
    Shared shared;
    EXPECT_FALSE(shared.LoadFile().ok());
    EXPECT_TRUE(shared.FileIsBroken());
    EXPECT_EQ(shared.Get().ListenAddr, kLoopbackListenAddr);

    ASSERT_TRUE(shared.Update([](types::Config& cfg) { return setAge(cfg, 44); }).ok());
    EXPECT_FALSE(shared.FileIsBroken());
    EXPECT_EQ(ReadFile(tmp_.File("config.toml.broken")), c.text);
    EXPECT_EQ(ModeOf(tmp_.File("config.toml.broken")), 0600);
    const std::string saved = ReadFile(File());
    EXPECT_NE(saved.find("age = 44\n"), std::string::npos);
    EXPECT_NE(saved.find("listen_addr = \"127.0.0.1:8080\"\n"), std::string::npos);

    // Later saves write over the new file only.
    ASSERT_TRUE(shared.Update([](types::Config& cfg) { return setAge(cfg, 45); }).ok());
    EXPECT_EQ(ReadFile(tmp_.File("config.toml.broken")), c.text);
  }
}

// A save that fails after the file was kept aside leaves the file where it
// was too, so the next start still finds it broken instead of missing.
TEST_F(SharedTest, FailedSaveOverABrokenFileLosesNothing) {
  const std::string text = "anthropic_api_key = \"sk-kept\"\nage = 41.0\n";
  WriteFile(File(), text);
  Shared shared;
  EXPECT_FALSE(shared.LoadFile().ok());
  std::filesystem::create_directory(tmp_.File(".config.toml.tmp"));  // the save cannot write
  EXPECT_FALSE(shared.Update([](types::Config& c) { return setAge(c, 44); }).ok());
  EXPECT_EQ(ReadFile(File()), text);
  EXPECT_EQ(ReadFile(tmp_.File("config.toml.broken")), text);
  EXPECT_TRUE(shared.FileIsBroken());

  std::filesystem::remove(tmp_.File(".config.toml.tmp"));
  ASSERT_TRUE(shared.Update([](types::Config& c) { return setAge(c, 45); }).ok());
  EXPECT_EQ(ReadFile(tmp_.File("config.toml.broken")), text);
  EXPECT_NE(ReadFile(File()).find("age = 45\n"), std::string::npos);
}

// Where the file cannot get a second name (here a folder, which takes no
// hard link) it is moved aside instead; a save that then fails must not
// move or remove the kept copy on the next try.
TEST_F(SharedTest, FileMovedAsideStaysThereAfterAFailedSave) {
  std::filesystem::create_directory(File());
  WriteFile(File() + "/notes", "sk-kept\n");
  Shared shared;
  EXPECT_FALSE(shared.LoadFile().ok());
  ASSERT_TRUE(shared.FileIsBroken());
  std::filesystem::create_directory(tmp_.File(".config.toml.tmp"));  // the save cannot write
  EXPECT_FALSE(shared.Update([](types::Config& c) { return setAge(c, 44); }).ok());
  EXPECT_EQ(ReadFile(tmp_.File("config.toml.broken/notes")), "sk-kept\n");

  std::filesystem::remove(tmp_.File(".config.toml.tmp"));
  const Status s = shared.Update([](types::Config& c) { return setAge(c, 45); });
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ReadFile(tmp_.File("config.toml.broken/notes")), "sk-kept\n");
  EXPECT_NE(ReadFile(File()).find("age = 45\n"), std::string::npos);
  EXPECT_FALSE(shared.FileIsBroken());
}

TEST_F(SharedTest, MissingOrGoodFileKeepsItsAddress) {
  Shared missing;
  ASSERT_TRUE(missing.LoadFile().ok());
  EXPECT_FALSE(missing.FileIsBroken());
  EXPECT_EQ(missing.Get().ListenAddr, ":8080");

  WriteFile(File(), "listen_addr = \"0.0.0.0:9000\"\n");
  Shared good;
  ASSERT_TRUE(good.LoadFile().ok());
  EXPECT_FALSE(good.FileIsBroken());
  EXPECT_EQ(good.Get().ListenAddr, "0.0.0.0:9000");
  ASSERT_TRUE(good.Update([](types::Config& c) { return setAge(c, 44); }).ok());
  EXPECT_FALSE(testing::FileExists(tmp_.File("config.toml.broken")));
}

}  // namespace
}  // namespace tallowen::config
