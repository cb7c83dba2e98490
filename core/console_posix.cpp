/*
 * Writes the text to the chosen standard stream and flushes it at once.
 */
#include <iostream>

#include "core/console.h"

namespace kavrel {

void print_to_user(ConsoleStream stream, std::string_view text) {
    std::ostream& out = stream == ConsoleStream::output ? std::cout : std::cerr;
    out << text << std::flush;
}

}  // namespace kavrel
