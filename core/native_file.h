// The steps of atomic_bytes that speak to the system directly, one implementation for each kind
// of system: they differ in their calls and in what it takes to make a step survive a power cut.
// Files are descriptors of the C runtime (POSIX's own, or those of the Windows C runtime), and
// failures leave errno set, as the calls they wrap do.
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/common.h"

namespace kavrel {

// Creates `path` exclusively for writing, readable as `access` says; its descriptor, or -1.
int create_new_file(const std::filesystem::path& path, FileAccess access);
// Writes up to `size` bytes of `data` to `fd`; how many it wrote, or -1.
std::ptrdiff_t write_some(int fd, const char* data, std::size_t size);
// Closes `fd`, whatever else went wrong with it.
void close_file(int fd);
// Forces what was written to `fd` to the disk and closes it; false when either failed.
bool sync_and_close(int fd);

// Moves `from` over `to` (an existing file is replaced) in the same folder, and returns only once
// the move itself is on the disk: a power cut after it can no longer bring back the old file, or
// leave neither. A move that cannot be made durable fails as one that could not be made.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kavrel
