// A native event filter answers Windows' session messages before Qt's own handling, which would
// close every window and so meet the window's exit question, and which lets the process be
// terminated right after the end was answered, in the middle of the exit sequence.

#include <windows.h>

#include <utility>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "core/session_end.h"

namespace kavrel {

namespace {

// Shown by Windows beside the program's name while the sign-out, restart or shutdown waits.
const wchar_t* const CLOSING_REASON = L"Завершаем текущие операции и сохраняем журнал отправок…";

class SessionEndFilter : public QAbstractNativeEventFilter {
  public:
    SessionEndFilter(HWND window, std::chrono::milliseconds limit, std::function<void()> stop,
                     std::function<void()> end)
        : window_(window), limit_(limit), stop_(std::move(stop)), end_(std::move(end)) {}

    bool nativeEventFilter(const QByteArray&, void* message, long* result) override {
        const MSG* msg = static_cast<const MSG*>(message);
        switch (msg->message) {
            case WM_QUERYENDSESSION:
                // The session may end: nothing is lost, since the end itself waits for the exit
                // sequence. Nothing is closed yet either, since another program may still refuse.
                *result = TRUE;
                return true;
            case WM_ENDSESSION:
                // Each top-level window gets the message; the first one runs the end, and a later
                // one arriving while it waits has nothing left to do.
                if (msg->wParam && !ending_) {
                    ending_ = true;
                    _close_then_end();
                }
                *result = 0;
                return true;
            default:
                return false;
        }
    }

  private:
    void _close_then_end() {
        ::ShutdownBlockReasonCreate(window_, CLOSING_REASON);
        QEventLoop wait;
        QTimer::singleShot(limit_, &wait, &QEventLoop::quit);
        stop_();
        // Ends when the exit sequence asks the application to quit, which ends every event loop
        // (at once if it already has).
        wait.exec();
        ::ShutdownBlockReasonDestroy(window_);
        end_();
    }

    HWND window_;
    std::chrono::milliseconds limit_;
    std::function<void()> stop_;
    std::function<void()> end_;
    bool ending_ = false;
};

}  // namespace

void on_session_end(WId window, std::chrono::milliseconds limit, std::function<void()> stop,
                    std::function<void()> end) {
    // Lives as long as the application, which keeps a pointer to it.
    static SessionEndFilter filter(reinterpret_cast<HWND>(window), limit, std::move(stop),
                                   std::move(end));
    QCoreApplication::instance()->installNativeEventFilter(&filter);
}

}  // namespace kavrel
