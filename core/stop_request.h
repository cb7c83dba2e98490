// A request from outside to end the program in order: SIGTERM, SIGINT or SIGHUP on POSIX systems
// (a service manager, a closed terminal, Ctrl+C), the console's Ctrl+C, Ctrl+Break or close on
// Windows. Without it such a request would end the process on the spot, in the middle of a send.
#pragma once

#include <functional>

namespace kavrel {

// From now on a stop request calls `handler` on the GUI thread, through the Qt application's
// event loop, instead of ending the process. Call once, after the Qt application exists.
void on_stop_request(std::function<void()> handler);

}  // namespace kavrel
