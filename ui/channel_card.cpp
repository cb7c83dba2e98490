#include "ui/channel_card.h"

#include <QHBoxLayout>
#include <QPixmap>

#include "ui/widgets.h"
#include "ui/window_style.h"

namespace kavrel {

namespace {

// A card's detail while its channel has no token.
const char* const NO_TOKEN = "Укажите токен во вкладке «Настройки».";
const char* const QR_PLACEHOLDER = "QR-код появится\nпосле подключения";
const char* const CONNECTED = "✓  Подключение установлено";
const char* const CONNECT = "Подключить";
const char* const LOGOUT = "Выйти";

const Word PHASES[] = {
    {"idle", DETAIL_NOT_CONNECTED}, {"starting", "Подключение…"},    {"qr", "Ожидаем QR"},
    {"ready", DETAIL_CONNECTED},    {"error", "Требуется внимание"},
};

// The channel whose library can link an account by a code typed on the phone.
constexpr std::string_view PAIRING_CHANNEL = "whatsapp";

// Lines a card's detail text may take before it is cut.
constexpr int DETAIL_LINES = 3;
constexpr int QR_SIDE = 245;

}  // namespace

ChannelCard::ChannelCard(const std::string& channel, Actions actions) {
    setObjectName(qt_text(channel) + "Card");
    set_role(this, "card");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 9, 10, 9);
    layout->setSpacing(4);
    layout->addWidget(text_label(qt_text(channel_display_name(channel)), "channelTitle"));

    phase_ = text_label(word(PHASES, phase_name(Phase::idle)));
    phase_->setObjectName("phase");
    layout->addWidget(phase_);

    qr_ = new QLabel(QR_PLACEHOLDER);
    qr_->setTextFormat(Qt::PlainText);
    qr_->setObjectName("qr");
    set_role(qr_, "qr");
    qr_->setAlignment(Qt::AlignCenter);
    qr_->setMinimumSize(260, 260);
    qr_->setMaximumHeight(295);
    layout->addWidget(qr_);
    // Room a card has beyond its parts goes here, so that in two cards of one height the
    // titles and codes line up at the top and the buttons at the bottom.
    layout->addStretch(1);

    // Server texts of up to 1000 characters land here: a few lines, the rest in the tooltip.
    // Its height is that of all its lines, so that the buttons and the site's line below do
    // not move when a retry's text takes another number of lines.
    detail_ = new ElidedLabel(DETAIL_LINES, "detail", true);
    detail_->setObjectName("detail");
    detail_->set_full_text(NO_TOKEN);
    detail_->setMinimumHeight(21);
    layout->addWidget(detail_);

    auto* buttons = new QHBoxLayout;
    connect_ = button(CONNECT, actions.connect, true);
    connect_->setObjectName("connect");
    buttons->addWidget(connect_);
    // Shown only while the channel waits for the user to connect it (rendering decides).
    connect_->hide();
    connect_->setEnabled(false);
    disconnect_ = button(LOGOUT, actions.logout);
    disconnect_->setObjectName("disconnect");
    buttons->addWidget(disconnect_);
    if (channel == PAIRING_CHANNEL) {
        _add_pairing(layout, actions);
    }
    layout->addLayout(buttons);
    layout->addSpacing(8);
}

void ChannelCard::begin_closing() {
    closing_ = true;
}

void ChannelCard::render(const ChannelState& state, bool has_token, bool demo) {
    const std::string_view phase = phase_name(state.phase);
    set_if_changed(phase_, word(PHASES, phase), &QLabel::text, &QLabel::setText);
    const QString colour =
        QString("color:") + (state.phase == Phase::ready ? READY_COLOUR : ATTENTION_COLOUR);
    set_if_changed(phase_, colour, &QWidget::styleSheet, &QWidget::setStyleSheet);
    // Without a token nothing connects the channel, so the card says where the token goes; in
    // demonstration mode nothing connects anyway, and the card says that.
    const QString detail = !state.account.empty() ? QString::fromStdString(state.account)
                           : has_token || demo    ? QString::fromStdString(state.detail)
                                                  : QString(NO_TOKEN);
    detail_->set_full_text(detail);

    const bool connecting =
        state.phase == Phase::ready || state.phase == Phase::starting || state.phase == Phase::qr;
    // The way back after a logout or a block that stopped reconnection: the engine connects a
    // channel with a token by itself unless its adapter turned that off.
    const bool offer_connect = has_token && !demo && !connecting && !state.auto_reconnect;
    if (connect_->isHidden() == offer_connect) {
        connect_->setVisible(offer_connect);
    }
    set_enabled(connect_, offer_connect && !closing_);
    set_enabled(disconnect_, state.phase != Phase::idle && !closing_);
    _render_qr(state);
    _render_pairing(state.phase, state.pairing);
}

void ChannelCard::_render_qr(const ChannelState& state) {
    static const Bytes none;
    const Bytes& qr = state.qr ? *state.qr : none;
    const QString placeholder = state.phase == Phase::ready ? CONNECTED : QR_PLACEHOLDER;
    if (qr == qr_data_) {
        // The same image stays as it is, and so does the blank of bytes that were no image; the
        // text without an image follows the phase.
        if (qr.empty()) {
            set_if_changed(qr_, placeholder, &QLabel::text, &QLabel::setText);
        }
        return;
    }
    qr_data_ = qr;
    QPixmap image;
    if (qr.empty()) {
        qr_->clear();
        qr_->setText(placeholder);
    } else if (image.loadFromData(qr.data(), static_cast<uint>(qr.size()), "PNG")) {
        // Scaled to the screen's own pixels: a code scaled to the window's pixels and then
        // enlarged by a display scale of 150 % would be blurred at the edges of its modules.
        const qreal scale = qr_->devicePixelRatioF();
        const int side = qRound(QR_SIDE * scale);
        QPixmap shown = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        shown.setDevicePixelRatio(scale);
        qr_->setPixmap(shown);
    } else {
        // A code that cannot be shown is not the promise of one to come: the label stays blank.
        qr_->clear();
    }
}

}  // namespace kavrel
