/*
 * Passes the path's native bytes to fopen unchanged, with no conversion of encoding.
 */
#include "core/xlsx_package.h"

namespace kavrel::xlsx {

std::FILE* open_package_file(const std::filesystem::path& path) {
    return std::fopen(path.c_str(), "rb");
}

}  // namespace kavrel::xlsx
