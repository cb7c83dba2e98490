/*
 * Builds the command line stored for starting at sign-in. The public functions come in narrow and
 * wide pairs that share one template each, so both widths follow the same quoting rules; command
 * quotes the program through quoted and appends the option.
 */
#include "core/startup.h"

namespace kavrel {
namespace {

template <class Char>
std::basic_string<Char> quoted(std::basic_string_view<Char> argument) {
    // The zero ends the list: find_first_of reads it as a null-terminated string and does not
    // search for it.
    const Char blanks[] = {Char(' '), Char('\t'), Char(0)};
    const bool enclose =
        argument.empty() || argument.find_first_of(blanks) != std::basic_string_view<Char>::npos;
    std::basic_string<Char> result;
    result.reserve(argument.size() + 2);
    if (enclose) {
        result.push_back(Char('"'));
    }
    // Backslashes mean something to the parser only in front of a double quote, so a run of
    // them is held back until the next character shows whether it must be doubled.
    std::size_t backslashes = 0;
    for (const Char c : argument) {
        if (c == Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == Char('"')) {
            // The held run is doubled and one more backslash escapes the quote: a\"b becomes
            // a\\\"b, three backslashes for one.
            result.append(2 * backslashes + 1, Char('\\'));
        } else {
            result.append(backslashes, Char('\\'));
        }
        result.push_back(c);
        backslashes = 0;
    }
    if (enclose) {
        result.append(2 * backslashes, Char('\\'));
        result.push_back(Char('"'));
    } else {
        result.append(backslashes, Char('\\'));
    }
    return result;
}

template <class Char>
std::basic_string<Char> command(std::basic_string_view<Char> program) {
    constexpr std::string_view option = "--minimized";
    std::basic_string<Char> result = quoted(program);
    result.push_back(Char(' '));
    result.append(option.begin(), option.end());
    return result;
}

}  // namespace

std::string quote_argument(std::string_view argument) {
    return quoted(argument);
}
std::wstring quote_argument(std::wstring_view argument) {
    return quoted(argument);
}

std::string autostart_command(std::string_view program) {
    return command(program);
}
std::wstring autostart_command(std::wstring_view program) {
    return command(program);
}

}  // namespace kavrel
