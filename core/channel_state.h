// A channel as everyone sees it: its name, the state record its adapter keeps and the window
// shows, and the pause before hosted and manual work. Plain data only, so that the window's
// units can carry it without the worker loop's headers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/stored_word.h"

namespace kavrel {

// The refusal of a channel name that is none of the channels.
inline constexpr const char* UNKNOWN_CHANNEL = "Неизвестный канал.";

enum class Phase { idle, starting, qr, ready, error };
std::string_view phase_name(Phase phase);

// A sign-in by phone number, the other way to link an account while the phase is qr: the user
// asks for a code and types it on the phone. It belongs to the phase qr and is empty in any other.
struct PairingState {
    bool requested = false;  // a code was asked for and has not come yet
    std::string code{};      // the code to type on the phone, while one is shown
    double expires = 0.0;    // when the code stops being valid, wall-clock seconds since the epoch
    std::string error{};     // why the last request gave no code

    bool operator==(const PairingState&) const = default;
};

// The details of a channel that has not connected yet and of a connected one; the window names
// those two phases with the same words.
inline constexpr const char* DETAIL_NOT_CONNECTED = "Не подключён";
inline constexpr const char* DETAIL_CONNECTED = "Подключён";

struct ChannelState {
    Phase phase = Phase::idle;
    std::string detail = DETAIL_NOT_CONNECTED;
    std::string account;
    std::optional<Bytes> qr;  // PNG bytes while the phase is qr
    bool auto_reconnect = true;
    PairingState pairing{};

    bool operator==(const ChannelState&) const = default;
};

// The channels, and their words in the same order: the order they are always listed in, and
// what the journal stores, the site is told and the window shows.
enum class Channel { whatsapp, max };
inline constexpr std::array<std::string_view, 2> CHANNELS{"whatsapp", "max"};

constexpr std::string_view word(Channel channel) {
    return CHANNELS[static_cast<std::size_t>(channel)];
}
// The name a channel goes by on screen.
constexpr std::string_view channel_display_name(Channel channel) {
    switch (channel) {
        case Channel::whatsapp:
            return "WhatsApp";
        case Channel::max:
            return "MAX";
    }
    return {};
}
// The channel a word names, or nothing for a word that names none.
constexpr std::optional<Channel> channel_of(std::string_view text) {
    return enum_of_word<Channel>(CHANNELS, text);
}
// The name a channel of CHANNELS goes by on screen; any other name is shown as it is.
constexpr std::string_view channel_display_name(std::string_view channel) {
    const std::optional<Channel> known = channel_of(channel);
    return known ? channel_display_name(*known) : channel;
}
// The channel a word names; AppError 422 for a word that names none.
inline Channel channel_named(std::string_view text) {
    const std::optional<Channel> channel = channel_of(text);
    if (!channel) {
        throw AppError(UNKNOWN_CHANNEL, status::unprocessable);
    }
    return *channel;
}
inline constexpr std::chrono::seconds HOST_DELAY{40};

}  // namespace kavrel
