#include "core/offscreen_fonts.h"

namespace kavrel {

// fontconfig finds the system's fonts on its own.
void provide_offscreen_fonts() {}

}  // namespace kavrel
