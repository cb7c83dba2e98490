// The widget factories every button, every wrapping label and every small dialog of the window
// come from, so that they all look and behave alike.
#pragma once

#include <functional>
#include <string_view>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QString>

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

// A push button whose click calls `clicked`; a primary one carries the accent colour.
QPushButton* button(const QString& text, std::function<void()> clicked, bool primary = false);

// A word-wrapping label, with `object_name` when one is given. Its text is always plain: labels
// carry texts from outside (account names, server texts), which must never be read as markup.
QLabel* text_label(const QString& text, const QString& object_name = {});

// A label for a text from outside of any length, in at most `max_lines` lines: broken between
// words where it can and inside a word where it must, the last line cut with an ellipsis, and
// then the whole text as its tooltip. Neither its width nor its minimum height follows the text,
// so no text can widen the layout it sits in or push its neighbours out of place. Plain text.
// With `reserve` it always takes the height of all its lines, so that what lies below it stays
// where it is whether a text takes one line or all of them.
class ElidedLabel : public QLabel {
    Q_OBJECT

  public:
    explicit ElidedLabel(int max_lines, const QString& object_name = {}, bool reserve = false);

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
