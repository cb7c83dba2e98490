/*
 * Turns a phase into its fixed lowercase word; a value outside the enumeration leaves the switch
 * and reads as "idle".
 */
#include "core/channel_state.h"

namespace kavrel {

std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::idle:
            return "idle";
        case Phase::starting:
            return "starting";
        case Phase::qr:
            return "qr";
        case Phase::ready:
            return "ready";
        case Phase::error:
            return "error";
    }
    return "idle";
}

}  // namespace kavrel
