#include "ui/widgets.h"

#include <algorithm>
#include <utility>

#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

#include "core/channel_state.h"

namespace kavrel {

namespace {

// What a tooltip's frame and margins take of the window's width.
constexpr int TOOLTIP_FRAME = 16;

// Line breaks of a text start lines of their own in a text layout; empty lines would only take
// the room.
QString with_line_separators(const QString& text) {
    static const QRegularExpression breaks("\\s*[\\r\\n]+\\s*");
    return text.trimmed().replace(breaks, QString(QChar::LineSeparator));
}

// Lines broken between words where they can be and inside a word where they must.
QTextOption wrapping_anywhere() {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

}  // namespace

QString qt_text(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size()));
}

void set_enabled(QWidget* widget, bool enabled) {
    if (widget->testAttribute(Qt::WA_ForceDisabled) == enabled) {
        widget->setEnabled(enabled);
    }
}

QComboBox* channel_combo() {
    auto* combo = new QComboBox;
    for (const std::string_view channel : CHANNELS) {
        combo->addItem(qt_text(channel_display_name(channel)), qt_text(channel));
    }
    combo->setCurrentIndex(0);
    return combo;
}

QTableWidget* read_only_table(const QStringList& headers, int stretched_column) {
    auto* table = new QTableWidget(0, headers.size());
    table->setHorizontalHeaderLabels(headers);
    table->horizontalHeader()->setSectionResizeMode(stretched_column, QHeaderView::Stretch);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    return table;
}

QTableWidgetItem* cell(const QString& text) {
    return new QTableWidgetItem(text);
}

QTableWidgetItem* cell(const std::string& text) {
    return cell(QString::fromStdString(text));
}

void set_role(QWidget* widget, const QString& role) {
    widget->setProperty("role", role);
}

QPushButton* button(const QString& text, std::function<void()> clicked, bool primary) {
    auto* widget = new QPushButton(text);
    if (primary) {
        set_role(widget, "primary");
    }
    QObject::connect(widget, &QPushButton::clicked, widget,
                     [clicked = std::move(clicked)] { clicked(); });
    return widget;
}

QLabel* text_label(const QString& text, const QString& role) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (!role.isEmpty()) {
        set_role(label, role);
    }
    return label;
}

ElidedLabel::ElidedLabel(int max_lines, const QString& role, bool reserve)
    : max_lines_(std::max(max_lines, 1)), reserve_(reserve) {
    if (reserve_) {
        setAlignment(Qt::AlignLeft | Qt::AlignTop);  // a short text starts where a long one does
    }
    setTextFormat(Qt::PlainText);
    setWordWrap(false);  // the lines are broken here, to the width the label has
    if (!role.isEmpty()) {
        set_role(this, role);
    }
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ElidedLabel::set_full_text(const QString& text) {
    if (text == full_text_) {
        return;
    }
    full_text_ = text;
    _refit();
    updateGeometry();  // the number of lines may have changed
}

ElidedLabel::Fitted ElidedLabel::_fit(int width) const {
    width = std::max(width, 1);
    const QString text = with_line_separators(full_text_);
    const QFontMetrics metrics(font());
    QTextLayout layout(text, font());
    layout.setTextOption(wrapping_anywhere());
    layout.beginLayout();
    QStringList lines;
    bool cut = false;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines.size() + 1 == max_lines_) {
            // The last line there is room for: up to the text's next line break, cut to fit,
            // with an ellipsis when more follows.
            QString rest = text.mid(line.textStart());
            const qsizetype end = rest.indexOf(QChar::LineSeparator);
            const bool more = end >= 0;
            if (more) {
                rest.truncate(end);
                rest += QChar(0x2026);
            }
            const QString shown = metrics.elidedText(rest, Qt::ElideRight, width);
            cut = more || shown != rest;
            lines.push_back(shown);
            break;
        }
        QString shown = text.mid(line.textStart(), line.textLength());
        if (shown.endsWith(QChar::LineSeparator)) {
            shown.chop(1);
        }
        lines.push_back(shown.trimmed());
    }
    layout.endLayout();
    return {lines.join('\n'), cut};
}

void ElidedLabel::_refit() {
    const Fitted fitted = _fit(contentsRect().width());
    if (text() != fitted.text) {
        setText(fitted.text);
    }
    // The tooltip wears the window's style, and so its font.
    const QString tooltip = fitted.cut ? wrapped_tooltip(full_text_, window()->font(),
                                                         window()->width() - TOOLTIP_FRAME)
                                       : QString();
    if (toolTip() != tooltip) {
        setToolTip(tooltip);
    }
}

int ElidedLabel::_height_of(int lines) const {
    const QMargins margins = contentsMargins();
    return lines * fontMetrics().lineSpacing() + margins.top() + margins.bottom();
}

int ElidedLabel::heightForWidth(int width) const {
    if (reserve_) {
        return _height_of(max_lines_);
    }
    const QMargins margins = contentsMargins();
    const QString fitted = _fit(width - margins.left() - margins.right()).text;
    // An empty text keeps the height of one line, so that the layout does not jump.
    return _height_of(std::max<int>(fitted.count('\n') + 1, 1));
}

QSize ElidedLabel::sizeHint() const {
    return {0, heightForWidth(width())};
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, _height_of(reserve_ ? max_lines_ : 1)};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _refit();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A style sheet sets the font once the label is polished.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        _refit();
        updateGeometry();
    }
}

QString plain_tooltip(const QString& text) {
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

QString wrapped_tooltip(const QString& text, const QFont& font, int width) {
    const QString broken = with_line_separators(text);
    QTextLayout layout(broken, font);
    layout.setTextOption(wrapping_anywhere());
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(width, 1));
        QString shown = broken.mid(line.textStart(), line.textLength());
        shown.remove(QChar::LineSeparator);
        lines.push_back(shown.trimmed());
    }
    layout.endLayout();
    return plain_tooltip(lines.join('\n'));
}

SmallDialog small_dialog(QWidget* parent, const QString& title, const QString& text) {
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(320);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(text_label(text));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    layout->addLayout(buttons);
    return {dialog, buttons};
}

}  // namespace kavrel
