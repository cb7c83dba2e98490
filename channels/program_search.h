// What finding Node.js for the bridge needs from the system: the name of its program file,
// whether a file can be run, the folder of the running executable and the search path as the
// system keeps it.
#pragma once

#include <filesystem>

namespace kavrel {

// The file name of Node.js's program.
extern const char* const NODE_PROGRAM;
// The character between two entries of the search path.
extern const std::filesystem::path::value_type PATH_SEPARATOR;

// Whether `path` is a regular file that this user may run.
bool is_program(const std::filesystem::path& path);
// The folder of the running executable.
std::filesystem::path executable_directory();
// The PATH environment variable as the system keeps it (empty when unset).
std::filesystem::path::string_type path_variable();

}  // namespace kavrel
