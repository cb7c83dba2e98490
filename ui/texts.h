// Texts that more than one part of the window shows.
#pragma once

#include <QString>

#include "build_settings.h"

namespace kavrel::ui_text {

// The window's title and the tray icon's tooltip.
inline const QString TITLE = QString::fromUtf8(build_settings::site_name) + " - WhatsApp и Max";
// A card's detail while its channel has no token.
inline constexpr const char* NO_TOKEN = "Укажите токен во вкладке «Настройки».";
// What a phone number field shows while it is empty.
inline constexpr const char* PHONE_PLACEHOLDER = "+7 999 123-45-67";
inline constexpr const char* QR_PLACEHOLDER = "QR-код появится\nпосле подключения";
// The window's own notice when the worker stopped without being asked to.
inline constexpr const char* WORKER_ENDED =
    "Рабочий процесс завершился. Закройте окно и перезапустите программу.";

// The channels the cards and the channel choosers offer, in their order on screen.
struct ChannelName {
    const char* channel;
    const char* display;
};
inline constexpr ChannelName CHANNEL_NAMES[] = {{"whatsapp", "WhatsApp"}, {"max", "MAX"}};

}  // namespace kavrel::ui_text
