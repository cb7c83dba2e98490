/*
 * Converts between QString and filesystem paths through wide strings, with no narrow encoding in
 * between.
 */
#include "core/qt_paths.h"

namespace kavrel {

std::filesystem::path path_from(const QString& text) {
    return std::filesystem::path(text.toStdWString());
}

QString text_of(const std::filesystem::path& path) {
    return QString::fromStdWString(path.wstring());
}

}  // namespace kavrel
