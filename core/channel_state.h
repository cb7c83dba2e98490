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

struct ChannelState {
    Phase phase = Phase::idle;
    std::string detail = "Не подключён";
    std::string account;
    std::optional<Bytes> qr;  // PNG bytes while the phase is qr
    bool auto_reconnect = true;

    bool operator==(const ChannelState&) const = default;
};

inline constexpr std::array<std::string_view, 2> CHANNELS{"whatsapp", "max"};
inline constexpr std::chrono::seconds HOST_DELAY{40};

}  // namespace kavrel
