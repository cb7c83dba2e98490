// The program's own command line, in the form paths are made from and back: on Windows the
// narrow argv is in the ANSI code page, which loses every character outside it, so the wide
// command line is read instead and travels as UTF-8; elsewhere the arguments are the file-name
// encoding's bytes as they came.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <QString>

namespace kavrel {

// The arguments after the program path.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The path that an argument names.
std::filesystem::path argument_path(const std::string& argument);

// A file name as an argument of the command line.
std::string argument_text(const QString& text);

}  // namespace kavrel
