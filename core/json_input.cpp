#include "core/json_input.h"

namespace kavrel {

namespace {

// False when `text` nests arrays and objects deeper than the limit outside its strings, or holds a
// NUL byte there (inside a string the parser refuses one itself). A text that is no JSON at all
// may pass: the parser refuses it then.
bool is_shallow_and_whole(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > JSON_DEPTH_LIMIT) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == '\0') {
            return false;
        }
    }
    return true;
}

}  // namespace

Json parse_outside_json(std::string_view text) {
    if (!is_shallow_and_whole(text)) {
        return Json(Json::value_t::discarded);
    }
    return Json::parse(text, nullptr, false);
}

}  // namespace kavrel
