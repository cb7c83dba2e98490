// Text as the program handles it: UTF-8 in and out, white space in the Unicode sense, failure
// texts cut to a length, and the validators of a phone number and a message text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.h"

namespace kavrel {

// Texts that come from failures are cut to this many code points before they are stored or shown.
inline constexpr std::size_t FAILURE_TEXT_LIMIT = 1000;

// The first `limit` code points of UTF-8 text (invalid bytes count as one each and are kept).
std::string cut_text(std::string_view text, std::size_t limit = FAILURE_TEXT_LIMIT);

// Unicode white space as the validators, the profile and the workbook reader understand it:
// U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool is_space(char32_t c);
// `text` without leading and trailing white space of that set.
std::string trim_space(std::string_view text);

// UTF-8 <-> code points. `decode_utf8` refuses invalid UTF-8 (including encoded surrogates) by
// returning nothing; `decode_utf8_lenient` accepts encoded surrogates (as JSON texts can carry
// them) but refuses everything else that is invalid.
std::optional<std::u32string> decode_utf8(std::string_view text);
std::optional<std::u32string> decode_utf8_lenient(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// Validators. A null (or discarded) value stands for an absent one.
std::string phone_number(const Json& value);
std::string message_text(const Json& value);
// The same, moving the text out of `value` where it needs no change; `value` is left as it was
// when the text is refused.
std::string take_message_text(Json& value);

}  // namespace kavrel
