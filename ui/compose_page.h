// The page of a single message ("composePage"), built and wired but kept hidden: the channel
// ("sendChannel"), the phone number ("phone"), the text ("message") with its length ("counter"),
// the recipient's consent ("consent") and the button that queues it ("send").
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include "core/engine.h"
#include "ui/page.h"

namespace kavrel {

class ComposePage : public Page {
    Q_OBJECT

  public:
    // `engine` must outlive the page.
    explicit ComposePage(Engine& engine);

    // Sending is offered except in demonstration mode and once the exit has begun.
    void render(bool demo);
    void begin_closing();

    // Hands the typed message to the engine's local queue.
    void send_message();

  private:
    Engine& engine_;
    QComboBox* send_channel_ = nullptr;
    QLineEdit* phone_ = nullptr;
    QTextEdit* message_ = nullptr;
    QLabel* counter_ = nullptr;
    QCheckBox* consent_ = nullptr;
    QPushButton* send_button_ = nullptr;
    bool closing_ = false;
};

}  // namespace kavrel
