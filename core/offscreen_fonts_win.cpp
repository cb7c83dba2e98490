#include <windows.h>

#include <shlobj.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "core/offscreen_fonts.h"

namespace kavrel {

void provide_offscreen_fonts() {
    if (qEnvironmentVariableIsSet("QT_QPA_FONTDIR")) {
        return;
    }
    PWSTR folder = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Fonts, 0, nullptr, &folder))) {
        // qputenv hands the value to the C runtime's narrow environment, in the ANSI code page.
        qputenv("QT_QPA_FONTDIR", QString::fromWCharArray(folder).toLocal8Bit());
    }
    ::CoTaskMemFree(folder);
}

}  // namespace kavrel
