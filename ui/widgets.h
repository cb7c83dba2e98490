// The widget factories every button, every wrapping label, every table and every small dialog of
// the window come from, so that they all look and behave alike, and the small helpers its pages
// share to render without touching what did not change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTableWidget>

namespace kavrel {

// Sets a widget's property only when it differs from `value`: the window renders twice a second
// for months, and an unchanged widget must not be touched.
template <class Widget, class Value, class Getter, class Setter>
void set_if_changed(Widget* widget, const Value& value, Getter get, Setter set) {
    if ((widget->*get)() != value) {
        (widget->*set)(value);
    }
}

// The program's own UTF-8 text (a code, a channel's name) as Qt text.
QString qt_text(std::string_view utf8);

// Gives `widget` the look the window's style sheet keeps for `role` ("card", "subtitle", ...).
void set_role(QWidget* widget, const QString& role);

// A code of the program (a phase) and the text it is shown as.
struct Word {
    std::string_view code;
    const char* text;
};

// The text of a code, or the code itself when the table does not know it.
template <std::size_t N>
QString word(const Word (&table)[N], std::string_view code) {
    const auto found = std::find_if(std::begin(table), std::end(table),
                                    [&](const Word& entry) { return entry.code == code; });
    return found != std::end(table) ? QString(found->text) : qt_text(code);
}

// Enables or disables `widget` by its own switch, touching it only when that differs: a button
// on a disabled page reads as disabled whatever its own.
void set_enabled(QWidget* widget, bool enabled);

// A push button whose click calls `clicked`; a primary one carries the accent colour.
QPushButton* button(const QString& text, std::function<void()> clicked, bool primary = false);

// A word-wrapping label, with the look of `role` when one is given. Its text is always plain:
// labels carry texts from outside (account names, server texts), which must never be read as
// markup.
QLabel* text_label(const QString& text, const QString& role = {});

// A label for a text from outside of any length, in at most `max_lines` lines: broken between
// words where it can and inside a word where it must, the last line cut with an ellipsis, and
// then the whole text as its tooltip. Neither its width nor its minimum height follows the text,
// so no text can widen the layout it sits in or push its neighbours out of place. Plain text.
// It has the look of `role` when one is given. With `reserve` it always takes the height of all its
// lines, so that what lies below it stays where it is whether a text takes one line or all of them.
class ElidedLabel : public QLabel {
    Q_OBJECT

  public:
    explicit ElidedLabel(int max_lines, const QString& role = {}, bool reserve = false);

    // Shows `text`; nothing is touched when it is the text already shown.
    void set_full_text(const QString& text);
    // The whole text, of which `text()` shows what fits.
    const QString& full_text() const { return full_text_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    struct Fitted {
        QString text;
        bool cut = false;
    };
    Fitted _fit(int width) const;
    int _height_of(int lines) const;
    void _refit();

    const int max_lines_;
    const bool reserve_;
    QString full_text_;
};

// A chooser of the channels, in their order on screen, each with its code as its data.
QComboBox* channel_combo();

// A table the user reads but does not edit, its `stretched_column` taking the room left over.
QTableWidget* read_only_table(const QStringList& headers, int stretched_column);
QTableWidgetItem* cell(const QString& text);
QTableWidgetItem* cell(const std::string& text);

// Makes `text` safe as a tooltip: Qt shows a tooltip as markup when it looks like markup, and
// tooltips here carry texts from outside.
QString plain_tooltip(const QString& text);
// A plain tooltip of `text` broken into lines no wider than `width` pixels in `font`: Qt shows a
// plain tooltip as one line, which for a long server text runs far past the window.
QString wrapped_tooltip(const QString& text, const QFont& font, int width);

// A small dialog of `parent`: its title, one text and below it a row, right-aligned, for the
// buttons the caller adds.
struct SmallDialog {
    QDialog* dialog;
    QHBoxLayout* buttons;
};
SmallDialog small_dialog(QWidget* parent, const QString& title, const QString& text);

}  // namespace kavrel
