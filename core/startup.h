// Registration of the program to start when the current user signs in to Windows: one REG_SZ
// value under the user's Run key, whose command starts this very executable with --minimized so
// that it comes up in the tray. Only the user's switch writes it and nothing reads it back: the
// switch shows what the profile stored after the last change that succeeded, and a program that
// was moved keeps its old command until the switch is turned on again.
#pragma once

#include <string>
#include <string_view>

#include "build_settings.h"

namespace kavrel {

// Where the registration lives, under HKEY_CURRENT_USER.
inline constexpr std::wstring_view AUTOSTART_RUN_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::wstring_view AUTOSTART_VALUE_NAME = build_settings::site_name_wide;

// Writes the value (enabled), replacing an earlier one of that name, or deletes it; a value that
// is already absent counts as deleted. Every failure reaches the caller as a std::system_error
// carrying the platform's own error code, with the registry left as it was. On systems other
// than Windows there is no such registration and the call always fails, changing nothing.
void set_autostart(bool enabled);

// `argument` written so that the Microsoft C runtime's command-line parser reads it back
// unchanged: in double quotes only when it is empty or holds a space or a tab, a double quote
// escaped with a backslash, backslashes doubled only where they stand before a double quote
// (the closing one included).
std::string quote_argument(std::string_view argument);
std::wstring quote_argument(std::wstring_view argument);

// The command the registration holds for the executable at `program`: the program and
// "--minimized", each quoted as above, joined by one space.
std::string autostart_command(std::string_view program);
std::wstring autostart_command(std::wstring_view program);

}  // namespace kavrel
