// The local queue's pages, built and wired but kept hidden: a single message, a workbook mailing
// and the history.

#include "ui/main_window.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>

#include "core/field_names.h"
#include "ui/texts.h"
#include "ui/widgets.h"

namespace kavrel {

namespace {

using ui_text::CHANNEL_NAMES;
using ui_text::ChannelName;

// The table starts with no rows; update_history and show_preview later set the row count and fill
// the cells by column index. `stretched_column` counts from 0 and must lie within `headers`.
// Switching off the edit triggers stops only the user's typing: code can still set items.
QTableWidget* read_only_table(const QStringList& headers, int stretched_column) {
    auto* table = new QTableWidget(0, headers.size());
    table->setHorizontalHeaderLabels(headers);
    table->horizontalHeader()->setSectionResizeMode(stretched_column, QHeaderView::Stretch);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    return table;
}

}  // namespace

// Each entry shows the display name and carries the channel's code as its item data, so callers
// read currentData() rather than the visible text. The box is made without a parent; the layout it
// is put into gives it one.
QComboBox* MainWindow::_channel_combo() {
    auto* combo = new QComboBox;
    for (const ChannelName& name : CHANNEL_NAMES) {
        combo->addItem(name.display, QString(name.channel));
    }
    combo->setCurrentIndex(0);
    return combo;
}

void MainWindow::_compose() {
    QVBoxLayout* page = _page("Новое сообщение");
    auto* form = new QFormLayout;
    send_channel_ = _channel_combo();
    form->addRow("Мессенджер", send_channel_);
    phone_ = new QLineEdit;
    phone_->setPlaceholderText(ui_text::PHONE_PLACEHOLDER);
    form->addRow(field_name::PHONE, phone_);
    message_ = new QTextEdit;
    // Formatted text pasted from elsewhere goes in as plain characters.
    message_->setAcceptRichText(false);
    message_->setPlaceholderText("Здравствуйте! Напоминаем о записи на приём…");
    message_->setMinimumHeight(110);
    form->addRow(field_name::MESSAGE, message_);
    page->addLayout(form);

    // Written out by hand because textChanged fires only on a later edit.
    counter_ = text_label("0 / 4000", "subtitle");
    // QString counts UTF-16 code units, the unit of the message length limit.
    connect(message_, &QTextEdit::textChanged, this, [this] {
        // A character outside the basic plane, such as most emoji, takes two units: "Да" and one
        // emoji show 4 / 4000.
        counter_->setText(QString::number(message_->toPlainText().size()) + " / 4000");
    });
    page->addWidget(counter_);
    consent_ = new QCheckBox("Получатель согласился получать эти сообщения");
    page->addWidget(consent_);
    // Kept as a member because update_snapshot switches it on every snapshot, without a null
    // check: this page must be built before the first snapshot arrives.
    send_button_ = button(
        "Добавить в очередь отправки", [this] { send_message(); }, true);
    page->addWidget(send_button_);
    page->addWidget(
        text_label("Результат будет виден в журнале. «Принято мессенджером» не "
                   "означает доставку или прочтение.",
                   "subtitle"));
    page->addStretch();
}

void MainWindow::_excel() {
    QVBoxLayout* page = _page("Рассылка Excel");
    auto* files = new QHBoxLayout;
    excel_channel_ = _channel_combo();
    files->addWidget(excel_channel_);
    files->addWidget(button("Открыть .xlsx", [this] { open_excel(); }));
    files->addWidget(button("Сохранить пустой шаблон", [this] { save_template(); }));
    files->addStretch();
    page->addLayout(files);

    // show_preview writes columns 0 to 3 in this order, so a header moved here must move there
    // too. Index 2, the message, takes the spare width.
    excel_table_ =
        read_only_table({"Строка", field_name::PHONE, field_name::MESSAGE, "Проверка"}, 2);
    page->addWidget(excel_table_, 1);
    excel_summary_ =
        text_label("Нужны столбцы «Телефон» и «Сообщение» в первой строке.", "subtitle");
    page->addWidget(excel_summary_);

    auto* pause = new QHBoxLayout;
    pause->addWidget(text_label("Пауза между отправками, сек."));
    delay_ = new QSpinBox;
    // The spin box holds its value within these bounds, so start_excel gets a pause of 6 to 3600
    // seconds.
    delay_->setRange(6, 3600);
    delay_->setValue(6);
    pause->addWidget(delay_);
    pause->addStretch();
    page->addLayout(pause);

    excel_consent_ = new QCheckBox("Согласия получены; отказавшиеся получатели исключены");
    page->addWidget(excel_consent_);

    auto* actions = new QHBoxLayout;
    actions->addWidget(button(
        "Начать / продолжить",
        [this] {
            // Channel, consent and pause are read at the click; changing them afterwards reaches
            // the engine only with the next click.
            engine_.start_excel(excel_channel_->currentData().toString().toStdString(),
                                excel_consent_->isChecked(), delay_->value());
        },
        true));
    actions->addWidget(button("Пауза", [this] { engine_.pause_excel(); }));
    actions->addWidget(button("Отменить оставшиеся", [this] { engine_.cancel_excel(); }));
    page->addLayout(actions);
}

void MainWindow::_history() {
    QVBoxLayout* page = _page("Журнал");
    // The order matches the indexes in update_history; column 5, the details, stretches, while
    // column 0 is fitted to its contents there.
    history_table_ = read_only_table(
        {"Время", field_name::CHANNEL, field_name::PHONE, "Источник", "Результат", "Подробности"},
        5);
    history_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The signal passes the row and column clicked. update_history puts rows_[n] in table row n, a
    // match that sorting the widget itself would break.
    connect(history_table_, &QTableWidget::cellDoubleClicked, this, &MainWindow::job_details);
    page->addWidget(history_table_, 1);
    page->addWidget(
        text_label("Двойной щелчок — текст и идентификатор задания. Неизвестный "
                   "результат автоматически не повторяется.",
                   "subtitle"));
    page->addWidget(button("Экспортировать журнал CSV", [this] { export_history(); }));
}

}  // namespace kavrel
