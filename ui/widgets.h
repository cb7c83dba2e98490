// The widget factories every button, every wrapping label and every small dialog of the window
// come from, so that they all look and behave alike.
#pragma once

#include <functional>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QString>

namespace kavrel {

// A push button whose click calls `clicked`; a primary one carries the accent colour.
QPushButton* button(const QString& text, std::function<void()> clicked, bool primary = false);

// A word-wrapping label, with `object_name` when one is given. Its text is always plain: labels
// carry texts from outside (account names, server texts), which must never be read as markup.
QLabel* text_label(const QString& text, const QString& object_name = {});

// A small dialog of `parent`: its title, one text and below it a row, right-aligned, for the
// buttons the caller adds.
struct SmallDialog {
    QDialog* dialog;
    QHBoxLayout* buttons;
};
SmallDialog small_dialog(QWidget* parent, const QString& title, const QString& text);

}  // namespace kavrel
