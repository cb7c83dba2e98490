// The names the user knows a message's parts by. The workbook template's columns, the exported
// history's header and the window's fields and columns say them alike.
#pragma once

namespace kavrel::field_name {

inline constexpr const char* CHANNEL = "Канал";
inline constexpr const char* PHONE = "Телефон";
inline constexpr const char* MESSAGE = "Сообщение";

}  // namespace kavrel::field_name
