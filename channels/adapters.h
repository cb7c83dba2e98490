// The program's own channel adapters, as the engine asks for them: WhatsApp through the bridge
// process on the data directory, MAX on its built-in endpoint with the profile's stored sign-in.
#pragma once

#include "core/adapter_factory.h"

namespace kavrel {

AdapterFactory messenger_adapters();

}  // namespace kavrel
