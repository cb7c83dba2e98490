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

// The messenger answered that it refused this very message: nothing reached the recipient, so it
// is a safe refusal (422, not attempted), and offering the message again cannot help. WhatsApp
// even tightens a sending restriction at every retry, so such a message is never tried again.
class MessageRefused : public AppError {
  public:
    explicit MessageRefused(const std::string& message) : AppError(message, 422, false) {}
};

}  // namespace kavrel
