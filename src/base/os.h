#pragma once

#include <string>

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

// Raises the soft limit of open files to the hard limit, so that the
// server's own connection limit, not the system's default, is what binds.
// Does nothing where that fails.
void RaiseOpenFileLimit();

// Gives the memory that the allocator keeps free back to the system (after
// a large download); does nothing where the allocator cannot.
void ReturnFreeMemory();

}  // namespace tallowen::base
