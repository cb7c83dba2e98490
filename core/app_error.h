// The program's one failure type, in a header of its own: nearly every unit raises or catches it,
// and most need nothing else of the shared vocabulary.
#pragma once

#include <stdexcept>
#include <string>

namespace kavrel {

// The program's one failure type. `what()` is the Russian text shown to the user unchanged.
class AppError : public std::runtime_error {
  public:
    explicit AppError(const std::string& message, int status = 500, bool attempted = false)
        : std::runtime_error(message), status(status), attempted(attempted) {}

    int status;
    // True when the failure happened while or after a message was handed to a messenger.
    bool attempted;
};

}  // namespace kavrel
