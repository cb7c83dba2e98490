// The data directory and the files in it that hold the user's secrets (the journal's phones,
// texts and lease tokens, the profile's key) are for their owner alone, whatever the umask, and
// are made so again when found wider (a folder or a key restored from a backup).
//
// On Windows the access list that a file or folder inherits decides: the default data directory
// under the user's local application data is private by inheritance, so there the folder is only
// created and a file is left to whoever creates it.
// Elsewhere a file system without permissions (a FAT stick) keeps what it has: tightening never
// fails, and opening the file reports whatever else is wrong.
#pragma once

#include <filesystem>

namespace kavrel {

// Creates `directory` and its parents when missing, and leaves `directory` itself to its owner
// alone. Fails as std::filesystem does when it cannot be created.
void make_private_directory(const std::filesystem::path& directory);
// Creates `file` empty when missing (so that it is never readable by others, not even before
// anything is written to it), and leaves it readable and writable by its owner alone.
void make_private_file(const std::filesystem::path& file);
// Leaves `file`, when it exists, readable and writable by its owner alone.
void tighten_private_file(const std::filesystem::path& file);

}  // namespace kavrel
