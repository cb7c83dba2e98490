/*
 * Reads the process's own wide command line, ignoring the argc and argv it is given, and converts
 * between UTF-8, QString and path.
 */
#include "core/command_line.h"

// shellapi.h needs windows.h before it.
#include <windows.h>

#include <shellapi.h>

#include "core/qt_paths.h"

namespace kavrel {

std::vector<std::string> command_line_arguments(int /*argc*/, char** /*argv*/) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    // Index 0 is the program path; a failed parse gives null and so an empty list.
    for (int i = 1; wide && i < count; ++i) {
        arguments.push_back(QString::fromWCharArray(wide[i]).toStdString());
    }
    ::LocalFree(wide);
    return arguments;
}

std::filesystem::path argument_path(const std::string& argument) {
    return path_from(QString::fromStdString(argument));
}

std::string argument_text(const QString& text) {
    return text.toStdString();
}

}  // namespace kavrel
