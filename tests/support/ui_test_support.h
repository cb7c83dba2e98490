// Helpers of the UI tests: the one application on Qt's offscreen platform, waiting on its event
// loop, the window's parts found by their object names, and answers to the modal dialogs that
// code under test opens. An answer runs from inside
// the dialog's own event loop, the way a user answers: each goes to the next modal dialog that
// opens. A dialog left open with no answer that closes it is closed after a few seconds and
// reported as a failure, so a test never hangs in a dialog's event loop.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string_view>

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include "ui/pairing_panel.h"
#include "ui/widgets.h"

namespace kavrel::test {

// Runs the event loop until `done` holds; false when `limit_ms` have passed first.
bool wait_until(const std::function<bool()>& done, int limit_ms = 5000);

// Makes the QApplication once (offscreen unless QT_QPA_PLATFORM says otherwise), with Qt's own
// dialogs instead of the platform's and a settings folder of its own, and, as in the program,
// Qt's texts in Russian and only the exit sequence ending the event loop.
void ensure_application();

// The part of `root` named `name`, of type `Part`; null when there is none.
template <class Part>
Part* part(const QObject& root, const QString& name) {
    return root.findChild<Part*>(name);
}

// The parts of `root` of type `Part` that wear the look of `role`.
template <class Part>
QList<Part*> with_role(const QObject& root, const QString& role) {
    QList<Part*> found;
    for (Part* candidate : root.findChildren<Part*>()) {
        if (candidate->property("role") == role) {
            found.append(candidate);
        }
    }
    return found;
}

// The dialog of `root` named `name` that is shown; null while none is.
template <class Dialog = QDialog>
Dialog* shown_dialog(const QObject& root, const QString& name) {
    for (QDialog* dialog : root.findChildren<QDialog*>(name)) {
        if (dialog->isVisible()) {
            return qobject_cast<Dialog*>(dialog);
        }
    }
    return nullptr;
}

// The parts of a channel's card; `pair` and `pairing` are null on a card without the sign-in by
// phone number.
struct CardParts {
    QLabel* phase;
    QLabel* qr;
    ElidedLabel* detail;
    QPushButton* connect;
    QPushButton* disconnect;
    QPushButton* pair;
    PairingPanel* pairing;
};
// The card of `channel` in `window`; every part it always has is there.
CardParts card_of(const QWidget& window, std::string_view channel);

class ModalAnswers {
  public:
    using Answer = std::function<void(QDialog&)>;

    ModalAnswers();
    // Every answer given must have met its dialog.
    ~ModalAnswers();
    ModalAnswers(const ModalAnswers&) = delete;
    ModalAnswers& operator=(const ModalAnswers&) = delete;

    // The next modal dialog goes to `answer`, which is expected to close it.
    void then(Answer answer);
    // The usual answers, each after `check` has looked at the dialog: choose `file` in a file
    // dialog (confirming the replacement of an existing file when asked), cancel the dialog
    // (as Escape or its close button do), press a button of a message box.
    void choose_file(const QString& file, Answer check = {});
    void cancel(Answer check = {});
    void press(QMessageBox::StandardButton button, Answer check = {});

    // Answers given that have not met their dialog yet.
    std::size_t pending() const { return answers_.size(); }

  private:
    void _poll();

    std::deque<Answer> answers_;
    QPointer<QDialog> answered_;  // the dialog last handed to an answer
    QPointer<QDialog> open_;      // the modal dialog of the last poll, open for `polls_open_`
    int polls_open_ = 0;
    QTimer timer_;
};

}  // namespace kavrel::test
