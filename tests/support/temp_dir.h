#pragma once

#include <string>

namespace tallowen::testing {

// A fresh, empty folder under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points TALLOWEN_DATA_DIR at a folder for the object's lifetime and restores
// the previous value afterwards.
class ScopedDataDir {
 public:
  explicit ScopedDataDir(const std::string& dir);
  ~ScopedDataDir();
  ScopedDataDir(const ScopedDataDir&) = delete;
  ScopedDataDir& operator=(const ScopedDataDir&) = delete;

 private:
  bool hadValue_ = false;
  std::string previous_;
};

// Reads a whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes a whole file, replacing it.
void WriteFile(const std::string& path, const std::string& text);
// Whether something exists at the path.
bool FileExists(const std::string& path);

}  // namespace tallowen::testing
