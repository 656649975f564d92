/*
 * Gives tests a temporary folder and a data-folder variable that are undone when their objects go
 * away, plus small file helpers. Cleaning up ignores errors, and the read and write helpers report
 * none, so a test has to check the content itself.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tallowen::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
  // path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tallowen-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error-code overloads keep file system errors from being thrown out of the destructor.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedDataDir::ScopedDataDir(const std::string& dir) {
  // The value is copied because setenv may invalidate the pointer, and hadValue_ tells an empty
  // variable from an unset one.
  if (const char* old = ::getenv("TALLOWEN_DATA_DIR")) {
    hadValue_ = true;
    previous_ = old;
  }
  ::setenv("TALLOWEN_DATA_DIR", dir.c_str(), 1);
}

ScopedDataDir::~ScopedDataDir() {
  if (hadValue_) {
    ::setenv("TALLOWEN_DATA_DIR", previous_.c_str(), 1);
  } else {
    ::unsetenv("TALLOWEN_DATA_DIR");
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // The stream closes on return, so a reader started afterwards finds the whole text.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool FileExists(const std::string& path) {
  // With an error code, a path that can't be examined gives false instead of an exception.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace tallowen::testing
