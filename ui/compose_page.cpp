/*
 * Builds the form for one message and hands what was typed to the engine's queue when the button
 * is pressed. The widgets themselves hold the draft: sending reads them at that moment, with no
 * copy kept in between. The demonstration mode and the exit flag meet in render, which alone
 * switches the button on or off.
 */
#include "ui/compose_page.h"

#include <QFormLayout>

#include "core/field_names.h"
#include "ui/texts.h"
#include "ui/widgets.h"

namespace kavrel {

namespace {

const char* const TITLE = "Новое сообщение";

}  // namespace

ComposePage::ComposePage(Engine& engine) : Page(TITLE, "composePage"), engine_(engine) {
    auto* form = new QFormLayout;
    send_channel_ = channel_combo();
    send_channel_->setObjectName("sendChannel");
    form->addRow("Мессенджер", send_channel_);
    phone_ = new QLineEdit;
    phone_->setObjectName("phone");
    phone_->setPlaceholderText(ui_text::PHONE_PLACEHOLDER);
    form->addRow(field_name::PHONE, phone_);
    message_ = new QTextEdit;
    message_->setObjectName("message");
    message_->setAcceptRichText(false);
    message_->setPlaceholderText("Здравствуйте! Напоминаем о записи на приём…");
    message_->setMinimumHeight(110);
    form->addRow(field_name::MESSAGE, message_);
    column()->addLayout(form);

    // Written out by hand because textChanged has not fired yet for the empty editor.
    counter_ = text_label("0 / 4000", "subtitle");
    counter_->setObjectName("counter");
    // QString counts UTF-16 code units, the unit of the message length limit.
    connect(message_, &QTextEdit::textChanged, this, [this] {
        // A character outside the basic plane, such as most emoji, adds 2 here.
        counter_->setText(QString::number(message_->toPlainText().size()) + " / 4000");
    });
    column()->addWidget(counter_);
    consent_ = new QCheckBox("Получатель согласился получать эти сообщения");
    consent_->setObjectName("consent");
    column()->addWidget(consent_);
    send_button_ = button(
        "Добавить в очередь отправки", [this] { send_message(); }, true);
    send_button_->setObjectName("send");
    column()->addWidget(send_button_);
    column()->addWidget(
        text_label("Результат будет виден в журнале. «Принято мессенджером» не "
                   "означает доставку или прочтение.",
                   "subtitle"));
    column()->addStretch();
}

void ComposePage::render(bool demo) {
    set_enabled(send_button_, !demo && !closing_);
}

void ComposePage::begin_closing() {
    // Only sets the flag: the button goes grey at the next render, and since nothing resets the
    // flag, a later render(false) keeps it so.
    closing_ = true;
}

void ComposePage::send_message() {
    guarded(COMMAND_FAILED, [this] {
        // The channel comes from the item's data, not its visible label; phone and consent are
        // passed on unchecked.
        engine_.enqueue_manual(send_channel_->currentData().toString().toStdString(),
                               phone_->text().toStdString(), message_->toPlainText().toStdString(),
                               consent_->isChecked());
    });
}

}  // namespace kavrel
