/*
 * Lets UI tests run without a person at the screen: it sets up one QApplication, finds the parts
 * of a channel's card and answers modal dialogs. A modal dialog blocks the code that opened it,
 * but its nested event loop still fires timers, so ModalAnswers polls for the active dialog from
 * one. Answers must therefore be queued before the action that opens the dialog, and are used up
 * in order, one per dialog. Dialogs left without a closing answer are rejected with a test
 * failure, so a test does not hang on them.
 */
#include "tests/support/ui_test_support.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QTest>

#include "ui/qt_translation.h"

namespace kavrel::test {
namespace {

constexpr int POLL_MS = 10;
// 500 polls of 10 ms make 5000 ms; the count starts again with each new dialog.
constexpr int GIVE_UP_POLLS = 500;  // a dialog nobody answers is closed after about 5 s

}  // namespace

// The condition is tested before the limit, so it gets one try even with a limit of 0. qWait keeps
// the event loop running meanwhile. Only the waits are counted: with a limit of 25, `done` is
// tried at 0, 10, 20 and 30 ms before false is returned, and time spent inside `done` comes on
// top.
bool wait_until(const std::function<bool()>& done, int limit_ms) {
    for (int waited = 0; !done(); waited += POLL_MS) {
        if (waited >= limit_ms) {
            return false;
        }
        QTest::qWait(POLL_MS);
    }
    return true;
}

void ensure_application() {
    if (QApplication::instance()) {
        return;
    }
    // A platform chosen in the environment is kept; otherwise "offscreen" needs no display. Like
    // the settings below, it must be in place before the QApplication is constructed.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Qt's file dialog keeps its last folder in the user's settings: not in this user's.
    static QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit());
    // Native dialogs are not made of Qt widgets, and choose_file needs the name field of Qt's own
    // dialog.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    // QApplication keeps references to argc and argv, which must stay valid as long as it lives;
    // hence the statics.
    static int argc = 1;
    static char name[] = "kavrel_ui_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    // Otherwise closing a test's last window would ask the application to quit while later tests
    // still need it.
    QApplication::setQuitOnLastWindowClosed(false);
    install_qt_translation();
}

CardParts card_of(const QWidget& window, std::string_view channel) {
    auto* frame = part<QWidget>(window, qt_text(channel) + "Card");
    EXPECT_NE(frame, nullptr) << "no card of " << channel;
    if (!frame) {
        return {};
    }
    const CardParts card = {.phase = part<QLabel>(*frame, "phase"),
                            .qr = part<QLabel>(*frame, "qr"),
                            .detail = part<ElidedLabel>(*frame, "detail"),
                            .connect = part<QPushButton>(*frame, "connect"),
                            .disconnect = part<QPushButton>(*frame, "disconnect"),
                            .pair = part<QPushButton>(*frame, "pair"),
                            .pairing = part<PairingPanel>(*frame, "pairing")};
    // `pair` and `pairing` are left out of this check, so a caller must expect them to be null.
    for (const QWidget* always : std::initializer_list<const QWidget*>{
             card.phase, card.qr, card.detail, card.connect, card.disconnect}) {
        EXPECT_NE(always, nullptr) << "a part of the card of " << channel << " is missing";
    }
    return card;
}

ModalAnswers::ModalAnswers() {
    timer_.setInterval(POLL_MS);
    QObject::connect(&timer_, &QTimer::timeout, [this] { _poll(); });
    timer_.start();
}

ModalAnswers::~ModalAnswers() {
    // An answer left over means that an expected dialog never opened, which fails the test.
    EXPECT_TRUE(answers_.empty()) << answers_.size() << " answers met no dialog";
}

void ModalAnswers::then(Answer answer) {
    answers_.push_back(std::move(answer));
}

// `check` runs first, while the dialog is still as the code under test opened it.
void ModalAnswers::choose_file(const QString& file, Answer check) {
    then([this, file, check](QDialog& dialog) {
        if (check) {
            check(dialog);
        }
        auto* chooser = qobject_cast<QFileDialog*>(&dialog);
        ASSERT_NE(chooser, nullptr) << "expected a file dialog";
        // The answer goes to the front because the question opens inside accept() below, ahead of
        // the dialogs that answers already queued are meant for.
        if (chooser->acceptMode() == QFileDialog::AcceptSave && QFile::exists(file)) {
            // Replacing an existing file is asked first, in a box of its own.
            answers_.push_front([](QDialog& question) {
                auto* box = qobject_cast<QMessageBox*>(&question);
                ASSERT_NE(box, nullptr) << "expected the question to replace the file";
                box->button(QMessageBox::Yes)->click();
            });
        }
        // Typed into the name field, as a user does: selectFile() leaves a focused field alone.
        auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr) << "Qt's file dialog has no name field";
        name->setText(file);
        dialog.accept();  // QFileDialog's own accept, which it keeps protected
    });
}

void ModalAnswers::cancel(Answer check) {
    then([check](QDialog& dialog) {
        if (check) {
            check(dialog);
        }
        dialog.reject();
    });
}

void ModalAnswers::press(QMessageBox::StandardButton button, Answer check) {
    then([button, check](QDialog& dialog) {
        if (check) {
            check(dialog);
        }
        auto* box = qobject_cast<QMessageBox*>(&dialog);
        ASSERT_NE(box, nullptr) << "expected a message box";
        ASSERT_NE(box->button(button), nullptr) << "the box has no such button";
        box->button(button)->click();
    });
}

// Gives each newly seen dialog the next answer. A dialog that has had its answer but stays open
// gets no second one; its polls count towards giving up, as do those of a dialog that found the
// queue empty.
void ModalAnswers::_poll() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog != open_) {
        open_ = dialog;
        polls_open_ = 0;
    }
    if (!dialog) {
        return;
    }
    if (dialog != answered_ && !answers_.empty()) {
        answered_ = dialog;
        // Taken off the queue before it runs, since the answer may itself push a new one to the
        // front.
        Answer answer = std::move(answers_.front());
        answers_.pop_front();
        // Run from the event loop rather than from this timer: an answer may open a dialog of
        // its own (the question to replace a file), which this timer must be free to answer.
        QMetaObject::invokeMethod(
            &timer_,
            [dialog = QPointer<QDialog>(dialog), answer = std::move(answer)] {
                // The dialog may be destroyed before the queued call runs; the QPointer is null
                // then and the answer is dropped.
                if (dialog) {
                    answer(*dialog);
                }
            },
            Qt::QueuedConnection);
        return;
    }
    if (++polls_open_ >= GIVE_UP_POLLS) {
        ADD_FAILURE() << "a dialog stayed open without an answer that closes it: "
                      << dialog->windowTitle().toStdString();
        dialog->reject();
        polls_open_ = 0;
    }
}

}  // namespace kavrel::test
