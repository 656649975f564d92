/*
 * Wraps the system calls for paths, files, limits and memory, and mostly turns their failures into
 * a Status or Result that names the operation and the path. DataDir and JoinPath build cleaned
 * paths, and MakeDirs and CreatePrivateFile make entries open to their owner alone. ReplaceFile
 * swaps in whole files by way of a temporary one, and KeepAside saves the old file under a second
 * name. The last functions are optional helpers whose failure leaves the program able to go on.
 */
#include "base/os.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tallowen::base {
namespace {

// Works on the text alone and never asks the file system, so ".." after a symbolic link drops the
// link's name rather than going to its target's parent. "a/./b//../c" becomes "a/c", and "a/.."
// becomes ".".
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        // A relative path keeps the ".." it cannot resolve, as in "../a"; at the root there is
        // nothing above, so "/../a" is "/a".
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Reads errno, so it has to come right after the call that failed.
Error sysError(const char* op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + ::strerror(errno));
}

std::string sizeText(std::size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path);
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

}  // namespace

Result<std::string> DataDir() {
  const char* env = std::getenv("TALLOWEN_DATA_DIR");
  // A variable set but empty counts as unset, here and for HOME.
  if (env != nullptr && *env != '\0') return std::string(env);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return JoinPath(JoinPath(home, ".config"), "tallowen");
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return cleanPath(name);
  // The slash is put in even when `name` starts with one, so "/x" joined to "a" is "a/x". With an
  // empty `dir` an absolute name stays absolute.
  return cleanPath(dir + "/" + name);
}

Status MakeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Error("mkdir " + path + ": not a directory");
  }
  const std::size_t slash = path.find_last_of('/');
  // Parents are made first, up to the nearest one that exists. The recursion ends at a path
  // without a slash or with only the leading one.
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MakeDirs(path.substr(0, slash)); !s) return s;
  }
  // EEXIST is no failure, since another process may have made the directory after the stat above.
  // The mode applies to new directories only.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error("mkdir " + path + ": " + ::strerror(errno));
  }
  return Status::Ok();
}

Status CreatePrivateFile(const std::string& path) {
  // O_EXCL leaves an existing file alone, contents and mode both, and that counts as success.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Status::Ok();
    return Error("open " + path + ": " + ::strerror(errno));
  }
  // Nothing was written, so a failing close loses nothing.
  static_cast<void>(::close(fd));
  return Status::Ok();
}

std::string ParentDir(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Only ENOENT counts as missing; a path that cannot be looked at for another reason does not. stat
// follows links, so a dangling link is missing here though Exists finds it.
bool IsMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysError("open", path);
  struct Closer {
    int fd;
    ~Closer() { static_cast<void>(::close(fd)); }  // read only: nothing to lose
  } closer{fd};
  struct stat st {};
  // Asks about the open file, not the path, so the file checked is the one read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return sysError("stat", path);
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
  const std::string tooLarge = path + " is larger than " + sizeText(maxBytes);
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return Error(tooLarge);
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // It may have grown since the look.
    if (text.size() > maxBytes) return Error(tooLarge);
  }
  return text;
}

Status ReplaceFile(const std::string& path, std::string_view text) {
  const std::string dir = ParentDir(path);
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // In the same directory, because rename cannot cross file systems: "cfg/a.json" is written by
  // way of "cfg/.a.json.tmp".
  const std::string tmp = JoinPath(dir, "." + name + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("open", tmp);
  // The mode given to open applies only to a file it creates, and one left by an interrupted call
  // would keep its own.
  if (::fchmod(fd, 0600) != 0) {
    static_cast<void>(::close(fd));
    return sysError("chmod", tmp);
  }
  Status s = writeAll(fd, text, tmp);
  // Synced before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (s && ::fsync(fd) != 0) s = sysError("sync", tmp);
  // The data is on disk once fsync succeeded; a failing close loses nothing.
  static_cast<void>(::close(fd));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = sysError("rename", tmp + " " + path);
  if (!s) {
    // Best effort: the temporary file is ours and worthless now.
    static_cast<void>(::unlink(tmp.c_str()));
    return s;
  }
  // Make the rename itself durable; the file is already complete either way.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    static_cast<void>(::fsync(dfd));
    static_cast<void>(::close(dfd));
  }
  return Status::Ok();
}

Status KeepAside(const std::string& path, const std::string& aside, bool* kept) {
  *kept = false;
  // link does not overwrite, so the previous copy goes first. It is gone even when `path` turns
  // out to be missing, which returns Ok with `kept` false.
  if (::unlink(aside.c_str()) != 0 && errno != ENOENT) return sysError("remove", aside);
  *kept = ::link(path.c_str(), aside.c_str()) == 0;
  if (!*kept && errno != ENOENT) {
    // Where a hard link cannot be made the file itself is moved, and `path` no longer exists
    // afterwards.
    if (::rename(path.c_str(), aside.c_str()) != 0) return sysError("rename", path + " " + aside);
    *kept = true;
  }
  // After a link both names are one file, so this changes the mode seen at `path` too.
  if (*kept && ::chmod(aside.c_str(), 0600) != 0) return sysError("chmod", aside);
  return Status::Ok();
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  // Raises the soft limit to the hard one, which needs no privilege.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  static_cast<void>(setrlimit(RLIMIT_NOFILE, &limit));  // the old limit still serves
}

// Returns a descriptor the caller must close, or -1 when there is none. Its offset stands at the
// end of the bytes, so a reader has to give a position or seek back first.
int SealedMemoryFile(std::string_view bytes) {
#if defined(__linux__) && defined(MFD_ALLOW_SEALING)
  const int fd = memfd_create("tallowen-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Sealed only once all bytes are in, as the write seal stops further writes; F_SEAL_SEAL then
  // fixes the set of seals.
  if (written == bytes.size() &&
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
    return fd;
  }
  ::close(fd);
  return -1;
#else
  static_cast<void>(bytes);
  return -1;
#endif
}

// Asks glibc to hand free heap pages back to the system; with other C libraries it does nothing.
void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tallowen::base
