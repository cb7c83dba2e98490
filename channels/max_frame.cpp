/*
 * Turns MAX error codes into AppErrors and converts frames between text and JSON. A received
 * payload is normalised to an object, so the connection can read its members without checking the
 * type first. Requests go through a recursive writer that puts a space after each comma and colon,
 * which the JSON library's compact dump leaves out. Error codes are tried against the pattern
 * groups in table order, and a code that fits none becomes a bad gateway error.
 */
#include "channels/max_frame.h"

#include <array>
#include <vector>

#include "core/json_input.h"
#include "core/text.h"

namespace kavrel {

namespace {

// ---- protocol_error

// Whether `pattern` (where '.' stands for any one code point but a line feed) occurs anywhere in
// `text`, ASCII letters compared without case.
bool contains_pattern(std::u32string_view text, std::string_view pattern) {
    // Only the text is folded, so patterns must be written in lower case. "Too_Many" fits
    // "too.many", but "toomany" does not, since the dot needs a character.
    const auto fold = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    // Adding on the left keeps the unsigned sizes from wrapping when the text is shorter than the
    // pattern.
    for (std::size_t start = 0; start + pattern.size() <= text.size(); ++start) {
        std::size_t i = 0;
        for (; i < pattern.size(); ++i) {
            const char32_t c = text[start + i];
            const bool matches =
                pattern[i] == '.' ? c != U'\n' : fold(c) == static_cast<char32_t>(pattern[i]);
            if (!matches) {
                break;
            }
        }
        if (i == pattern.size()) {
            return true;
        }
    }
    return false;
}

struct ErrorGroup {
    std::vector<std::string_view> patterns;
    const char* message;
    int status;
};

// The first group that fits wins, so order matters: "auth.limit" is reported as too many requests,
// not as an invalid session.
const std::array<ErrorGroup, 4> ERROR_GROUPS{{
    {{"limit", "flood", "too.many", "captcha", "block"},
     "MAX ограничил запросы. Проверьте официальное приложение. Код: ",
     status::too_many_requests},
    {{"not.found", "phone.invalid"}, "Получатель не найден в MAX. Код: ", status::unprocessable},
    {{"login", "auth", "token"},
     "Сеанс MAX недействителен. Подключитесь по QR заново. Код: ",
     status::unauthorized},
    {{"forbidden", "privacy", "denied"}, "MAX запретил операцию. Код: ", status::forbidden},
}};

// ---- frames

void write_json(const Json& value, std::string& out) {
    // Containers recurse and scalars are dumped whole, so {"a":[1,2]} comes out as {"a": [1, 2]}.
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            out += first ? "" : ", ";
            first = false;
            // Dumping the key as a JSON string adds its quotes and escapes; the false leaves
            // non-ASCII letters as UTF-8.
            out += Json(key).dump(-1, ' ', false);
            out += ": ";
            write_json(member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            out += first ? "" : ", ";
            first = false;
            write_json(element, out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false);
    }
}

}  // namespace

AppError protocol_error(std::string_view code) {
    // When decoding gives nothing, the text is empty, no pattern fits and the fallback below
    // applies. Matching uses the whole code; only the message carries the cut one.
    const std::u32string text = decode_utf8_lenient(code).value_or(std::u32string());
    const std::string cut = cut_text(code, 100);
    for (const ErrorGroup& group : ERROR_GROUPS) {
        for (const std::string_view pattern : group.patterns) {
            if (contains_pattern(text, pattern)) {
                return AppError(group.message + cut, group.status);
            }
        }
    }
    return AppError("MAX отклонил запрос. Код: " + cut, status::bad_gateway);
}

std::optional<MaxFrame> read_max_frame(std::string_view text) {
    Json parsed = parse_outside_json(text);
    if (!parsed.is_object()) {
        return std::nullopt;  // also a parse failure, which gives a discarded value
    }
    MaxFrame frame;
    // A missing `seq` or `opcode` becomes null and does not reject the frame.
    frame.seq = parsed.value("seq", Json());
    frame.opcode = parsed.value("opcode", Json());
    Json payload = parsed.contains("payload") ? std::move(parsed["payload"]) : Json();
    // A payload that is not true (null, false, zero, an empty text, array or object) stands for
    // an empty one, as where MAX leaves it out.
    if (!json_truthy(payload)) {
        payload = Json::object();
    } else if (!payload.is_object()) {
        // A payload such as [1] or "x" has content but no members to read, so the whole frame is
        // dropped.
        return std::nullopt;
    }
    frame.payload = std::move(payload);
    return frame;
}

std::string max_frame_text(int seq, int opcode, const Json& payload) {
    std::string text;
    write_json(
        Json{{"ver", 11}, {"cmd", 0}, {"seq", seq}, {"opcode", opcode}, {"payload", payload}},
        text);
    return text;
}

}  // namespace kavrel
