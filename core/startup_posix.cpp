// Systems other than Windows have no sign-in registration of this kind.
#include <system_error>

#include "core/startup.h"

namespace kavrel {

void set_autostart(bool) {
    throw std::system_error(std::make_error_code(std::errc::operation_not_supported),
                            "start at sign-in is registered only on Windows");
}

}  // namespace kavrel
