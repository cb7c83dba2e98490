// The MAX frames as text: reading a received message, writing a request exactly as the server
// reads it, and the error codes of replies. Apart from the connection, whose stream code is slow
// to compile, so that the codec and its fuzz target build on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"

namespace kavrel {

// The AppError that an error code of a MAX reply stands for.
AppError protocol_error(std::string_view code);

// One incoming frame as far as the connection reads it.
struct MaxFrame {
    Json seq;
    Json opcode;
    Json payload;  // always an object
};

// Parses a received message; nothing when it is not a readable frame.
std::optional<MaxFrame> read_max_frame(std::string_view text);

// The frame text of one request, exactly as MAX reads it:
// {"ver": 11, "cmd": 0, "seq": 7, "opcode": 1, "payload": {"interactive": true}}
std::string max_frame_text(int seq, int opcode, const Json& payload);

}  // namespace kavrel
