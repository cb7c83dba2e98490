// The console's control handler runs on a thread of its own; it posts the request to the GUI
// thread's event loop and tells Windows that the event was handled.

#include <windows.h>

#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include "core/stop_request.h"

namespace kavrel {

namespace {

std::function<void()> stop_handler;

BOOL WINAPI console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            QMetaObject::invokeMethod(QCoreApplication::instance(), stop_handler,
                                      Qt::QueuedConnection);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void on_stop_request(std::function<void()> handler) {
    stop_handler = std::move(handler);
    ::SetConsoleCtrlHandler(console_event, TRUE);
}

}  // namespace kavrel
