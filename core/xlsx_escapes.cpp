/*
 * Decodes the escapes of a text into UTF-8 in one left-to-right pass, where escaped_unit
 * recognises one escape at a position and unescape_text joins surrogate pairs and copies
 * everything else byte by byte.
 */
#include "core/xlsx_escapes.h"

#include <charconv>
#include <optional>

#include "core/text.h"

namespace kavrel::xlsx {

namespace {

std::optional<char16_t> escaped_unit(std::string_view text, std::size_t at) {
    // The length test comes first, so an offset at or past the end, as after a final high half, is
    // refused before any indexing.
    if (at + 7 > text.size() || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') {
        return std::nullopt;
    }
    unsigned value = 0;
    const char* first = text.data() + at + 2;
    const auto [end, error] = std::from_chars(first, first + 4, value, 16);
    if (error != std::errc() || end != first + 4) {
        return std::nullopt;
    }
    return static_cast<char16_t>(value);
}

}  // namespace

std::string unescape_text(std::string_view text) {
    if (!has_escapes(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    std::u32string code_point(1, U'\0');
    for (std::size_t i = 0; i < text.size();) {
        const auto unit = escaped_unit(text, i);
        if (!unit) {
            out.push_back(text[i++]);
            continue;
        }
        char32_t c = *unit;
        std::size_t length = 7;
        if (c >= 0xD800 && c <= 0xDBFF) {
            const auto low = escaped_unit(text, i + 7);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                out.push_back(text[i++]);  // an unpaired half stays as written
                continue;
            }
            // For example, D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
            length = 14;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            out.push_back(text[i++]);
            continue;
        }
        code_point[0] = c;
        out += encode_utf8(code_point);
        // Decoded output is not scanned again: in _x005F_x000D_ the first seven characters become
        // an underscore and x000D_ is copied, leaving the literal _x000D_.
        i += length;
    }
    return out;
}

}  // namespace kavrel::xlsx
