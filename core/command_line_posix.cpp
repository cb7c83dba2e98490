/*
 * Passes arguments on as the bytes they came in, since a POSIX path is itself a byte string.
 */
#include "core/command_line.h"

#include <algorithm>

#include <QFile>

namespace kavrel {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    // With an argc of 0 the range is empty instead of starting past its end.
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

std::filesystem::path argument_path(const std::string& argument) {
    return std::filesystem::path(argument);
}

std::string argument_text(const QString& text) {
    return QFile::encodeName(text).toStdString();
}

}  // namespace kavrel
