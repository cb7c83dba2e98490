// A whole workbook file: the package, its relationships, the workbook, the shared strings and the
// active sheet. Anything may be refused, nothing may crash or run away.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "core/app_error.h"
#include "core/excel_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("kavrel-fuzz-workbook-" + std::to_string(getpid()) + ".xlsx");
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        kavrel::read_excel(path);
    } catch (const kavrel::AppError&) {
    } catch (const kavrel::WorkbookError&) {
    }
    return 0;
}
