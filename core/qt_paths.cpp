/*
 * Converts between QString and filesystem paths, with the branch chosen at compile time: wide
 * strings on Windows, QFile's file-name encoding on other systems.
 */
#include "core/qt_paths.h"

#include <QByteArray>
#include <QFile>

namespace kavrel {

std::filesystem::path path_from(const QString& text) {
#ifdef _WIN32
    return std::filesystem::path(text.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
}

QString text_of(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.wstring());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
#endif
}

}  // namespace kavrel
