// The program's one failure type, in a header of its own: nearly every unit raises or catches it,
// and most need nothing else of the shared vocabulary.
#pragma once

#include <stdexcept>
#include <string>

namespace kavrel {

// What kind of failure an `AppError` is. The numbers are HTTP's: the hosting site answers with
// them and the MAX server's refusals map onto them, so the program's own failures take the nearest
// meaning and one scale serves all three. Code that decides by a status uses these names.
namespace status {
inline constexpr int bad_request = 400;
inline constexpr int unauthorized = 401;
inline constexpr int forbidden = 403;
inline constexpr int not_found = 404;
inline constexpr int request_timeout = 408;
inline constexpr int conflict = 409;
inline constexpr int payload_too_large = 413;
inline constexpr int unprocessable = 422;
inline constexpr int too_many_requests = 429;
inline constexpr int internal_error = 500;
inline constexpr int bad_gateway = 502;
inline constexpr int unavailable = 503;
inline constexpr int gateway_timeout = 504;
}  // namespace status

// The program's one failure type. `what()` is the Russian text shown to the user unchanged.
class AppError : public std::runtime_error {
  public:
    explicit AppError(const std::string& message, int status = status::internal_error,
                      bool attempted = false)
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
    explicit MessageRefused(const std::string& message)
        : AppError(message, status::unprocessable, false) {}
};

}  // namespace kavrel
