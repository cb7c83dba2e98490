// A channel as everyone sees it: its name, the state record its adapter keeps and the window
// shows, and the pause before hosted and manual work. Plain data only, so that the window's
// units can carry it without the worker loop's headers.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace kavrel {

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

inline constexpr std::array<std::string_view, 2> CHANNELS{"whatsapp", "max"};
// The name a channel of CHANNELS goes by on screen; any other name is shown as it is.
constexpr std::string_view channel_display_name(std::string_view channel) {
    if (channel == "whatsapp") {
        return "WhatsApp";
    }
    if (channel == "max") {
        return "MAX";
    }
    return channel;
}
// The refusal of a channel name that is none of these.
inline constexpr const char* UNKNOWN_CHANNEL = "Неизвестный канал.";
inline constexpr std::chrono::seconds HOST_DELAY{40};

}  // namespace kavrel
