// The sheet part's XML, read against a small shared string table that holds the header texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/app_error.h"
#include "core/excel_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view strings =
        R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        "<si><t>Телефон</t></si><si><t>Сообщение</t></si><si><t></t></si>"
        "<si><t>79991234567</t></si></sst>";
    try {
        kavrel::read_sheet_xml(std::string_view(reinterpret_cast<const char*>(data), size),
                               strings);
    } catch (const kavrel::AppError&) {
    } catch (const kavrel::WorkbookError&) {
    }
    return 0;
}
