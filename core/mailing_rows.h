// From sheet rows to mailing rows: the header's phone and message columns, each data row's
// validated pair (or the reason it cannot be sent), and repeated pairs marked.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "core/excel_io.h"
#include "core/xlsx_sheet.h"

namespace kavrel::xlsx {

class SharedStrings;

// The columns of a row that hold a value, where a later cell of a column replaces an earlier
// one. Clearing costs a step for each column set since the last clear, not one for each column
// a row can have.
class FilledColumns {
  public:
    void set(std::uint32_t column, bool filled);
    bool any() const { return count_ > 0; }
    void clear();

  private:
    std::bitset<MAX_COLUMN + 1> filled_;
    std::vector<std::uint32_t> set_;  // the columns set since the last clear
    std::uint32_t count_ = 0;
};

// The valid rows' pairs of phone and text, as indexes into the rows, in a table of open
// addressing: a probe is a look at one slot of an array, where a node-based set would chase
// pointers scattered among the rows' texts. No copies of the texts are made.
class ValidPairs {
  public:
    explicit ValidPairs(const std::vector<ExcelRow>& rows) : rows_(rows) {}

    // Adds rows[row]; false when an earlier row holds the same pair.
    bool insert(std::size_t row);

  private:
    struct Slot {
        std::uint32_t row_after = 0;  // the row's index plus one; 0 for an empty slot
        std::uint32_t hash = 0;       // the low bits of the pair's hash
    };

    void grow();

    const std::vector<ExcelRow>& rows_;
    std::vector<Slot> slots_ = std::vector<Slot>(16);  // a power of two, at most half full
    std::size_t used_ = 0;
};

// The rows a SheetHandler feeds.
class MailingRows {
  public:
    // The rows' messages stand in for the table's long strings, so the rows must stay where
    // they are: room for every data row a sheet may have is made at once.
    explicit MailingRows(SharedStrings& strings);

    void row(std::uint32_t number);

    bool keeps(std::uint32_t column) const {
        return number_ == 1 || column == phone_column_ || column == message_column_;
    }

    // Takes what it keeps of `cell`, which the sheet's reader fills afresh for the next one.
    void cell(RawCell& cell);

    void row_end();

    std::vector<ExcelRow> finish();

  private:
    struct Kept {
        explicit Kept(const std::uint32_t& header_column) : column(header_column) {}
        const std::uint32_t& column;  // the header's column, once the header is read
        bool present = false;
        RawCell cell;  // reused from row to row
    };

    void add_header_cell(const RawCell& cell);
    void take_header();
    void add_row();

    SharedStrings& strings_;
    std::uint32_t phone_column_ = 0;
    std::uint32_t message_column_ = 0;
    bool header_taken_ = false;
    std::uint32_t number_ = 0;  // the row being read
    Kept phone_{phone_column_};
    Kept message_{message_column_};
    FilledColumns filled_;  // the columns of this row that hold a value
    std::vector<ExcelRow> rows_;
    ValidPairs valid_pairs_{rows_};
};

}  // namespace kavrel::xlsx
