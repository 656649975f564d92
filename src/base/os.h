#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tallowen::base {

// The per-user data folder: TALLOWEN_DATA_DIR when set and not empty, used
// unchanged; otherwise $HOME/.config/tallowen. Fails when HOME is empty.
Result<std::string> DataDir();

// Joins two path texts with one separator and cleans the result: no doubled
// separators, no "." segments, ".." resolved lexically, no trailing separator.
std::string JoinPath(const std::string& dir, const std::string& name);

// Creates a folder and any missing parents with permission 0700, since they
// hold the diary and the key; an existing folder is fine and keeps its mode.
// Fails when a part of the path is not a folder.
Status MakeDirs(const std::string& path);

// Creates an empty file readable by its owner only (0600) when nothing is at
// the path; an existing file is left as it is, mode and all.
Status CreatePrivateFile(const std::string& path);

// The folder part of a path: "." when it has none, "/" for a file at the root.
std::string ParentDir(const std::string& path);

// Whether nothing is at the path (a link to nothing counts as nothing).
bool IsMissing(const std::string& path);
// Whether something, a link included, is at the path.
bool Exists(const std::string& path);

// Reads a file that must be a regular file (or a link to one) of at most
// maxBytes: anything else (a FIFO, a device, a folder) fails without
// waiting on it or reading it, and so does a file that grows past the
// limit while it is read.
Result<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes);

// Replaces the file at `path` with `text`, readable by its owner only: the
// text goes to "." + its name + ".tmp" beside it, is synced and renamed
// over it, so that a crash leaves the old file or the new one, whole. The
// temporary name is fixed, so callers must not replace one file from two
// threads at once; one that a crash left behind is reused.
Status ReplaceFile(const std::string& path, std::string_view text);

// Gives the file at `path` a second name, `aside` (replacing whatever is
// there), readable by its owner only: a hard link, so the file stays whole
// under its first name too, or a rename where the file system has no hard
// links. *kept tells whether the second name was given (not when nothing is
// at `path`), also when making it private fails afterwards.
Status KeepAside(const std::string& path, const std::string& aside, bool* kept);

// Raises the soft limit of open files to the hard limit, so that the
// server's own connection limit, not the system's default, is what binds.
// Does nothing where that fails.
void RaiseOpenFileLimit();

// A file in memory (memfd) that holds `bytes` from offset 0 and is sealed
// against any change, opened close-on-exec; the caller closes it. -1 where
// the system has no such files or making one fails.
int SealedMemoryFile(std::string_view bytes);

// Gives the memory that the allocator keeps free back to the system (after
// a large download); does nothing where the allocator cannot.
void ReturnFreeMemory();

}  // namespace tallowen::base
