// Every input kept in fuzz/corpus/<target>/ runs through its fuzz target's
// checks, so that what the fuzzers once found stays mended.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/targets.h"

namespace tallowen::fuzz {
namespace {

// Lists the regular files directly inside the target's corpus directory, without descending into
// subdirectories. A directory that can't be opened sets ec instead of throwing and gives an empty
// list, which the test reports as a missing corpus.
std::vector<std::filesystem::path> corpusOf(const std::string& target) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(TALLOWEN_FUZZ_CORPUS) / target,
                                           ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting replays the inputs, and lists their failures, in the
  // same order on each run.
  std::sort(files.begin(), files.end());
  return files;
}

std::string readAll(const std::filesystem::path& path) {
  // Binary mode keeps the bytes exactly as stored, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FuzzReplayTest, EveryCorpusInputKeepsItsProperties) {
  struct Target {
    const char* name;
    std::string (*run)(std::string_view);
  };
  const Target targets[] = {{"request_body", RequestBody},
                            {"settings_file", SettingsFile},
                            {"router", Router},
                            {"estimate_reply", EstimateReply}};
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const std::vector<std::filesystem::path> files = corpusOf(t.name);
    EXPECT_FALSE(files.empty()) << "no corpus for " << t.name;
    for (const std::filesystem::path& file : files) {
      // A target returns "" when its checks hold, otherwise a text that the failure prints. EXPECT
      // lets the remaining files run.
      EXPECT_EQ(t.run(readAll(file)), "") << file.filename();
    }
  }
}

}  // namespace
}  // namespace tallowen::fuzz
