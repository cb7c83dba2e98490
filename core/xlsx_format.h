// What every unit of the workbook reader shares: the one failure of a damaged package, and the
// unsigned numbers its parts are full of (row numbers, shared string indexes, the active tab).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/excel_io.h"

namespace kavrel::xlsx {

[[noreturn]] inline void damaged(const std::string& what) {
    throw WorkbookError("damaged workbook: " + what);
}

inline std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace kavrel::xlsx
