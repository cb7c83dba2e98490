// The contract each messenger adapter fulfils for the engine and the hosted worker.
#pragma once

#include <string>

#include "core/app_error.h"
#include "core/awaitable.h"
#include "core/channel_state.h"

namespace kavrel {

inline constexpr const char* NO_PAIRING_BY_PHONE =
    "Вход по номеру телефона есть только у WhatsApp.";
// The detail of a channel after `disconnect`.
inline constexpr const char* DETAIL_LOGGED_OUT = "Выполнен выход. Нажмите «Подключить».";

// Every member is used on the engine's worker loop.
class ChannelAdapter {
  public:
    virtual ~ChannelAdapter() = default;

    // Read on every tick; the engine writes it only in demonstration mode and on connect.
    virtual ChannelState& state() = 0;
    // Signs in; a failure of the sign-in becomes phase error, only cancellation escapes (and a
    // failure of the first close).
    virtual Awaitable<void> connect() = 0;
    // Sends `text` to `phone` and returns the messenger's id of the message.
    virtual Awaitable<std::string> send(std::string phone, std::string text) = 0;
    // Signs out as far as possible, closes, and leaves the state idle with auto_reconnect off.
    virtual Awaitable<void> disconnect() = 0;
    // Ends the connection without signing out; the state stays as it is.
    virtual Awaitable<void> close() = 0;
    // Asks for a code to link the account by the phone number `phone` (as the user typed it)
    // instead of the QR code; the outcome shows in the state's `pairing`. Channels that offer no
    // such sign-in refuse.
    virtual Awaitable<void> request_pairing_code(std::string /*phone*/) {
        throw AppError(NO_PAIRING_BY_PHONE, status::unprocessable);
        co_return;
    }
};

}  // namespace kavrel
