/*
 * Turns a cell's reference into a column number and its type attribute into one of a fixed set of
 * texts, and reports a damaged workbook for what fits neither.
 */
#include "core/xlsx_sheet.h"

namespace kavrel::xlsx {

std::uint32_t column_of(std::string_view reference) {
    std::uint32_t column = 0;
    std::size_t i = 0;
    // Reading at most three letters keeps the column from overflowing. "AB12" gives 1 * 26 + 2 =
    // 28; a fourth letter is left to the row number and fails there.
    for (; i < reference.size() && i < 3; ++i) {
        const char c = reference[i];
        if (c >= 'A' && c <= 'Z') {
            column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
        } else if (c >= 'a' && c <= 'z') {
            column = column * 26 + static_cast<std::uint32_t>(c - 'a' + 1);
        } else {
            break;
        }
    }
    if (i == 0 || column > MAX_COLUMN || !parse_unsigned(reference.substr(i))) {
        damaged("cell reference " + std::string(reference));
    }
    return column;
}

std::string_view cell_type(const char* t) {
    static constexpr std::string_view types[] = {"n", "s", "str", "inlineStr", "b", "e", "d"};
    if (!t) {
        return types[0];
    }
    for (const auto type : types) {
        if (is_name(t, type)) {
            return type;
        }
    }
    damaged("cell type " + std::string(t));
}

}  // namespace kavrel::xlsx
