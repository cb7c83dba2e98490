// Texts that more than one part of the window shows.
#pragma once

#include <QString>

#include "build_settings.h"

namespace kavrel::ui_text {

// The window's title and the tray icon's tooltip.
inline const QString TITLE = QString::fromUtf8(build_settings::site_name) + " - WhatsApp и Max";
// What a phone number field shows while it is empty.
inline constexpr const char* PHONE_PLACEHOLDER = "+7 999 123-45-67";
// The window's own notice when the worker stopped without being asked to.
inline constexpr const char* WORKER_ENDED =
    "Рабочий процесс завершился. Закройте окно и перезапустите программу.";

}  // namespace kavrel::ui_text
