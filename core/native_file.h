// The steps of atomic_bytes that speak to the system directly, one implementation for each kind
// of system: they differ in their calls and in what it takes to make a step survive a power cut.
#pragma once

#include <filesystem>

namespace kavrel {

// Moves `from` over `to` (an existing file is replaced) in the same folder, and returns only once
// the move itself is on the disk: a power cut after it can no longer bring back the old file, or
// leave neither. A move that cannot be made durable fails as one that could not be made.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kavrel
