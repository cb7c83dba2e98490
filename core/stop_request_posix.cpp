// The signal handler only writes a byte to a pipe; the GUI thread's event loop reads it and calls
// the handler, since almost nothing is safe to do inside a signal handler.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "core/stop_request.h"

namespace kavrel {

namespace {

int write_end = -1;

void signalled(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(write_end, &byte, 1);
}

}  // namespace

void on_stop_request(std::function<void()> handler) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;  // the signals keep their default: the process ends
    }
    write_end = ends[1];
    auto* notifier =
        new QSocketNotifier(ends[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [read_end = ends[0], handler = std::move(handler)] {
                         char bytes[64];
                         while (::read(read_end, bytes, sizeof bytes) > 0) {
                         }
                         handler();
                     });
    struct sigaction action = {};
    action.sa_handler = signalled;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace kavrel
