// Saves a picture of the main window as the program sets it up for the screen it runs on, with a
// QR code in each card, so that its size and its codes can be checked at a given display scale:
// the suite does so on X (Xvfb at 96 and 144 dpi), scripts/windows-check under Wine (the Windows
// desktop's own setting). The engine is never started: nothing connects anywhere.
//
// Usage: window_picture PICTURE.png      (exit 0 once the picture is saved)
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include "core/channel_adapter.h"
#include "core/common.h"
#include "core/engine.h"
#include "core/profile.h"
#include "core/qt_paths.h"
#include "ui/display_scaling.h"
#include "ui/main_window.h"

namespace {

// What each card's code holds: the picture's check reads it back.
constexpr std::string_view CODE_TEXT = "kavrel-display-scale-check";
// Time for the window to be shown and laid out on a real window system.
constexpr int SHOWN_MS = 700;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_picture PICTURE.png\n");
        return 2;
    }
    const QString picture = QString::fromLocal8Bit(argv[1]);
    kavrel::enable_display_scaling();
    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    QTemporaryDir data(QDir::tempPath() + "/kavrel-picture-XXXXXX");
    kavrel::Profile profile(kavrel::path_from(data.path()));
    kavrel::Engine engine(profile,
                          [](std::string_view, kavrel::Loop&,
                             kavrel::Profile&) -> std::unique_ptr<kavrel::ChannelAdapter> {
                              throw std::logic_error("the picture's engine is not started");
                          });
    kavrel::MainWindow window(engine, profile);
    kavrel::EngineSnapshot snapshot;
    for (std::string_view channel : kavrel::CHANNELS) {
        kavrel::ChannelState state;
        state.phase = kavrel::Phase::qr;
        state.detail = "Отсканируйте QR-код";
        state.qr = kavrel::qr_png(CODE_TEXT);
        snapshot.channels.push_back({std::string(channel), state});
    }
    window.update_snapshot(snapshot);
    window.show();
    int exit_code = 1;
    QTimer::singleShot(SHOWN_MS, &window, [&] {
        exit_code = window.grab().save(picture) ? 0 : 1;
        QApplication::exit(exit_code);
    });
    QApplication::exec();
    return exit_code;
}
