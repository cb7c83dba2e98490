#include "core/xlsx_shared_strings.h"

#include <algorithm>

#include "core/xlsx_escapes.h"
#include "core/xlsx_format.h"

namespace kavrel::xlsx {

namespace {

// The shared string table is held in memory (text and a four-byte offset per string); far above
// any workbook a spreadsheet program can open, it stops a table that only claims to be huge.
constexpr std::size_t MAX_SHARED_STRINGS_BYTES = std::size_t{1} << 30;

// From this size on a string is kept on its own; its allocation then costs a few per cent.
constexpr std::size_t LONG_SHARED_STRING = 1024;

}  // namespace

void SharedStrings::expect(std::uint64_t part_size) {
    text_.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(part_size, MAX_SHARED_STRINGS_BYTES)));
}

std::string_view SharedStrings::at(std::string_view index_text) const {
    const std::uint32_t index = parse_index(index_text);
    const std::string_view text =
        std::string_view(text_).substr(offsets_[index], offsets_[index + 1] - offsets_[index]);
    if (!text.empty()) {
        return text;
    }
    const std::size_t position = long_position(index);
    return position < long_.size() ? long_[position].text() : std::string_view();
}

void SharedStrings::rest_on(std::string_view index_text, const std::string& same) {
    const std::size_t position = long_position(parse_index(index_text));
    if (position == long_.size()) {
        return;
    }
    LongString& entry = long_[position];
    if (entry.stand_in.empty() && entry.own == same) {
        entry.stand_in = same;
        long_bytes_ -= entry.own.size();
        std::string().swap(entry.own);
    }
}

void SharedStrings::start(const XmlName& name, const char**) {
    if (!is_spreadsheet(name.space)) {
        return;
    }
    if (name.local == "si") {
        text_.resize(offsets_.back());  // text kept outside a string item belongs to none
        phonetic_depth_ = 0;
        in_text_ = false;
    } else if (name.local == "rPh") {
        ++phonetic_depth_;  // reading aids for East Asian text, not part of the value
    } else if (name.local == "t" && phonetic_depth_ == 0) {
        in_text_ = true;
    }
}

void SharedStrings::end(const XmlName& name) {
    if (!is_spreadsheet(name.space)) {
        return;
    }
    if (name.local == "si") {
        // The item's text was kept as it is stored, after the strings read before it.
        const std::size_t start = offsets_.back();
        const std::string_view stored = std::string_view(text_).substr(start);
        if (stored.size() >= LONG_SHARED_STRING) {
            std::string text = unescape_text(stored);
            text_.resize(start);
            long_bytes_ += text.size();
            long_.push_back({static_cast<std::uint32_t>(offsets_.size() - 1), std::move(text), {}});
        } else if (has_escapes(stored)) {
            text_.replace(start, std::string::npos, unescape_text(stored));
        }
        reserve(0);
        offsets_.push_back(static_cast<std::uint32_t>(text_.size()));
    } else if (name.local == "rPh") {
        --phonetic_depth_;
    } else if (name.local == "t") {
        in_text_ = false;
    }
}

void SharedStrings::text(std::string_view chunk) {
    if (in_text_) {
        reserve(chunk.size());
        text_ += chunk;
    }
}

std::uint32_t SharedStrings::parse_index(std::string_view index_text) const {
    const auto index = parse_unsigned(index_text);
    // There is one offset more than there are strings. The index is compared as it is:
    // adding one to it could wrap around.
    if (!index || *index >= offsets_.size() - 1) {
        damaged("shared string index " + std::string(index_text));
    }
    return *index;
}

std::size_t SharedStrings::long_position(std::uint32_t index) const {
    const auto found = std::lower_bound(
        long_.begin(), long_.end(), index,
        [](const LongString& entry, std::uint32_t wanted) { return entry.index < wanted; });
    return found != long_.end() && found->index == index
               ? static_cast<std::size_t>(found - long_.begin())
               : long_.size();
}

void SharedStrings::reserve(std::size_t more) const {
    const std::size_t held = text_.size() + long_bytes_ +
                             sizeof(std::uint32_t) * (offsets_.size() + 1) +
                             sizeof(LongString) * long_.size();
    if (more > MAX_SHARED_STRINGS_BYTES - held) {
        damaged("shared strings past " + std::to_string(MAX_SHARED_STRINGS_BYTES) + " bytes");
    }
}

}  // namespace kavrel::xlsx
