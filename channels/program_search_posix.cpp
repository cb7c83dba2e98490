/*
 * Answers the Node.js search through POSIX calls, Linux's /proc and the environment.
 */
#include "channels/program_search.h"

#include <cstdlib>
#include <system_error>

#include <unistd.h>

namespace kavrel {

const char* const NODE_PROGRAM = "node";
const std::filesystem::path::value_type PATH_SEPARATOR = ':';

bool is_program(const std::filesystem::path& path) {
    std::error_code error;
    // The error code overload turns a failed file check into false, and X_OK alone would also
    // accept a folder.
    return std::filesystem::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0;
}

std::filesystem::path executable_directory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::filesystem::path::string_type path_variable() {
    const char* value = std::getenv("PATH");
    return value ? value : "";
}

}  // namespace kavrel
