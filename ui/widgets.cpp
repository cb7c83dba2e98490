#include "ui/widgets.h"

#include <utility>

#include <QVBoxLayout>

namespace kavrel {

QPushButton* button(const QString& text, std::function<void()> clicked, bool primary) {
    auto* widget = new QPushButton(text);
    if (primary) {
        widget->setObjectName("primary");
    }
    QObject::connect(widget, &QPushButton::clicked, widget,
                     [clicked = std::move(clicked)] { clicked(); });
    return widget;
}

QLabel* text_label(const QString& text, const QString& object_name) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (!object_name.isEmpty()) {
        label->setObjectName(object_name);
    }
    return label;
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
