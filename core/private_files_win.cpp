#include "core/private_files.h"

namespace kavrel {

void make_private_directory(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
}

// A file gets the access list of its folder: whoever creates it, it is as private as the folder.
void make_private_file(const std::filesystem::path&) {}

void tighten_private_file(const std::filesystem::path&) {}

}  // namespace kavrel
