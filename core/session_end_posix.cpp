// A session's end reaches a POSIX program as SIGTERM or SIGHUP, handled by on_stop_request.

#include "core/session_end.h"

namespace kavrel {

void on_session_end(WId, std::chrono::milliseconds, std::function<void()>, std::function<void()>) {}

}  // namespace kavrel
