// Live rendering of the engine's reports: the channel cards on every snapshot, the history table
// and the workbook preview. Snapshots arrive twice a second for months, so the cards compare
// every property with what they show and set only what differs.

#include <algorithm>

#include <QHeaderView>
#include <QPixmap>

#include "build_settings.h"
#include "ui/local_clock.h"
#include "ui/main_window.h"
#include "ui/texts.h"
#include "ui/widgets.h"
#include "ui/window_style.h"

namespace kavrel {

namespace {

using ui_text::NO_TOKEN;
using ui_text::QR_PLACEHOLDER;
const char* const CONNECTED = "✓  Подключение установлено";
constexpr int QR_SIDE = 245;
constexpr int PREVIEW_LIMIT = 500;

struct Word {
    std::string_view code;
    const char* text;
};

const Word PHASES[] = {
    {"idle", "Не подключён"}, {"starting", "Подключение…"},    {"qr", "Ожидаем QR"},
    {"ready", "Подключён"},   {"error", "Требуется внимание"},
};

const Word STATUSES[] = {
    {word(JobStatus::queued), "В очереди"},
    {word(JobStatus::sending), "Передаётся"},
    {word(JobStatus::submitted), "Принято мессенджером"},
    {word(JobStatus::failed), "Ошибка"},
    {word(JobStatus::uncertain), "Результат неизвестен"},
    {word(JobStatus::cancelled), "Отменено"},
};

// The text of a code, or the code itself when the table does not know it.
template <std::size_t N>
QString word(const Word (&table)[N], std::string_view code) {
    const auto found = std::find_if(std::begin(table), std::end(table),
                                    [&](const Word& entry) { return entry.code == code; });
    return found != std::end(table) ? QString(found->text)
                                    : QString::fromUtf8(code.data(), int(code.size()));
}

QString source_label(JobOrigin origin) {
    switch (origin) {
        case JobOrigin::manual:
            return "Вручную";
        case JobOrigin::excel:
            return "Excel";
        case JobOrigin::hosting:
            return build_settings::site_name;
    }
    return {};
}

// The name a channel goes by on screen, or its code when the window does not know it.
QString channel_label(const std::string& channel) {
    for (const ui_text::ChannelName& name : ui_text::CHANNEL_NAMES) {
        if (channel == name.channel) {
            return name.display;
        }
    }
    return QString::fromStdString(channel);
}

QTableWidgetItem* cell(const QString& text) {
    return new QTableWidgetItem(text);
}

QTableWidgetItem* cell(const std::string& text) {
    return cell(QString::fromStdString(text));
}

// By the widget's own switch: a button on a disabled page reads as disabled whatever its own.
void set_enabled(QWidget* widget, bool enabled) {
    if (widget->testAttribute(Qt::WA_ForceDisabled) == enabled) {
        widget->setEnabled(enabled);
    }
}

}  // namespace

void MainWindow::update_snapshot(const EngineSnapshot& snapshot) {
    const Tokens tokens = profile_.tokens();
    for (const ChannelSnapshot& channel : snapshot.channels) {
        const auto card = cards_.find(channel.name);
        if (card != cards_.end()) {
            _render_card(card->second, channel.state, !tokens.of(channel.name).empty(),
                         snapshot.demo);
        }
    }
    set_enabled(send_button_, !snapshot.demo && !quitting_);
    // Once the exit has begun the line tells that instead.
    if (!quitting_) {
        hosted_line_->set_full_text(QString::fromStdString(snapshot.hosting));
    }
    // A failure of the site's work is seen at a glance; a state keeps the hint's grey.
    const QString tone =
        snapshot.hosting_failed && !quitting_ ? QString("color:") + ATTENTION_COLOUR : QString();
    set_if_changed(hosted_line_, tone, &QWidget::styleSheet, &QWidget::setStyleSheet);
}

void MainWindow::_render_card(Card& card, const ChannelState& state, bool has_token, bool demo) {
    const std::string_view phase = phase_name(state.phase);
    set_if_changed(card.phase, word(PHASES, phase), &QLabel::text, &QLabel::setText);
    const QString colour =
        QString("color:") + (state.phase == Phase::ready ? READY_COLOUR : ATTENTION_COLOUR);
    set_if_changed(card.phase, colour, &QWidget::styleSheet, &QWidget::setStyleSheet);
    // Without a token nothing connects the channel, so the card says where the token goes; in
    // demonstration mode nothing connects anyway, and the card says that.
    const QString detail = !state.account.empty() ? QString::fromStdString(state.account)
                           : has_token || demo    ? QString::fromStdString(state.detail)
                                                  : QString(NO_TOKEN);
    card.detail->set_full_text(detail);

    const bool connecting =
        state.phase == Phase::ready || state.phase == Phase::starting || state.phase == Phase::qr;
    // The way back after a logout or a block that stopped reconnection: the engine connects a
    // channel with a token by itself unless its adapter turned that off.
    const bool offer_connect = has_token && !demo && !connecting && !state.auto_reconnect;
    if (card.connect->isHidden() == offer_connect) {
        card.connect->setVisible(offer_connect);
    }
    set_enabled(card.connect, offer_connect && !quitting_);
    set_enabled(card.disconnect, state.phase != Phase::idle && !quitting_);
    _render_qr(card, state);
    _render_pairing(card, state.phase, state.pairing);
}

void MainWindow::_render_qr(Card& card, const ChannelState& state) {
    static const Bytes none;
    const Bytes& qr = state.qr ? *state.qr : none;
    const QString placeholder = state.phase == Phase::ready ? CONNECTED : QR_PLACEHOLDER;
    if (qr == card.qr_data) {
        // The same image stays as it is, and so does the blank of bytes that were no image; the
        // text without an image follows the phase.
        if (qr.empty()) {
            set_if_changed(card.qr, placeholder, &QLabel::text, &QLabel::setText);
        }
        return;
    }
    card.qr_data = qr;
    QPixmap image;
    if (qr.empty()) {
        card.qr->clear();
        card.qr->setText(placeholder);
    } else if (image.loadFromData(qr.data(), static_cast<uint>(qr.size()), "PNG")) {
        // Scaled to the screen's own pixels: a code scaled to the window's pixels and then
        // enlarged by a display scale of 150 % would be blurred at the edges of its modules.
        const qreal scale = card.qr->devicePixelRatioF();
        const int side = qRound(QR_SIDE * scale);
        QPixmap shown = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        shown.setDevicePixelRatio(scale);
        card.qr->setPixmap(shown);
    } else {
        // A code that cannot be shown is not the promise of one to come: the label stays blank.
        card.qr->clear();
    }
}

void MainWindow::update_history(const JobRows& rows) {
    // The same rows come every 2 s while nothing happens: the table already shows them.
    if (rows == rows_) {
        return;
    }
    rows_ = rows;
    const LocalClock clock;  // the zone rules read once for all rows
    history_table_->setRowCount(static_cast<int>(rows_.size()));
    for (int row = 0; row < static_cast<int>(rows_.size()); ++row) {
        const Job& job = rows_[row];
        history_table_->setItem(row, 0, cell(clock.text(job.created)));
        history_table_->setItem(row, 1, cell(channel_label(std::string(word(job.channel)))));
        history_table_->setItem(row, 2, cell(job.phone));
        history_table_->setItem(row, 3, cell(source_label(job.origin)));
        QTableWidgetItem* status = cell(word(STATUSES, word(job.status)));
        status->setForeground(
            QColor(job.status == JobStatus::submitted ? READY_COLOUR : ATTENTION_COLOUR));
        history_table_->setItem(row, 4, status);
        history_table_->setItem(row, 5, cell(job.error));
    }
    history_table_->resizeColumnToContents(0);
}

void MainWindow::show_preview(const ExcelRows& rows) {
    const int shown = std::min(static_cast<int>(rows.size()), PREVIEW_LIMIT);
    excel_table_->setRowCount(shown);
    for (int row = 0; row < shown; ++row) {
        const ExcelRow& entry = rows[row];
        excel_table_->setItem(row, 0, cell(QString::number(entry.row)));
        excel_table_->setItem(row, 1, cell(entry.phone));
        excel_table_->setItem(row, 2, cell(entry.message));
        excel_table_->setItem(row, 3, cell(entry.error.empty() ? "Готово" : entry.error));
    }
    const auto valid = std::count_if(rows.begin(), rows.end(),
                                     [](const ExcelRow& entry) { return entry.error.empty(); });
    excel_summary_->setText(QString("Всего: %1. Готово: %2. Ошибок/повторов: %3. На экране первые "
                                    "500 строк.")
                                .arg(rows.size())
                                .arg(valid)
                                .arg(static_cast<qint64>(rows.size()) - valid));
}

}  // namespace kavrel
