/*
 * Turns a channel name into a newly built adapter owned by the caller; a name other than the two
 * known ones throws std::invalid_argument, so no null adapter is ever returned.
 */
#include "channels/adapters.h"

#include <stdexcept>

#include "channels/max_channel.h"
#include "channels/whatsapp.h"

namespace kavrel {

AdapterFactory messenger_adapters() {
    return [](std::string_view channel, Loop& loop,
              Profile& profile) -> std::unique_ptr<ChannelAdapter> {
        if (channel == "whatsapp") {
            return std::make_unique<WhatsAppAdapter>(loop, profile.directory());
        }
        if (channel == "max") {
            return std::make_unique<MaxAdapter>(loop, profile);
        }
        throw std::invalid_argument("no adapter for channel " + std::string(channel));
    };
}

}  // namespace kavrel
