/*
 * Converts between QString and filesystem paths through QFile's file-name encoding, so both
 * directions use the same byte form.
 */
#include "core/qt_paths.h"

#include <QByteArray>
#include <QFile>

namespace kavrel {

std::filesystem::path path_from(const QString& text) {
    return std::filesystem::path(QFile::encodeName(text).toStdString());
}

QString text_of(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

}  // namespace kavrel
