// Texts of the file format: "_xHHHH_" stands for the UTF-16 code unit HHHH (how writers keep
// control characters such as CR), with "_x005F_" escaping a literal underscore.
#pragma once

#include <string>
#include <string_view>

namespace kavrel::xlsx {

// Whether `text` may hold an escape: texts without one are their own decoded form.
inline bool has_escapes(std::string_view text) {
    return text.find("_x") != std::string_view::npos;
}

// `text` with its escapes decoded, in a string of its own size.
std::string unescape_text(std::string_view text);

}  // namespace kavrel::xlsx
