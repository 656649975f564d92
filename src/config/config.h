#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "types/types.h"

namespace tallowen::config {

// A record with the built-in defaults.
types::Config DefaultConfig();

// The listen address of a settings file that exists but cannot be loaded:
// this computer only, until the file is repaired.
inline constexpr const char* kLoopbackListenAddr = "127.0.0.1:8080";

// Whether a key can be sent as a header value: bytes 0x21-0x7E only. The
// empty key (no key) passes.
bool IsSendableAPIKey(std::string_view key);

// Whether a text is a value of target_from: exactly "profile" or "measured".
bool IsTargetFrom(std::string_view text);

// The settings of the running program: one record behind one lock, written
// to config.toml on every change. Every member may be called from any
// thread. HasAPIKey of every record it hands out follows the key.
class Shared {
 public:
  // Starts from `initial`, the defaults unless given.
  explicit Shared(types::Config initial = DefaultConfig());
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Loads config.toml by the rules of Load and returns its error. When the
  // file exists but fails to load, the record listens on
  // kLoopbackListenAddr, and the first save keeps the file as
  // config.toml.broken beside it (readable by its owner only, replacing an
  // older one) before writing the new file, and logs its name.
  Status LoadFile();
  // Whether the loaded file failed to load and no save has replaced it yet.
  bool FileIsBroken() const;

  // A copy of the record.
  types::Config Get() const;
  // The key alone.
  std::string APIKey() const;

  // Runs `change` on a copy of the record under the lock. An error from it
  // is returned and nothing changes; false keeps the record and writes
  // nothing; true makes the copy the record and saves it. The record keeps
  // the change even when the save fails, whose error is then returned.
  // `after`, when given, receives the record after the change. The lock is
  // held throughout and every reader waits for it, so `change` should not
  // wait on anything (a store call may wait seconds for another program's
  // lock); it must not call back into this object.
  using Change = std::function<Result<bool>(types::Config&)>;
  Status Update(const Change& change, types::Config* after = nullptr);

 private:
  // The record with HasAPIKey derived from the key; the caller holds mu_.
  types::Config snapshot() const;
  Status save(const types::Config& cfg);

  mutable std::mutex mu_;
  types::Config cfg_;
  bool broken_ = false;
  bool keptAside_ = false;  // the broken file has its second name
};

// The data folder (TALLOWEN_DATA_DIR, else $HOME/.config/tallowen).
Result<std::string> DataDir();

// The path of config.toml in the data folder.
Result<std::string> ConfigPath();

// Reads config.toml over the defaults. `out` always receives the record as
// far as it got, also when an error is returned: the defaults when the file
// is missing (no error) or unreadable or not TOML; some keys applied when a
// value has the wrong kind. An empty listen address becomes ":8080" on
// success; a target_from other than "profile" or "measured" fails, with the
// record's left at "profile". has_api_key is never read.
Status Load(types::Config* out);

// Reads the text of a settings file over the defaults, by the same rules as
// Load: `out` receives the record as far as it got, also on failure.
Status Parse(std::string_view text, types::Config* out);

// Writes the record as config.toml (its keys in fixed order), creating the
// folder (0700) when missing. The file is replaced atomically: a crash leaves
// the old or the new file whole. The file is readable by its owner only.
Status Save(types::Config cfg);

// The exact text that Save writes.
std::string Format(const types::Config& cfg);

}  // namespace tallowen::config
