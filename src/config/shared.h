#pragma once

// The settings file in the data folder, and the settings of the running
// program that it holds.

#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "types/types.h"

namespace tallowen::config {

// The data folder (TALLOWEN_DATA_DIR, else $HOME/.config/tallowen).
Result<std::string> DataDir();

// The path of config.toml in the data folder.
Result<std::string> ConfigPath();

// Reads config.toml over the defaults. `out` always receives the record as
// far as it got, also when an error is returned: the defaults when the file
// is missing (no error), unreadable, not a regular file (nor a link to one),
// larger than 1 MiB or not TOML; some keys applied when a
// value has the wrong kind. An empty listen address becomes ":8080" on
// success; a target_from other than "profile" or "measured" fails, with the
// record's left at "profile". has_api_key is never read.
Status Load(types::Config* out);

// Writes the record as config.toml (its keys in fixed order), creating the
// folder (0700) when missing. The file is replaced atomically: a crash leaves
// the old or the new file whole. The file is readable by its owner only.
Status Save(types::Config cfg);

// The listen address of a settings file that exists but cannot be loaded:
// this computer only, until the file is repaired.
inline constexpr const char* kLoopbackListenAddr = "127.0.0.1:8080";

// The settings of the running program: an immutable record that readers
// share, replaced whole on every change and written to config.toml. Every
// member may be called from any thread. HasAPIKey of every record it hands
// out follows the key.
//
// Two locks: `mu_` guards only the pointer to the current record and is
// held for a pointer copy, so that a reader (an I/O thread among them)
// never waits for more; `changeMu_` puts changes in a row and is held while
// a change runs and its file is written and synced. A change takes
// changeMu_ before mu_, never the other way round.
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
  Status LoadFile() EXCLUDES(changeMu_, mu_);
  // Whether the loaded file failed to load and no save has replaced it yet.
  bool FileIsBroken() const EXCLUDES(changeMu_);

  // The current record, which never changes; a change publishes a new one.
  std::shared_ptr<const types::Config> Snapshot() const EXCLUDES(mu_);
  // A copy of the current record.
  types::Config Get() const { return *Snapshot(); }
  // The key alone.
  std::string APIKey() const { return Snapshot()->AnthropicAPIKey; }

  // Runs `change` on a copy of the current record. An error from it is
  // returned and nothing changes; false keeps the record and writes
  // nothing; true saves the copy to the file and then publishes it as the
  // current record. The record keeps the change even when the save fails,
  // whose error is then returned. `after`, when given, receives the record
  // after the change. Changes run one at a time, each with its save;
  // readers are never held up by either, and see the old record until the
  // new one is published. `change` must not call back into this object.
  using Change = std::function<Result<bool>(types::Config&)>;
  Status Update(const Change& change, types::Config* after = nullptr) EXCLUDES(changeMu_, mu_);

  // Sets the current weight and saves it, as Update does; the change that
  // follows a weigh-in.
  Status SetCurrentWeightKg(double kg);

 private:
  // Makes `cfg` (with HasAPIKey derived from its key) the current record.
  void publish(types::Config cfg) EXCLUDES(mu_);
  // Writes the file, keeping a broken one aside first.
  Status save(const types::Config& cfg) REQUIRES(changeMu_);

  // Puts changes in a row; held while a change runs and its file is saved.
  mutable base::Mutex changeMu_ ACQUIRED_BEFORE(mu_);
  // Guards the pointer to the current record alone.
  mutable base::Mutex mu_;
  std::shared_ptr<const types::Config> current_ GUARDED_BY(mu_);
  bool broken_ GUARDED_BY(changeMu_) = false;
  bool keptAside_ GUARDED_BY(changeMu_) = false;  // the broken file has its second name
};

}  // namespace tallowen::config
