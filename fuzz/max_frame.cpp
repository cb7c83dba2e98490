// One message received from MAX: the frame as the reader thread reads it, and the error code of
// its payload as a reply would turn it into a failure.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "channels/max_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto frame =
        kavrel::read_max_frame(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!frame) {
        return 0;
    }
    if (!frame->payload.is_object()) {
        __builtin_trap();  // a readable frame always carries an object
    }
    const auto error = frame->payload.find("error");
    if (error != frame->payload.end() && error->is_string()) {
        const kavrel::AppError failure = kavrel::protocol_error(error->get<std::string>());
        (void)failure.what();
    }
    return 0;
}
