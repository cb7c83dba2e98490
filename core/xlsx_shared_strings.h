// The shared string table. Short strings are kept as one block of text with offsets, so that a
// table of many tiny strings costs little more than its text. Long ones (a mailing's messages)
// are kept one by one, so that each can give way to the row that came to hold the same text:
// a table of long messages is then not held twice, once here and once in the rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/xml_stream.h"

namespace kavrel::xlsx {

class SharedStrings : public XmlHandler {
  public:
    // Makes room for the text of a table whose part inflates to `part_size` bytes: its strings
    // are no longer than that, so the block need not grow while it is read.
    void expect(std::uint64_t part_size);

    std::string_view at(std::string_view index_text) const;

    // Lets the table give up its own copy of a long string for `same`, when `same` holds the
    // same text and stays, unchanged and in place, for as long as the table is used.
    void rest_on(std::string_view index_text, const std::string& same);

    void start(const XmlName& name, const char**) override;
    void end(const XmlName& name) override;
    void text(std::string_view chunk) override;

  private:
    struct LongString {
        std::uint32_t index;
        std::string own;            // the table's copy, until it gives way to `stand_in`
        std::string_view stand_in;  // the same text, held elsewhere
        std::string_view text() const {
            return stand_in.empty() ? std::string_view(own) : stand_in;
        }
    };

    std::uint32_t parse_index(std::string_view index_text) const;

    // The position in `long_` of the long string of this index, or long_.size() when it is
    // none; `long_` is in the order of the indexes.
    std::size_t long_position(std::uint32_t index) const;

    // Refuses a table that would pass its memory budget with `more` bytes of string text.
    void reserve(std::size_t more) const;

    std::string text_;  // the budget keeps it below 4 GiB, so offsets fit in 32 bits
    std::vector<std::uint32_t> offsets_{0};  // string i is text_[offsets_[i], offsets_[i + 1])
    std::vector<LongString> long_;           // kept apart: their range in text_ is empty
    std::size_t long_bytes_ = 0;
    int phonetic_depth_ = 0;
    bool in_text_ = false;
};

}  // namespace kavrel::xlsx
