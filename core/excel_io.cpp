/*
 * Turns a workbook, given as a file or as the XML of its parts, into mailing rows. For a file, the
 * size and extension are checked before the package is opened; relationships then lead from the
 * package to the workbook part and its shared strings. That table is parsed before the sheet,
 * because cells refer to its entries by index.
 */
#include "core/excel_io.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "core/app_error.h"
#include "core/mailing_rows.h"
#include "core/xlsx_package.h"
#include "core/xlsx_parts.h"
#include "core/xlsx_shared_strings.h"
#include "core/xlsx_sheet.h"
#include "core/xml_stream.h"

namespace kavrel {

namespace {

constexpr const char* FILE_TOO_LARGE = "Excel-файл больше 20 МБ.";
constexpr const char* NOT_XLSX = "Сохраните таблицу в формате .xlsx.";

// 20 * 1024 * 1024 bytes; a file of exactly this size is still accepted.
constexpr std::uintmax_t MAX_FILE_SIZE = 20'971'520;

}  // namespace

using xlsx::active_sheet_part;
using xlsx::find_type;
using xlsx::MailingRows;
using xlsx::Package;
using xlsx::parse_bytes;
using xlsx::parse_part;
using xlsx::read_relationships;
using xlsx::SharedStrings;
using xlsx::SheetHandler;

std::vector<ExcelRow> read_excel(const std::filesystem::path& path, std::stop_token stop) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        throw WorkbookError("cannot read the workbook file: " + error.message());
    }
    // Tested before the extension, so a 30 MB .csv file is refused for its size, not its format.
    if (size > MAX_FILE_SIZE) {
        throw AppError(FILE_TOO_LARGE, status::payload_too_large);
    }
    // Bytes of the name, not the system code page, which may not represent them.
    const std::u8string name_extension = path.extension().u8string();
    std::string extension(name_extension.begin(), name_extension.end());
    // Makes "Book.XLSX" pass as well. The unsigned parameter matters for non-ASCII bytes: a
    // negative char is outside the range `std::tolower` accepts.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".xlsx") {
        throw AppError(NOT_XLSX, status::unprocessable);
    }

    const Package package(path, size, std::move(stop));
    const auto package_relationships = read_relationships(package, "");
    const auto* document = find_type(package_relationships, "officeDocument");
    if (!document || !package.has(document->part)) {
        throw WorkbookError("not a workbook: the package has no workbook part");
    }
    const std::string sheet_part = active_sheet_part(package, document->part);

    SharedStrings strings;
    const auto workbook_relationships = read_relationships(package, document->part);
    // The table is optional: a workbook without one leaves `strings` empty and its sheet is still
    // read.
    if (const auto* table = find_type(workbook_relationships, "sharedStrings");
        table && package.has(table->part)) {
        strings.expect(package.stated_size(table->part));
        parse_part(package, table->part, strings);
    }

    MailingRows rows(strings);
    SheetHandler sheet(rows);
    parse_part(package, sheet_part, sheet);
    return rows.finish();
}

std::vector<ExcelRow> read_sheet_xml(std::string_view sheet_xml,
                                     std::string_view shared_strings_xml) {
    SharedStrings strings;
    // Empty text is not a well-formed XML document, so a missing table skips the parser instead of
    // being fed to it.
    if (!shared_strings_xml.empty()) {
        strings.expect(shared_strings_xml.size());
        parse_bytes("sharedStrings.xml", shared_strings_xml, strings);
    }
    MailingRows rows(strings);
    SheetHandler sheet(rows);
    parse_bytes("sheet.xml", sheet_xml, sheet);
    return rows.finish();
}

}  // namespace kavrel
