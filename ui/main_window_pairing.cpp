// The sign-in by phone number on a card: the button that offers it while the card shows a QR
// code, and the panel that takes the code's place once the user chose it. The QR code stays the
// first way; one click brings it back.

#include <QDateTime>

#include "ui/main_window.h"
#include "ui/pairing_panel.h"
#include "ui/widgets.h"

namespace kavrel {

namespace {

const char* const OFFER = "Войти по номеру телефона";
// The channel whose library can link an account by a code typed on the phone.
constexpr std::string_view PAIRING_CHANNEL = "whatsapp";

double wall_seconds() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

}  // namespace

void MainWindow::_add_pairing(Card& card, QVBoxLayout* layout, const std::string& channel) {
    if (channel != PAIRING_CHANNEL) {
        return;
    }
    const auto card_of = [this, channel]() -> Card& { return cards_.find(channel)->second; };
    card.pair = button(OFFER, [this, card_of] {
        Card& shown = card_of();
        shown.by_phone = true;
        _render_pairing(shown, shown.shown_phase, shown.pairing_state);
    });
    card.pair->hide();
    // A row of its own above the card's buttons: beside them its words would not fit.
    layout->addWidget(card.pair);
    card.pairing = new PairingPanel(
        [this, channel](const QString& phone) {
            engine_.request_pairing_code(channel, phone.toStdString());
        },
        [this, card_of] {
            Card& shown = card_of();
            shown.by_phone = false;
            _render_pairing(shown, shown.shown_phase, shown.pairing_state);
        });
    card.pairing->hide();
    layout->insertWidget(layout->indexOf(card.qr) + 1, card.pairing);
}

void MainWindow::_render_pairing(Card& card, Phase phase, const PairingState& pairing) {
    if (!card.pairing) {
        return;
    }
    card.shown_phase = phase;
    card.pairing_state = pairing;
    // A code links the account only while its login waits; any other phase shows the card as
    // usual, and the next login starts with its QR code again.
    if (phase != Phase::qr) {
        card.by_phone = false;
    }
    const bool offer = phase == Phase::qr && !card.by_phone;
    if (card.pair->isHidden() == offer) {
        card.pair->setVisible(offer);
    }
    if (card.pair->isEnabled() == quitting_) {
        card.pair->setEnabled(!quitting_);
    }
    // The panel needs the room of the code and of the detail line below it.
    for (QWidget* widget : {static_cast<QWidget*>(card.qr), static_cast<QWidget*>(card.detail)}) {
        if (widget->isHidden() != card.by_phone) {
            widget->setVisible(!card.by_phone);
        }
    }
    if (card.pairing->isHidden() == card.by_phone) {
        card.pairing->setVisible(card.by_phone);
    }
    if (card.by_phone) {
        card.pairing->render(pairing, wall_seconds());
    }
}

}  // namespace kavrel
