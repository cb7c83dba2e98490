// The shared string table's XML, read for a sheet whose header and data cells point into it,
// the last one at the largest index a cell can name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/app_error.h"
#include "core/excel_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view sheet =
        R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
        R"(<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2" t="s"><v>3</v></c></row>)"
        R"(<row r="3"><c r="A3" t="s"><v>4</v></c><c r="C3" t="s"><v>4294967295</v></c></row>)"
        "</sheetData></worksheet>";
    try {
        kavrel::read_sheet_xml(sheet, std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const kavrel::AppError&) {
    } catch (const kavrel::WorkbookError&) {
    }
    return 0;
}
