// The message boxes of the program's start and stop requests from outside: a SIGTERM, SIGINT or
// SIGHUP that comes while such a box is open closes it as its button would, so that the program
// goes on to end with the exit code that box stands for.

#include <signal.h>

#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/stop_request.h"
#include "tests/support/ui_test_support.h"
#include "ui/startup_box.h"

namespace kavrel {
namespace {

TEST(StartupBoxTest, AStopRequestClosesTheOpenBox) {
    test::ensure_application();
    // Routed as the program routes them before its window exists.
    on_stop_request([] { close_startup_box(); });
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        QMessageBox box(QMessageBox::Information, "Kavrel",
                        "Этот профиль уже открыт в другой копии Kavrel.", QMessageBox::Ok);
        // Sent once the box waits in its own event loop.
        QTimer::singleShot(0, &box, [signal_number] { ::raise(signal_number); });
        // Should the request leave the box open, the test ends it rather than wait forever.
        bool left_open = false;
        QTimer::singleShot(10000, &box, [&] {
            left_open = true;
            box.reject();
        });
        EXPECT_EQ(run_startup_box(box), QMessageBox::Ok);
        EXPECT_FALSE(left_open) << "the stop request did not close the box";
        EXPECT_FALSE(box.isVisible());
        EXPECT_FALSE(close_startup_box()) << "no box is open any more";
    }
}

TEST(StartupBoxTest, WithoutAnOpenBoxThereIsNothingToClose) {
    test::ensure_application();
    EXPECT_FALSE(close_startup_box());
    // A box that was answered is not closed again later.
    QMessageBox box(QMessageBox::Critical, "Не удалось открыть профиль", "текст", QMessageBox::Ok);
    QTimer::singleShot(0, &box, [&box] { box.done(QMessageBox::Ok); });
    EXPECT_EQ(run_startup_box(box), QMessageBox::Ok);
    EXPECT_FALSE(close_startup_box());
}

}  // namespace
}  // namespace kavrel
