// The reading of an enum from its stored word: each enum keeps its words in one table, in the
// order of its values, and is read back through that table alone.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kavrel {

// The value whose word `text` is, or nothing for a word that names none.
template <class Enum, std::size_t N>
constexpr std::optional<Enum> enum_of_word(const std::array<std::string_view, N>& words,
                                           std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == text) {
            return static_cast<Enum>(i);
        }
    }
    return std::nullopt;
}

}  // namespace kavrel
