// The mailing workbook: reading an .xlsx file into validated rows (phone, message, or the reason
// a row cannot be sent) and writing the empty template the user fills in.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

// One non-empty data row of the workbook.
struct ExcelRow {
    int row = 0;  // the row's number in the sheet; the first data row is 2
    // Valid row: the normalised phone and text. Invalid row: the cells' values in plain text
    // form. Duplicate row: normalised, with `error` saying it is a duplicate.
    std::string phone;
    std::string message;
    std::string error;  // empty for a row that can be sent

    bool operator==(const ExcelRow&) const = default;
};

// A workbook that cannot be read or written at all: a missing or unreadable file, not a zip, a
// package without a workbook, a damaged or oversized part. Deliberately not an AppError: callers
// show their general notice for it.
class WorkbookError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the active sheet of the workbook at `path`, streaming, values only. Refusals of the
// whole file (too large, not .xlsx, header columns missing, too many rows) are AppError;
// anything else that stops the reading is WorkbookError. Blocking; a stop requested through
// `stop` ends it within one chunk of a part, with WorkbookError.
std::vector<ExcelRow> read_excel(const std::filesystem::path& path, std::stop_token stop = {});

// The reading of read_excel once the package is open: the mailing rows of a sheet part and its
// shared string table (empty for none), given as their XML. For the fuzz targets, which feed the
// parts directly.
std::vector<ExcelRow> read_sheet_xml(std::string_view sheet_xml,
                                     std::string_view shared_strings_xml);

// Writes the empty mailing template to `path`, replacing an existing file. Blocking.
void write_template(const std::filesystem::path& path);

}  // namespace kavrel
