// Qt's own texts in Russian: the standard buttons of message boxes ("Да", "Нет", "Отмена"), the
// file dialogs, the context menus of text fields. They come from Qt's translation `qtbase_ru.qm`,
// which the Windows package puts in a `translations` folder beside the program and Linux systems
// keep in Qt's own translations folder.
#pragma once

#include <QString>
#include <QStringList>
#include <QTranslator>

namespace kavrel {

// Where the translation is looked for, in this order: beside the program, then Qt's folder.
QStringList qt_translation_folders();

// Installs the first `qtbase_ru.qm` found in `folders` into the application, which owns it, and
// returns it; null when none could be loaded, and Qt's texts stay English. Call after the
// application is made and before the first dialog.
QTranslator* install_qt_translation(const QStringList& folders = qt_translation_folders());

}  // namespace kavrel
