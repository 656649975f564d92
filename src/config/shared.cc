#include "config/shared.h"

#include <utility>

#include "base/log.h"
#include "base/os.h"

namespace tallowen::config {
namespace {

constexpr const char* kFileName = "config.toml";

// The most that a settings file may hold; it has eleven short keys.
constexpr std::size_t kMaxFileBytes = 1 << 20;

}  // namespace

Result<std::string> DataDir() { return base::DataDir(); }

Result<std::string> ConfigPath() {
  Result<std::string> dir = DataDir();
  if (!dir) return dir.error();
  return base::JoinPath(*dir, kFileName);
}

Status Load(types::Config* out) {
  *out = DefaultConfig();
  Result<std::string> path = ConfigPath();
  if (!path) return path.error();
  if (base::IsMissing(*path)) return Status::Ok();
  // Any other outcome of the look is left to the read to report.
  Result<std::string> text = base::ReadSmallFile(*path, kMaxFileBytes);
  if (!text) return text.error();
  return Parse(*text, out);
}

// Saves never overlap (Shared makes its changes in turn), which the fixed
// name of ReplaceFile's temporary file needs.
Status Save(types::Config cfg) {
  Result<std::string> path = ConfigPath();
  if (!path) return path.error();
  if (Status s = base::MakeDirs(base::ParentDir(*path)); !s) return s;
  return base::ReplaceFile(*path, Format(cfg));
}

Shared::Shared(types::Config initial) { publish(std::move(initial)); }

Status Shared::LoadFile() {
  types::Config loaded;
  Status s = Load(&loaded);
  bool broken = false;
  if (!s) {
    Result<std::string> path = ConfigPath();
    broken = path && base::Exists(*path);
    if (broken) loaded.ListenAddr = kLoopbackListenAddr;
  }
  base::LockGuard<base::Mutex> lock(changeMu_);
  broken_ = broken;
  keptAside_ = false;
  publish(std::move(loaded));
  return s;
}

bool Shared::FileIsBroken() const {
  base::LockGuard<base::Mutex> lock(changeMu_);
  return broken_;
}

std::shared_ptr<const types::Config> Shared::Snapshot() const {
  base::LockGuard<base::Mutex> lock(mu_);
  return current_;
}

void Shared::publish(types::Config cfg) {
  cfg.HasAPIKey = !cfg.AnthropicAPIKey.empty();
  auto next = std::make_shared<const types::Config>(std::move(cfg));
  std::shared_ptr<const types::Config> old;
  {
    base::LockGuard<base::Mutex> lock(mu_);
    old = std::exchange(current_, std::move(next));
  }
  // The old record, when this was its last holder, goes outside the lock.
}

Status Shared::Update(const Change& change, types::Config* after) {
  base::LockGuard<base::Mutex> lock(changeMu_);
  types::Config next = *Snapshot();
  Result<bool> changed = change(next);
  if (!changed) return changed.status();
  if (!*changed) {
    if (after != nullptr) *after = *Snapshot();
    return Status::Ok();
  }
  const Status saved = save(next);
  publish(std::move(next));
  if (after != nullptr) *after = *Snapshot();
  return saved;
}

Status Shared::SetCurrentWeightKg(double kg) {
  return Update([kg](types::Config& c) -> Result<bool> {
    c.CurrentWeightKg = kg;
    return true;
  });
}

// A file that failed to load still holds what the user wrote, the key among
// it: it is kept under another name rather than overwritten, and whole even
// when the save that follows fails. It is kept once: after a rename the name
// holds nothing of the user's any more, so a second try would only remove
// the copy. The copy holds the key, so it is as private as the file written.
Status Shared::save(const types::Config& cfg) {
  if (broken_ && !keptAside_) {
    Result<std::string> path = ConfigPath();
    if (!path) return path.error();
    const std::string aside = *path + ".broken";
    bool kept = false;
    const Status s = base::KeepAside(*path, aside, &kept);
    if (kept) keptAside_ = true;
    if (!s) return s;
    if (kept) base::Log("Kept the settings file that could not be loaded as " + aside);
  }
  Status s = Save(cfg);
  if (s) broken_ = false;
  return s;
}

}  // namespace tallowen::config
