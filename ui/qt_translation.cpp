/*
 * Tries the folders in order until a translator both loads and installs.
 */
#include "ui/qt_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace kavrel {

QStringList qt_translation_folders() {
    return {QCoreApplication::applicationDirPath() + "/translations",
            QLibraryInfo::location(QLibraryInfo::TranslationsPath)};
}

QTranslator* install_qt_translation(const QStringList& folders) {
    for (const QString& folder : folders) {
        if (folder.isEmpty()) {
            continue;  // not the working folder, which is nobody's choice
        }
        // The application must already exist: with a null parent nothing would own the translator.
        auto* translator = new QTranslator(QCoreApplication::instance());
        if (translator->load("qtbase_ru", folder) &&
            QCoreApplication::installTranslator(translator)) {
            return translator;
        }
        // Otherwise a failed try would stay a child of the application until it ends.
        delete translator;
    }
    return nullptr;
}

}  // namespace kavrel
