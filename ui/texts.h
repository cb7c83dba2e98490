// Texts that more than one part of the window shows.
#pragma once

namespace kavrel::ui_text {

inline constexpr const char* TITLE = "Brivalo - WhatsApp и Max";
// A card's detail while its channel has no token.
inline constexpr const char* NO_TOKEN = "Укажите токен во вкладке «Настройки».";
// What a phone number field shows while it is empty.
inline constexpr const char* PHONE_PLACEHOLDER = "+7 999 123-45-67";
inline constexpr const char* QR_PLACEHOLDER = "QR-код появится\nпосле подключения";
// The window's own notice when the worker stopped without being asked to.
inline constexpr const char* WORKER_ENDED =
    "Рабочий процесс завершился. Закройте окно и перезапустите программу.";

}  // namespace kavrel::ui_text
