// The sheet, streamed cell by cell. A cell keeps its raw stored text only when the reader of the
// rows asks for it (and for shared string indexes); other cells only say whether they hold a
// value, so memory does not grow with a row's width or with the texts of unused columns.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/xlsx_format.h"
#include "core/xml_stream.h"

namespace kavrel::xlsx {

constexpr std::uint32_t MAX_COLUMN = 16384;  // XFD, the last column a sheet can have
// A sheet cell holds at most 32,767 characters; written out as "_xHHHH_" escapes they take seven
// bytes each. Kept cell texts and shared strings longer than this cannot come from a sheet.
constexpr std::size_t MAX_CELL_BYTES = 32'767 * 7;

struct RawCell {
    std::uint32_t column = 0;  // 1 for A
    std::string_view type;     // the cell's t attribute: "s", "n", "b", "str", ...
    bool has_value = false;    // it had a <v> or an inline string
    bool has_text = false;     // ... with at least one character in it
    std::string text;          // the stored text, when kept
};

// The column of a cell reference ("B7" is 2); one that names no cell is a damaged sheet.
std::uint32_t column_of(std::string_view reference);

// The cell type its t attribute names (null for the default, a number), as one of the types'
// own texts, which stay valid.
std::string_view cell_type(const char* t);

// The elements of the sheet the reader acts on.
enum class SheetElement { other, sheet_data, row, cell, value, inline_string, phonetic, text };

// The element of this local name. Told apart by length first: most are one to three letters
// long, and every element of a sheet passes through here twice.
inline SheetElement sheet_element(std::string_view local) {
    switch (local.size()) {
        case 1:
            return local[0] == 'c'   ? SheetElement::cell
                   : local[0] == 'v' ? SheetElement::value
                   : local[0] == 't' ? SheetElement::text
                                     : SheetElement::other;
        case 2:
            return local == "is" ? SheetElement::inline_string : SheetElement::other;
        case 3:
            return local == "row"   ? SheetElement::row
                   : local == "rPh" ? SheetElement::phonetic
                                    : SheetElement::other;
        case 9:
            return local == "sheetData" ? SheetElement::sheet_data : SheetElement::other;
        default:
            return SheetElement::other;
    }
}

// Feeds `Rows` the sheet's rows: row(number) when one starts, keeps(column) to ask whether a
// cell's text is needed, cell(raw cell) at the end of each cell (it may take the cell's text),
// row_end() at the end of a row.
// Rows and cells are only taken where the format puts them; a row or a cell opened inside
// another one is a damaged sheet.
template <class Rows>
class SheetHandler : public XmlHandler {
  public:
    explicit SheetHandler(Rows& rows) : rows_(rows) {}

    void start(const XmlName& name, const char** attributes) override {
        if (!is_spreadsheet(name.space)) {
            return;
        }
        switch (const SheetElement element = sheet_element(name.local)) {
            case SheetElement::sheet_data:
                in_sheet_data_ = true;
                break;
            case SheetElement::row:
                start_row(attributes);
                break;
            case SheetElement::cell:
                start_cell(attributes);
                break;
            case SheetElement::value:
            case SheetElement::inline_string:
                if (in_cell_) {
                    cell_.has_value = true;
                    in_value_ = element == SheetElement::value;
                }
                break;
            case SheetElement::phonetic:
                if (in_cell_) {
                    ++phonetic_depth_;
                }
                break;
            case SheetElement::text:
                if (in_cell_ && phonetic_depth_ == 0) {
                    in_value_ = true;
                }
                break;
            case SheetElement::other:
                break;
        }
    }

    void end(const XmlName& name) override {
        if (!is_spreadsheet(name.space)) {
            return;
        }
        switch (sheet_element(name.local)) {
            case SheetElement::sheet_data:
                in_sheet_data_ = false;
                break;
            case SheetElement::row:
                if (in_row_) {
                    in_row_ = false;
                    rows_.row_end();
                }
                break;
            case SheetElement::cell:
                if (in_cell_) {
                    in_cell_ = false;
                    in_value_ = false;
                    rows_.cell(cell_);
                }
                break;
            case SheetElement::value:
            case SheetElement::text:
                if (in_cell_) {
                    in_value_ = false;
                }
                break;
            case SheetElement::phonetic:
                if (in_cell_) {
                    --phonetic_depth_;
                }
                break;
            case SheetElement::inline_string:
            case SheetElement::other:
                break;
        }
    }

    void text(std::string_view chunk) override {
        if (!in_value_ || chunk.empty()) {
            return;
        }
        cell_.has_text = true;
        if (!keep_text_) {
            return;
        }
        if (chunk.size() > MAX_CELL_BYTES - cell_.text.size()) {
            damaged("a cell in row " + std::to_string(row_) + " longer than a cell can be");
        }
        cell_.text += chunk;
    }

  private:
    void start_row(const char** attributes) {
        if (in_row_) {
            damaged("a row inside row " + std::to_string(row_));
        }
        if (!in_sheet_data_) {
            return;
        }
        const char* r = attribute(attributes, "r");
        std::optional<std::uint32_t> number;
        if (r) {
            number = parse_unsigned(r);
        } else if (row_ < std::numeric_limits<std::uint32_t>::max()) {
            number = row_ + 1;
        }
        if (!number || *number <= row_) {
            damaged("row number " + std::string(r ? r : "") + " after row " + std::to_string(row_));
        }
        row_ = *number;
        column_ = 0;
        cells_in_row_ = 0;
        in_row_ = true;
        rows_.row(row_);
    }

    void start_cell(const char** attributes) {
        if (in_cell_) {
            damaged("a cell inside a cell in row " + std::to_string(row_));
        }
        if (!in_row_) {
            return;
        }
        // Repeated references keep a row at one cell per column, but each still costs its
        // parsing: a row cannot hold more cells than a sheet has columns.
        if (++cells_in_row_ > MAX_COLUMN) {
            damaged("row " + std::to_string(row_) + " holds more cells than a row has columns");
        }
        const char* r = attribute(attributes, "r");
        column_ = r ? column_of(r) : column_ + 1;
        if (column_ > MAX_COLUMN) {
            damaged("column past the last one");
        }
        cell_.column = column_;
        cell_.type = cell_type(attribute(attributes, "t"));
        cell_.has_value = false;
        cell_.has_text = false;
        cell_.text.clear();
        keep_text_ = cell_.type == "s" || rows_.keeps(column_);
        phonetic_depth_ = 0;
        in_cell_ = true;
    }

    Rows& rows_;
    std::uint32_t row_ = 0;
    std::uint32_t column_ = 0;
    std::uint32_t cells_in_row_ = 0;
    RawCell cell_;  // reused from cell to cell, with its text's storage
    bool in_sheet_data_ = false;
    bool in_row_ = false;
    bool in_cell_ = false;
    bool in_value_ = false;
    bool keep_text_ = false;
    int phonetic_depth_ = 0;
};

}  // namespace kavrel::xlsx
