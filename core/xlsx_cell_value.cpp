/*
 * Turns a raw sheet cell into a typed value and, when it has to be shown, that value back into
 * text. cell_value chooses by the cell's type code: shared strings are looked up, numbers parsed,
 * other texts unescaped, and malformed numbers or booleans go to damaged. plain prefers a text
 * value, then the stored text, and only then formats the value itself. holds_value answers without
 * converting anything.
 */
#include "core/xlsx_cell_value.h"

#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "core/xlsx_escapes.h"
#include "core/xlsx_format.h"
#include "core/xlsx_shared_strings.h"
#include "core/xlsx_sheet.h"

namespace kavrel::xlsx {

namespace {

// The plain form of a value that is not a text.
std::string plain_text(const Json& value) {
    if (value.is_null()) {
        return {};
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "TRUE" : "FALSE";
    }
    if (!value.is_number_float()) {
        return value.dump();
    }
    const double number = value.get<double>();
    char digits[512];  // room for the 309 digits of the largest double, or 0.000...1
    // Negative zero compares equal too, so it shows as 0 and not -0.
    if (number == 0) {
        return "0";
    }
    if (std::trunc(number) == number) {
        std::snprintf(digits, sizeof digits, "%.0f", number);
        return digits;
    }
    // Gives the shortest digits that read back as the same double, without an exponent: 0.1 stays
    // 0.1. No terminator is written, so the length comes from result.ptr.
    const auto result =
        std::to_chars(digits, digits + sizeof digits, number, std::chars_format::fixed);
    return std::string(digits, result.ptr);
}

// A numeric cell's value. A number too large or too small for a double (1E+400) is that row's
// problem, not the file's: it becomes not-a-number, which the phone validator refuses, and
// keeps its stored text for the preview.
CellValue number_value(std::string_view stored) {
    // from_chars accepts neither leading spaces nor a plus sign.
    while (!stored.empty() && (stored.front() == ' ' || stored.front() == '+')) {
        stored.remove_prefix(1);
    }
    while (!stored.empty() && stored.back() == ' ') {
        stored.remove_suffix(1);
    }
    const char* first = stored.data();
    const char* last = first + stored.size();
    std::int64_t integer = 0;
    // Integers are tried first, which keeps long ones exact beyond 2^53. For 12.5 the parse stops
    // at the point, so end differs from last and the double is tried.
    if (auto [end, error] = std::from_chars(first, last, integer);
        error == std::errc() && end == last) {
        return {integer, {}};
    }
    double number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error == std::errc::result_out_of_range && end == last) {
        return {std::numeric_limits<double>::quiet_NaN(), std::string(stored)};
    }
    // isfinite is needed because from_chars also accepts inf and nan.
    if (stored.empty() || error != std::errc() || end != last || !std::isfinite(number)) {
        damaged("number " + std::string(stored));
    }
    return {number, {}};
}

CellValue text_value(std::string text) {
    if (text.empty()) {
        return {};
    }
    return {Json(std::move(text)), {}};
}

}  // namespace

std::string CellValue::plain() && {
    if (value.is_string()) {
        return std::move(value.get_ref<std::string&>());
    }
    return text.empty() ? plain_text(value) : std::move(text);
}

CellValue cell_value(const RawCell& cell, const SharedStrings& strings) {
    if (!cell.has_value || cell.type == "e") {
        return {};
    }
    if (cell.type == "s") {
        return text_value(std::string(strings.at(cell.text)));
    }
    if (cell.type == "n") {
        return cell.text.empty() ? CellValue{} : number_value(cell.text);
    }
    if (cell.type == "b") {
        if (cell.text == "1" || cell.text == "true") {
            return {true, {}};
        }
        if (cell.text == "0" || cell.text == "false") {
            return {false, {}};
        }
        damaged("boolean " + cell.text);
    }
    if (cell.type == "d") {
        // An empty date has to be null: an object with no stored text would come out of plain as
        // {}.
        return cell.text.empty() ? CellValue{} : CellValue{Json::object(), cell.text};
    }
    return text_value(unescape_text(cell.text));
}

bool holds_value(const RawCell& cell, const SharedStrings& strings) {
    if (!cell.has_value || cell.type == "e") {
        return false;
    }
    // A shared string's cell text is an index, so emptiness is judged on the string it refers to.
    return cell.type == "s" ? !strings.at(cell.text).empty() : cell.has_text;
}

std::string case_fold(std::string_view text) {
    std::string folded;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .foldCase(U_FOLD_CASE_DEFAULT)
        .toUTF8String(folded);
    return folded;
}

}  // namespace kavrel::xlsx
