// A card's sign-in by phone number, shown in place of its QR code: first the number to ask a code
// for, then the code to type on the phone, with the steps there and how long it stays valid. What
// it shows follows the channel state's `pairing`; only the typed number is the panel's own.
#pragma once

#include <functional>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QString>
#include <QWidget>

#include "core/channel_state.h"

namespace kavrel {

class PairingPanel : public QWidget {
    Q_OBJECT

  public:
    // `request` gets the number as typed (the program's validator judges it); `back` returns the
    // card to its QR code.
    PairingPanel(std::function<void(const QString&)> request, std::function<void()> back);

    // Shows `pairing`; `now` is the wall clock in seconds since the Unix epoch, which decides
    // whether the code is still valid. Sets only what changed.
    void render(const PairingState& pairing, double now);

    // The code as shown, in two groups of four.
    static QString grouped(const QString& code);

  private:
    QWidget* _entry_page();
    QWidget* _code_page();
    void _request();

    std::function<void(const QString&)> request_;
    QStackedLayout* pages_ = nullptr;
    QWidget* entry_ = nullptr;
    QWidget* code_page_ = nullptr;
    QLineEdit* phone_ = nullptr;
    QPushButton* get_code_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* code_ = nullptr;
    QLabel* validity_ = nullptr;
    QString code_text_;  // the code of the state, without grouping
    // The code the user turned away from to ask for another; it is not shown again.
    QString left_code_;
};

}  // namespace kavrel
