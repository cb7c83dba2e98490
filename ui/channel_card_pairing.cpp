// The sign-in by phone number on a card: the button that offers it while the card shows a QR
// code, and the panel that takes the code's place once the user chose it. The QR code stays the
// first way; one click brings it back.

#include <QDateTime>

#include "ui/channel_card.h"
#include "ui/pairing_panel.h"
#include "ui/widgets.h"

namespace kavrel {

namespace {

const char* const OFFER = "Войти по номеру телефона";

double wall_seconds() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

}  // namespace

void ChannelCard::_add_pairing(QVBoxLayout* layout, const Actions& actions) {
    pair_ = button(OFFER, [this] { _show_by_phone(true); });
    pair_->setObjectName("pair");
    pair_->hide();
    // A row of its own above the card's buttons: beside them its words would not fit.
    layout->addWidget(pair_);
    pairing_ = new PairingPanel(actions.request_code, [this] { _show_by_phone(false); });
    pairing_->hide();
    layout->insertWidget(layout->indexOf(qr_) + 1, pairing_);
}

void ChannelCard::_show_by_phone(bool by_phone) {
    by_phone_ = by_phone;
    _render_pairing(shown_phase_, pairing_state_);
}

void ChannelCard::_render_pairing(Phase phase, const PairingState& pairing) {
    if (!pairing_) {
        return;
    }
    shown_phase_ = phase;
    pairing_state_ = pairing;
    // A code links the account only while its login waits; any other phase shows the card as
    // usual, and the next login starts with its QR code again.
    if (phase != Phase::qr) {
        by_phone_ = false;
    }
    const bool offer = phase == Phase::qr && !by_phone_;
    if (pair_->isHidden() == offer) {
        pair_->setVisible(offer);
    }
    if (pair_->isEnabled() == closing_) {
        pair_->setEnabled(!closing_);
    }
    // The panel needs the room of the code and of the detail line below it.
    for (QWidget* widget : {static_cast<QWidget*>(qr_), static_cast<QWidget*>(detail_)}) {
        if (widget->isHidden() != by_phone_) {
            widget->setVisible(!by_phone_);
        }
    }
    if (pairing_->isHidden() == by_phone_) {
        pairing_->setVisible(by_phone_);
    }
    if (by_phone_) {
        pairing_->render(pairing, wall_seconds());
    }
}

}  // namespace kavrel
