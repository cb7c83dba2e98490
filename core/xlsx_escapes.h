// Texts of the file format: "_xHHHH_" stands for the UTF-16 code unit HHHH (how writers keep
// control characters such as CR), with "_x005F_" escaping a literal underscore.
#pragma once

#include <string>
#include <string_view>

namespace kavrel::xlsx {

// Appends `text` to `out` with its escapes decoded.
void append_unescaped(std::string& out, std::string_view text);

// `text` with its escapes decoded, in a string of its own size.
std::string unescape_text(std::string_view text);

}  // namespace kavrel::xlsx
