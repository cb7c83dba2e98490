#include "ui/pairing_panel.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/texts.h"
#include "ui/widgets.h"
#include "ui/window_style.h"

namespace kavrel {

namespace {

const char* const ENTRY_TITLE = "Вход по номеру телефона";
const char* const ENTRY_HINT = "Номер телефона, на котором установлен WhatsApp.";
const char* const GET_CODE = "Получить код";
const char* const REQUESTING = "Запрашиваем код…";
const char* const CODE_TITLE = "Код для входа";
const char* const COPY = "Копировать";
const char* const NEW_CODE = "Новый код";
const char* const STEPS =
    "На телефоне: WhatsApp → Связанные устройства → Привязка устройства → «Связать по номеру "
    "телефона», затем введите код.";
const char* const VALID_UNTIL = "Код действует до %1.";
const char* const EXPIRED = "Срок кода истёк. Запросите новый.";
const char* const BACK_TO_QR = "Показать QR-код";
using ui_text::PHONE_PLACEHOLDER;

// Large, in a face whose letters and digits do not look alike (0 and O, 1 and I), so that the
// code can be read off the screen and typed on the phone.
const char* const CODE_STYLE =
    "font-family:'Consolas','DejaVu Sans Mono',monospace;font-size:30px;font-weight:700;"
    "letter-spacing:2px;color:#ffffff;";
const char* const TITLE_STYLE = "font-weight:700;";
// The panel and its pages lie on the card and show its colour, not the page's.
const char* const PANEL_STYLE = "QWidget#pairing,QWidget#pairingPage{background:transparent;}";
// The same room as the QR code, so that the card keeps its size when the panel replaces it.
constexpr int PANEL_HEIGHT = 260;

// A refusal or an expired code, in the window's attention colour.
QString error_style() {
    return QString("color:") + ATTENTION_COLOUR + ";";
}

// Fills `page` with a column of its own, headed by a bold `title`.
QVBoxLayout* titled_column(QWidget* page, const char* title, int spacing) {
    page->setObjectName("pairingPage");
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    QLabel* heading = text_label(title);
    heading->setStyleSheet(TITLE_STYLE);
    layout->addWidget(heading);
    return layout;
}

// Adds `widgets` to `column` side by side, at their own widths from the left.
void add_row(QVBoxLayout* column, std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout;
    for (QWidget* widget : widgets) {
        row->addWidget(widget);
    }
    row->addStretch();
    column->addLayout(row);
}

}  // namespace

PairingPanel::PairingPanel(std::function<void(const QString&)> request, std::function<void()> back)
    : request_(std::move(request)) {
    setObjectName("pairing");
    setStyleSheet(PANEL_STYLE);
    setMinimumHeight(PANEL_HEIGHT);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    pages_ = new QStackedLayout;
    entry_ = _entry_page();
    code_page_ = _code_page();
    pages_->addWidget(entry_);
    pages_->addWidget(code_page_);
    layout->addLayout(pages_, 1);
    add_row(layout, {button(BACK_TO_QR, std::move(back))});
}

QWidget* PairingPanel::_entry_page() {
    auto* page = new QWidget;
    QVBoxLayout* layout = titled_column(page, ENTRY_TITLE, 6);
    phone_ = new QLineEdit;
    phone_->setPlaceholderText(PHONE_PLACEHOLDER);
    connect(phone_, &QLineEdit::returnPressed, this, [this] { _request(); });
    layout->addWidget(phone_);
    get_code_ = button(
        GET_CODE, [this] { _request(); }, true);
    add_row(layout, {get_code_});
    status_ = text_label(ENTRY_HINT, "subtitle");
    layout->addWidget(status_);
    layout->addStretch();
    return page;
}

QWidget* PairingPanel::_code_page() {
    auto* page = new QWidget;
    QVBoxLayout* layout = titled_column(page, CODE_TITLE, 4);
    code_ = new QLabel;
    code_->setObjectName("pairingCode");
    code_->setTextFormat(Qt::PlainText);
    code_->setStyleSheet(CODE_STYLE);
    code_->setAlignment(Qt::AlignCenter);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(code_);
    // The code goes to the clipboard without the space between its groups.
    add_row(layout, {button(COPY, [this] { QGuiApplication::clipboard()->setText(code_text_); }),
                     button(NEW_CODE, [this] {
                         left_code_ = code_text_;
                         render(PairingState{}, 0);
                         phone_->setFocus();
                     })});
    layout->addWidget(text_label(STEPS, "subtitle"));
    validity_ = text_label("");
    layout->addWidget(validity_);
    layout->addStretch();
    return page;
}

void PairingPanel::_request() {
    left_code_.clear();
    request_(phone_->text());
}

QString PairingPanel::grouped(const QString& code) {
    return code.size() == 8 ? code.left(4) + ' ' + code.mid(4) : code;
}

void PairingPanel::render(const PairingState& pairing, double now) {
    code_text_ = QString::fromStdString(pairing.code);
    const bool show_code = !code_text_.isEmpty() && code_text_ != left_code_;
    QWidget* page = show_code ? code_page_ : entry_;
    if (pages_->currentWidget() != page) {
        pages_->setCurrentWidget(page);
    }
    if (show_code) {
        set_if_changed(code_, grouped(code_text_), &QLabel::text, &QLabel::setText);
        const QString validity =
            now < pairing.expires
                ? QString(VALID_UNTIL)
                      .arg(QDateTime::fromSecsSinceEpoch(static_cast<qint64>(pairing.expires))
                               .toString("HH:mm"))
                : QString(EXPIRED);
        set_if_changed(validity_, validity, &QLabel::text, &QLabel::setText);
        set_if_changed(validity_, now < pairing.expires ? QString() : error_style(),
                       &QWidget::styleSheet, &QWidget::setStyleSheet);
        return;
    }
    const QString status = pairing.requested        ? QString(REQUESTING)
                           : !pairing.error.empty() ? QString::fromStdString(pairing.error)
                                                    : QString(ENTRY_HINT);
    set_if_changed(status_, status, &QLabel::text, &QLabel::setText);
    set_if_changed(status_, pairing.error.empty() ? QString() : error_style(), &QWidget::styleSheet,
                   &QWidget::setStyleSheet);
    if (get_code_->isEnabled() == pairing.requested) {
        get_code_->setEnabled(!pairing.requested);
    }
}

}  // namespace kavrel
