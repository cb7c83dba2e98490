// The end of the user's session: sign-out, restart or shutdown. Windows first asks every program
// whether the session may end and, once every one has agreed and answered the end itself,
// terminates the processes that are left, wherever they are. The program agrees at once, never
// asking the user, and answers the end only after its own exit sequence has run, with a reason
// Windows shows while it waits; then it ends by itself, so that no send is cut off half-way and
// the journal is closed. On other systems a session's end reaches the program as SIGTERM or
// SIGHUP, which `on_stop_request` already turns into the exit sequence.
#pragma once

#include <chrono>
#include <functional>

#include <QtGui/qwindowdefs.h>

namespace kavrel {

// From now on the session's end calls `stop` on the GUI thread and waits, handling events, until
// the Qt event loop has been asked to quit or `limit` has passed; then it calls `end`, which must
// end the process. `window` is the top-level window Windows names while it waits. Call once,
// after the window exists.
void on_session_end(WId window, std::chrono::milliseconds limit, std::function<void()> stop,
                    std::function<void()> end);

}  // namespace kavrel
