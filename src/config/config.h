#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "types/types.h"

namespace tallowen::config {

// The one settings record of the running program and the lock that guards
// it. Readers take the lock and copy the record; writers hold it while they
// change the record and save the file. No store call is made under it.
struct Shared {
  std::mutex cfgMutex;
  types::Config cfg;
};

// A record with the built-in defaults.
types::Config DefaultConfig();

// The data folder (TALLOWEN_DATA_DIR, else $HOME/.config/tallowen).
Result<std::string> DataDir();

// The path of config.toml in the data folder.
Result<std::string> ConfigPath();

// Reads config.toml over the defaults. `out` always receives the record as
// far as it got, also when an error is returned: the defaults when the file
// is missing (no error) or unreadable or not TOML; some keys applied when a
// value has the wrong kind. An empty listen address becomes ":8080" on
// success. has_api_key is never read.
Status Load(types::Config* out);

// Reads the text of a settings file over the defaults, by the same rules as
// Load: `out` receives the record as far as it got, also on failure.
Status Parse(std::string_view text, types::Config* out);

// Writes the record as config.toml (nine lines in fixed order), creating the
// folder (0755) when missing. The file is replaced atomically: a crash leaves
// the old or the new file whole. The file is readable by its owner only.
Status Save(types::Config cfg);

// The exact text that Save writes.
std::string Format(const types::Config& cfg);

}  // namespace tallowen::config
