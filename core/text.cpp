#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>

#include <unicode/uchar.h>

#include "core/app_error.h"
#include "core/json.h"

namespace kavrel {

namespace {

const char* const WRONG_PHONE_FORM = "Телефон: +7 и 10 цифр либо международный номер.";
const char* const NO_PHONE = "Не указан телефон.";
const char* const BAD_EXCEL_PHONE = "Некорректный телефон в Excel.";
const char* const NO_MESSAGE_TEXT = "Введите текст сообщения.";
const char* const BAD_MESSAGE_ENCODING = "Некорректная кодировка сообщения.";
const char* const MESSAGE_TOO_LONG = "Сообщение длиннее 4000 единиц UTF-16.";

// Decodes one UTF-8 sequence at `text[pos]`; returns the code point and advances `pos`, or
// nothing (leaving `pos` alone) when the bytes there are not valid UTF-8.
inline std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos,
                                               bool allow_surrogates) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length;
    char32_t c;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // Two-byte sequences (Cyrillic among them) are the common case: no further checks apply.
        if (pos + 1 < text.size() && (byte(pos + 1) & 0xC0) == 0x80) {
            c = (char32_t{lead & 0x1Fu} << 6) | (byte(pos + 1) & 0x3Fu);
            pos += 2;
            return c;
        }
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (pos + length > text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        c = (c << 6) | (b & 0x3F);
    }
    const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    if (overlong || c > 0x10FFFF || (surrogate && !allow_surrogates)) {
        return std::nullopt;
    }
    pos += length;
    return c;
}

// What message_text needs to know of a text.
struct TextTally {
    bool valid = true;         // UTF-8 without encoded surrogates
    bool has_content = false;  // a character that is not white space
    bool has_cr = false;
    std::size_t utf16_units = 0;  // a CR LF pair counted as the one LF it becomes
};

// Tallies text[pos..] character by character, up to the first character that starts at or after
// `until`; with `until_content` it stops after the first character that is not white space, with
// `pos` just after it. Invalid UTF-8 ends it.
void tally_characters(std::string_view text, std::size_t& pos, bool until_content, TextTally& tally,
                      std::size_t until = std::string_view::npos) {
    while (pos < text.size() && pos < until && !(until_content && tally.has_content)) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        char32_t c = byte;
        if (byte < 0x80) {
            ++pos;
            if (byte == '\r') {
                tally.has_cr = true;
                if (pos < text.size() && text[pos] == '\n') {
                    ++pos;  // CR LF becomes one LF: one unit
                }
            }
        } else {
            const auto decoded = next_code_point(text, pos, false);
            if (!decoded) {
                tally.valid = false;
                return;
            }
            c = *decoded;
        }
        tally.has_content = tally.has_content || !is_space(c);
        tally.utf16_units += c >= 0x10000 ? 2 : 1;
    }
}

// Eight bytes of text as a number, the first in the lowest byte.
std::uint64_t load_word(const char* p) {
    const auto byte = [p](int i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24 | byte(4) << 32 | byte(5) << 40 |
           byte(6) << 48 | byte(7) << 56;
}

// Bit 7 of each byte of the result is set where that byte of `word` is 0: exact, since no sum
// carries from one byte into the next.
constexpr std::uint64_t zero_bytes(std::uint64_t word) {
    constexpr std::uint64_t high = 0x8080808080808080;
    return ~(((word & ~high) + ~high) | word) & high;
}

// How many bytes have bit 7 set in a mask of such bits: the multiplication adds them all up in
// the top byte (the machines the program runs on may have no popcount instruction).
constexpr std::size_t count_marks(std::uint64_t marks) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    return static_cast<std::size_t>(((marks >> 7) * ones) >> 56);
}

// The sum of the eight bytes of `lanes`, each of them up to 255.
constexpr std::size_t sum_lanes(std::uint64_t lanes) {
    constexpr std::uint64_t even = 0x00FF00FF00FF00FF;
    const std::uint64_t pairs = (lanes & even) + ((lanes >> 8) & even);
    return static_cast<std::size_t>((pairs * 0x0001000100010001) >> 48);
}

// Tallies text[pos..] to its end, eight bytes at a time wherever they are ASCII and two-byte
// sequences (Latin, Greek, Cyrillic and the like), the usual make of a message: there the bytes
// are valid exactly when a continuation byte follows each lead byte and nowhere else, and their
// UTF-16 length is their count of bytes that are no continuation, so no character needs
// decoding. A word of eight bytes that holds anything else (a three- or four-byte character such
// as "№" or an emoji, or invalid UTF-8) is tallied character by character, and the count by
// words resumes right after it. Most texts hold no CR: for them (`with_cr` false) the words are
// not searched for CR LF pairs.
template <bool with_cr>
void tally_words(std::string_view text, std::size_t pos, TextTally& tally) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t high = 0x8080808080808080;
    std::uint64_t lead_in = 0;  // bit 7: the previous word ended in a lead byte
    std::uint64_t cr_in = 0;    // bit 7: the previous word ended in a CR
    std::uint64_t any_cr = 0;
    std::size_t bytes = 0;  // counted by words, continuation bytes among them
    std::size_t continuations = 0;
    // Each byte counts the continuation bytes at its place in up to 255 words, before they are
    // added to `continuations`: a sum of all eight for every word would cost more.
    std::uint64_t continuation_lanes = 0;
    int words_in_lanes = 0;
    const auto add_lanes = [&] {
        continuations += sum_lanes(continuation_lanes);
        continuation_lanes = 0;
        words_in_lanes = 0;
    };
    std::size_t cr_lf_pairs = 0;
    while (pos < text.size()) {
        const std::size_t n = std::min<std::size_t>(8, text.size() - pos);
        // Byte i of the text is byte i of the word counted from the low end (which compiles to
        // one load on the machines the program runs on); a short last word is filled up with
        // zero bytes, which are no continuation bytes and are not counted.
        const auto byte = [&](std::size_t i) {
            return i < n ? std::uint64_t{static_cast<unsigned char>(text[pos + i])} : 0;
        };
        const std::uint64_t word = n == 8 ? load_word(text.data() + pos)
                                          : byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24 |
                                                byte(4) << 32 | byte(5) << 40 | byte(6) << 48 |
                                                byte(7) << 56;
        // Shifted left by one and two, bit 7 of each byte holds its bit 6 and bit 5.
        const std::uint64_t bit6 = word << 1;
        const std::uint64_t bit5 = word << 2;
        const std::uint64_t continuation = word & ~bit6 & high;  // 80..BF
        const std::uint64_t lead = word & bit6 & high;           // C0..FF
        // Leads that start no two-byte sequence: E0..FF, and C0 and C1 (overlong forms).
        const std::uint64_t not_pair = lead & (bit5 | zero_bytes(word & (ones * 0x1E)));
        if (((continuation ^ ((lead << 8) | lead_in)) | not_pair) != 0) {
            // A lead byte or a CR that ended the previous word belongs to what follows: it is
            // taken back from the count by words and tallied with it.
            std::size_t from = pos;
            if ((lead_in | cr_in) != 0) {
                --from;
                --bytes;
            }
            tally_characters(text, from, false, tally, pos + n);
            if (!tally.valid) {
                return;
            }
            // The tally stopped at the start of a character, after any LF of a CR LF pair.
            pos = from;
            lead_in = 0;
            cr_in = 0;
            continue;
        }
        lead_in = lead >> 56;
        bytes += n;
        continuation_lanes += continuation >> 7;
        if (++words_in_lanes == 255) {
            add_lanes();
        }
        if constexpr (with_cr) {
            const std::uint64_t cr = zero_bytes(word ^ (ones * '\r'));
            if ((cr | cr_in) != 0) {
                const std::uint64_t lf = zero_bytes(word ^ (ones * '\n'));
                cr_lf_pairs += count_marks(lf & ((cr << 8) | cr_in));
                any_cr |= cr;
            }
            cr_in = cr >> 56;
        }
        pos += n;
    }
    if (lead_in != 0) {
        tally.valid = false;  // the text ends in a lead byte
        return;
    }
    add_lanes();
    tally.utf16_units += bytes - continuations - cr_lf_pairs;
    tally.has_cr = tally.has_cr || any_cr != 0;
}

// Tallies text[pos..] to its end.
void tally_rest(std::string_view text, std::size_t pos, TextTally& tally) {
    const std::string_view rest = text.substr(pos);
    if (rest.find('\r') == std::string_view::npos) {
        tally_words<false>(text, pos, tally);
    } else {
        tally_words<true>(text, pos, tally);
    }
}

std::optional<std::u32string> decode(std::string_view text, bool allow_surrogates) {
    std::u32string result;
    result.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = next_code_point(text, pos, allow_surrogates);
        if (!c) {
            return std::nullopt;
        }
        result.push_back(*c);
    }
    return result;
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view text) {
    return decode(text, false);
}

std::optional<std::u32string> decode_utf8_lenient(std::string_view text) {
    return decode(text, true);
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string cut_text(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < limit && pos < text.size(); ++count) {
        if (!next_code_point(text, pos, true)) {
            ++pos;  // an invalid byte counts as one character
        }
    }
    return std::string(text.substr(0, pos));
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_space(std::string_view text) {
    // Walk code points so that a multi-byte space at either end is recognised; bytes that are
    // not valid UTF-8 are never white space.
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen_content = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const auto c = next_code_point(text, pos, true);
        if (!c) {
            ++pos;
        }
        if (!c || !is_space(*c)) {
            if (!seen_content) {
                begin = start;
                seen_content = true;
            }
            end = pos;
        }
    }
    return seen_content ? std::string(text.substr(begin, end - begin)) : std::string();
}

namespace {

// A Unicode decimal digit (general category Nd), of any script. ICU's table is the newer one of
// the libraries linked (Qt's stops at an older Unicode version), so new scripts' digits count.
// Among ASCII characters only 0 to 9 are such digits, which spares the table for them.
bool is_decimal_digit(char32_t c) {
    if (c < 0x80) {
        return c >= U'0' && c <= U'9';
    }
    return c <= 0x10FFFF && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// A character of a text of bytes (all of them ASCII) or of code points, as a code point.
template <class Char>
char32_t code_point(Char c) {
    return static_cast<std::make_unsigned_t<Char>>(c);
}

template <class Char>
bool all_decimal_digits(std::basic_string_view<Char> text) {
    for (const Char c : text) {
        if (!is_decimal_digit(code_point(c))) {
            return false;
        }
    }
    return true;
}

bool is_phone_separator(char32_t c) {
    if (c >= U'0' && c <= U'9') {
        return false;  // most characters of a number, spared the longer test
    }
    return is_space(c) || c == U'(' || c == U')' || c == U'.' || c == U'\u2013' || c == U'\u2014' ||
           c == U'-';
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const AppError& wrong_phone_form() {
    static const AppError error(WRONG_PHONE_FORM, status::unprocessable);
    return error;
}

// The text a phone value stands for, before cleaning.
std::string phone_source_text(const Json& value) {
    if (value.is_null() || value.is_discarded() || value.is_boolean()) {
        throw AppError(NO_PHONE, status::unprocessable);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number) {
            throw AppError(BAD_EXCEL_PHONE, status::unprocessable);
        }
        char digits[400];  // the largest double has 309 digits
        std::snprintf(digits, sizeof digits, "%.0f", number);
        return digits;
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_unsigned()) {
        return std::to_string(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return std::to_string(value.get<std::int64_t>());
    }
    return value.dump();
}

}  // namespace

namespace {

// The phone number in `decoded` cleaned, with its trunk prefix settled and its form checked; the
// same steps for a text of ASCII bytes (most numbers, spared decoding) and one of code points.
template <class Char>
std::basic_string<Char> normalised_phone(std::basic_string_view<Char> decoded) {
    std::basic_string<Char> text;
    text.reserve(decoded.size() + 1);
    for (const Char c : decoded) {
        if (!is_phone_separator(code_point(c))) {
            text.push_back(c);
        }
    }
    const std::basic_string_view<Char> cleaned = text;
    if (text.size() == 11 && text[0] == Char('8') && all_decimal_digits(cleaned)) {
        text[0] = Char('7');
    } else if (text.size() == 10 && all_decimal_digits(cleaned)) {
        text.insert(text.begin(), Char('7'));
    }
    std::basic_string_view<Char> digits = text;
    if (!digits.empty() && digits.front() == Char('+')) {
        digits.remove_prefix(1);
    }
    const bool valid = digits.size() >= 7 && digits.size() <= 15 && digits.front() >= Char('1') &&
                       digits.front() <= Char('9') && all_decimal_digits(digits);
    if (!valid) {
        throw wrong_phone_form();
    }
    return std::basic_string<Char>(digits);
}

}  // namespace

std::string phone_number(const Json& value) {
    const std::string source = phone_source_text(value);
    if (is_ascii(source)) {
        return normalised_phone(std::string_view(source));
    }
    const auto decoded = decode_utf8_lenient(source);
    if (!decoded) {
        throw wrong_phone_form();
    }
    return encode_utf8(normalised_phone(std::u32string_view(*decoded)));
}

namespace {

// Checks a message text: its encoding, its emptiness and its length; workbook mailings put up
// to 10,000 texts through here. Characters are decoded only up to the first that is not white
// space: after it only the encoding and the length matter, which the one- and two-byte
// stretches of a text show without decoding. An encoded surrogate or invalid UTF-8 is content,
// so the emptiness rule cannot apply before the encoding refusal for such a text. Returns
// whether the text holds a CR, which the message does not keep.
bool checked_message(const Json& value) {
    static const AppError empty(NO_MESSAGE_TEXT, status::unprocessable);
    static const AppError bad_encoding(BAD_MESSAGE_ENCODING, status::unprocessable);
    if (!value.is_string()) {
        throw empty;
    }
    const auto& raw = value.get_ref<const std::string&>();
    TextTally tally;
    std::size_t pos = 0;
    tally_characters(raw, pos, true, tally);
    if (tally.valid) {
        tally_rest(raw, pos, tally);
    }
    if (!tally.valid) {
        throw bad_encoding;
    }
    if (!tally.has_content) {
        throw empty;
    }
    if (tally.utf16_units > 4000) {
        throw AppError(MESSAGE_TOO_LONG, status::unprocessable);
    }
    return tally.has_cr;
}

// `raw` with each CR LF pair and each lone CR made one LF.
std::string lf_line_ends(const std::string& raw) {
    std::string text;
    text.reserve(raw.size());
    for (std::size_t pos = 0; pos < raw.size(); ++pos) {
        if (raw[pos] != '\r') {
            text.push_back(raw[pos]);
        } else {
            text.push_back('\n');
            if (pos + 1 < raw.size() && raw[pos + 1] == '\n') {
                ++pos;
            }
        }
    }
    return text;
}

}  // namespace

std::string message_text(const Json& value) {
    if (checked_message(value)) {
        return lf_line_ends(value.get_ref<const std::string&>());
    }
    return value.get_ref<const std::string&>();
}

std::string take_message_text(Json& value) {
    if (checked_message(value)) {
        return lf_line_ends(value.get_ref<const std::string&>());
    }
    return std::move(value.get_ref<std::string&>());
}

}  // namespace kavrel
