#include "ui/connections_page.h"

#include <QHBoxLayout>
#include <QMessageBox>

#include "ui/channel_card.h"
#include "ui/widgets.h"
#include "ui/window_style.h"

namespace kavrel {

namespace {

const char* const TITLE = "Подключения";
const char* const LOGOUT_TITLE = "Выход из аккаунта";
const char* const LOGOUT_QUESTION = "Завершить сеанс? Для нового входа понадобится QR-код.";

}  // namespace

ConnectionsPage::ConnectionsPage(Engine& engine, Profile& profile)
    : Page(TITLE, "connectionsPage"), engine_(engine), profile_(profile) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    for (const std::string_view name : CHANNELS) {
        const std::string channel(name);
        auto* card = new ChannelCard(
            channel, {.connect = [this, channel] { engine_.connect_channel(channel); },
                      .logout = [this, channel] { confirm_logout(channel); },
                      .request_code =
                          [this, channel](const QString& phone) {
                              engine_.request_pairing_code(channel, phone.toStdString());
                          }});
        cards_.emplace(channel, card);
        // Equal shares of the row; their texts ask for no width of their own.
        row->addWidget(card, 1);
    }
    column()->addLayout(row);
    // What the site's queue is doing (or why it does nothing), in one line under the cards.
    hosted_line_ = new ElidedLabel(1, "subtitle");
    hosted_line_->setObjectName("hostedLine");
    column()->addWidget(hosted_line_);
    column()->addStretch();
}

void ConnectionsPage::render(const EngineSnapshot& snapshot) {
    const Tokens tokens = profile_.tokens();
    for (const ChannelSnapshot& channel : snapshot.channels) {
        const auto card = cards_.find(channel.name);
        if (card != cards_.end()) {
            card->second->render(channel.state, !tokens.of(channel.name).empty(), snapshot.demo);
        }
    }
    // Once the exit has begun the line tells that instead.
    if (!closing_) {
        hosted_line_->set_full_text(QString::fromStdString(snapshot.hosting));
    }
    // A failure of the site's work is seen at a glance; a state keeps the hint's grey.
    const QString tone =
        snapshot.hosting_failed && !closing_ ? QString("color:") + ATTENTION_COLOUR : QString();
    set_if_changed(hosted_line_, tone, &QWidget::styleSheet, &QWidget::setStyleSheet);
}

void ConnectionsPage::begin_closing(const QString& closing) {
    closing_ = true;
    for (auto& [channel, card] : cards_) {
        card->begin_closing();
    }
    hosted_line_->set_full_text(closing);
}

void ConnectionsPage::show_line(const QString& text) {
    hosted_line_->set_full_text(text);
}

void ConnectionsPage::confirm_logout(const std::string& channel) {
    guarded(COMMAND_FAILED, [this, &channel] {
        // No is the default: a stray Enter must not sign the user out, which takes a new scan.
        const auto answer =
            QMessageBox::question(window(), LOGOUT_TITLE, LOGOUT_QUESTION,
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            engine_.disconnect_channel(channel);
        }
    });
}

}  // namespace kavrel
