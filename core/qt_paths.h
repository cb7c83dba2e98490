// File names between Qt's texts and std::filesystem paths, losing no character on either
// system: wide on Windows, the file-name encoding elsewhere (a path made from a QString through
// plain std::string would be read in the C locale there).
#pragma once

#include <filesystem>

#include <QString>

namespace kavrel {

std::filesystem::path path_from(const QString& text);
QString text_of(const std::filesystem::path& path);

}  // namespace kavrel
