// The command line's own answers (the help, a refused line) for the user who started the
// program. On Windows the program is a GUI one, so that no console window stands beside the tray
// icon (closing it would end the worker mid-send); such a program has no console of its own, and
// its answers have to find the user another way.
#pragma once

#include <string_view>

namespace kavrel {

enum class ConsoleStream { output, error };

// Writes UTF-8 text to the standard output or the standard error. On Windows that is the file or
// pipe the stream was redirected to, else the console of the program that started this one; when
// there is neither (started from the desktop), a message box shows the text.
void print_to_user(ConsoleStream stream, std::string_view text);

}  // namespace kavrel
