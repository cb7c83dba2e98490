// One channel's card on the connections page: its name, its state, its QR code (or, on the card
// of a channel that offers it, the sign-in by phone number in the code's place), a detail line
// and the buttons that connect and sign out. Snapshots arrive twice a second for months, so the
// card compares every property with what it shows and sets only what differs, and decodes and
// scales a QR image only when its bytes change.
//
// Its parts are named for finding them: "phase", "qr", "detail", "connect", "disconnect", and on
// a card with the sign-in by phone number "pair" and "pairing"; the card itself is named after
// its channel ("whatsappCard", "maxCard").
#pragma once

#include <functional>
#include <string>

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

#include "core/bytes.h"
#include "core/channel_state.h"

namespace kavrel {

class ElidedLabel;
class PairingPanel;

class ChannelCard : public QFrame {
    Q_OBJECT

  public:
    // What the card's buttons ask for.
    struct Actions {
        std::function<void()> connect;
        std::function<void()> logout;
        std::function<void(const QString& phone)> request_code;
    };

    ChannelCard(const std::string& channel, Actions actions);

    // Shows `state`; `has_token` and `demo` decide what the detail says and whether connecting
    // is offered.
    void render(const ChannelState& state, bool has_token, bool demo);
    // The exit has begun: from now on nothing on the card can be pressed.
    void begin_closing();

  private:
    void _render_qr(const ChannelState& state);
    void _add_pairing(QVBoxLayout* layout, const Actions& actions);
    void _show_by_phone(bool by_phone);
    void _render_pairing(Phase phase, const PairingState& pairing);

    QLabel* phase_ = nullptr;
    QLabel* qr_ = nullptr;
    ElidedLabel* detail_ = nullptr;
    QPushButton* connect_ = nullptr;
    QPushButton* disconnect_ = nullptr;
    Bytes qr_data_;  // the QR image bytes last shown; empty while there is none
    // The sign-in by phone number, on the cards of channels that offer it (else null): the
    // button that offers it beside the QR code, the panel shown instead of the code, whether
    // the user chose it, and the state it was last rendered with.
    QPushButton* pair_ = nullptr;
    PairingPanel* pairing_ = nullptr;
    bool by_phone_ = false;
    Phase shown_phase_ = Phase::idle;
    PairingState pairing_state_;
    bool closing_ = false;
};

}  // namespace kavrel
