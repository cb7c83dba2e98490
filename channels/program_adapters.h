// The channel adapters the program itself runs, for the engine's adapter factory.
#pragma once

#include "core/engine.h"

namespace kavrel {

// WhatsApp through the bridge process, its session in the data directory; MAX on the profile.
AdapterFactory program_adapters();

}  // namespace kavrel
