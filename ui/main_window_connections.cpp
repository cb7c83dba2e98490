// The connections page: one card for each channel, with its state, its QR code and the buttons
// that connect and sign out, and the hosted worker's line under the cards.

#include "ui/main_window.h"

#include <QHBoxLayout>

#include "ui/texts.h"
#include "ui/widgets.h"

namespace kavrel {

namespace {

using ui_text::CHANNEL_NAMES;
using ui_text::ChannelName;
using ui_text::NO_TOKEN;
using ui_text::QR_PLACEHOLDER;

// Lines a card's detail text may take before it is cut.
constexpr int DETAIL_LINES = 3;

}  // namespace

void MainWindow::_connections() {
    QVBoxLayout* page = _page("Подключения");
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    for (const ChannelName& name : CHANNEL_NAMES) {
        const std::string channel = name.channel;
        auto* frame = new QFrame;
        frame->setObjectName("card");
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(10, 9, 10, 9);
        layout->setSpacing(4);
        layout->addWidget(text_label(name.display, "channelTitle"));

        Card card;
        card.phase = text_label(DETAIL_NOT_CONNECTED);
        layout->addWidget(card.phase);

        card.qr = new QLabel(QR_PLACEHOLDER);
        card.qr->setTextFormat(Qt::PlainText);
        card.qr->setObjectName("qr");
        card.qr->setAlignment(Qt::AlignCenter);
        card.qr->setMinimumSize(260, 260);
        card.qr->setMaximumHeight(295);
        layout->addWidget(card.qr);
        // Room a card has beyond its parts goes here, so that in two cards of one height the
        // titles and codes line up at the top and the buttons at the bottom.
        layout->addStretch(1);

        // Server texts of up to 1000 characters land here: a few lines, the rest in the tooltip.
        // Its height is that of all its lines, so that the buttons and the site's line below do
        // not move when a retry's text takes another number of lines.
        card.detail = new ElidedLabel(DETAIL_LINES, "detail", true);
        card.detail->set_full_text(NO_TOKEN);
        card.detail->setMinimumHeight(21);
        layout->addWidget(card.detail);

        auto* buttons = new QHBoxLayout;
        card.connect = button(
            "Подключить", [this, channel] { engine_.connect_channel(channel); }, true);
        buttons->addWidget(card.connect);
        // Shown only while the channel waits for the user to connect it (rendering decides).
        card.connect->hide();
        card.connect->setEnabled(false);
        card.disconnect = button("Выйти", [this, channel] { confirm_logout(channel); });
        buttons->addWidget(card.disconnect);
        _add_pairing(card, layout, channel);
        layout->addLayout(buttons);
        layout->addSpacing(8);

        cards_.emplace(channel, card);
        // Equal shares of the row; their texts ask for no width of their own.
        row->addWidget(frame, 1);
    }
    page->addLayout(row);
    // What the site's queue is doing (or why it does nothing), in one line under the cards.
    hosted_line_ = new ElidedLabel(1, "subtitle");
    page->addWidget(hosted_line_);
    page->addStretch();
}

}  // namespace kavrel
