#include "core/xlsx_package.h"

namespace kavrel::xlsx {

// The narrow form would pass the name through the system code page, which may not hold it.
std::FILE* open_package_file(const std::filesystem::path& path) {
    return ::_wfopen(path.c_str(), L"rb");
}

}  // namespace kavrel::xlsx
