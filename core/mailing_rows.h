// From sheet rows to mailing rows: the header's phone and message columns, each data row's
// validated pair (or the reason it cannot be sent), and repeated pairs marked.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/excel_io.h"
#include "core/xlsx_sheet.h"

namespace kavrel::xlsx {

class SharedStrings;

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

    // The valid rows seen so far, as indexes into rows_, hashed and compared by their pair of
    // phone and text: no copies of the texts are made.
    struct PairHash {
        const std::vector<ExcelRow>& rows;
        std::size_t operator()(std::size_t i) const {
            const std::hash<std::string> hash;
            return hash(rows[i].phone) * 31 + hash(rows[i].message);
        }
    };
    struct SamePair {
        const std::vector<ExcelRow>& rows;
        bool operator()(std::size_t a, std::size_t b) const {
            return rows[a].phone == rows[b].phone && rows[a].message == rows[b].message;
        }
    };

    SharedStrings& strings_;
    std::uint32_t phone_column_ = 0;
    std::uint32_t message_column_ = 0;
    bool header_taken_ = false;
    std::uint32_t number_ = 0;  // the row being read
    Kept phone_{phone_column_};
    Kept message_{message_column_};
    std::bitset<MAX_COLUMN + 1> filled_;  // the columns of this row that hold a value
    std::vector<ExcelRow> rows_;
    std::unordered_set<std::size_t, PairHash, SamePair> valid_pairs_{0, PairHash{rows_},
                                                                     SamePair{rows_}};
};

}  // namespace kavrel::xlsx
