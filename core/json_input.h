// JSON text that comes from outside the program (the site's answers, MAX frames, the bridge's
// lines, the profile's document), read without trusting its shape.
//
// The library builds nested values, copies them and writes them out by recursion, one stack frame
// per level: a text a few ten thousand levels deep, well under any size limit, overflows the
// stack (at about 10,000 levels on the 2 MiB of a Windows thread). So the nesting is counted first,
// by a flat scan that follows strings and their escapes, and a text deeper than any real peer
// writes is refused before the parser sees it. The library also reads a NUL byte as the end of the
// text, which would let a value followed by one and anything after it pass as whole: a NUL is
// refused too, so only white space may follow the value.
#pragma once

#include <string_view>

#include "core/json.h"

namespace kavrel {

// The deepest nesting of arrays and objects accepted from outside: far beyond what any real
// answer, frame or document uses, and far below what the stack holds.
inline constexpr int JSON_DEPTH_LIMIT = 64;

// `text` as a JSON value, or a discarded value (`is_discarded()`, as the library gives for a text
// it cannot read) when it is no JSON text, holds anything but white space after its value, or
// nests arrays and objects deeper than JSON_DEPTH_LIMIT.
Json parse_outside_json(std::string_view text);

}  // namespace kavrel
