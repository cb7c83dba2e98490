// The settings page: the channel tokens, the autostart switch and the button that saves the
// tokens through the engine.

#include "ui/main_window.h"

#include <QFormLayout>
#include <QHBoxLayout>

#include "ui/widgets.h"

namespace kavrel {

namespace {

QString text_of(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

}  // namespace

void MainWindow::_settings() {
    QVBoxLayout* page = _page("Настройки");
    auto* form = new QFormLayout;
    const Tokens tokens = profile_.tokens();
    const struct {
        const char* caption;
        const char* channel;
    } rows[] = {{"Токен WhatsApp", "whatsapp"}, {"Токен MAX", "max"}};
    for (const auto& row : rows) {
        auto* edit = new QLineEdit(text_of(tokens.of(row.channel)));
        edit->setEchoMode(QLineEdit::Password);
        form->addRow(row.caption, edit);
        token_edits_.emplace(row.channel, edit);
    }
    page->addLayout(form);

    auto* switches = new QHBoxLayout;
    auto* show_tokens = new QCheckBox("Показать токены");
    connect(show_tokens, &QCheckBox::toggled, this, [this](bool shown) {
        for (auto& [channel, edit] : token_edits_) {
            edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        }
    });
    switches->addWidget(show_tokens);
    startup_ = new QCheckBox("Запускать после входа в Windows");
    // Set before the switch is connected, so that building the window changes no registration.
    startup_->setChecked(profile_.autostart());
    connect(startup_, &QCheckBox::toggled, this, &MainWindow::set_autostart);
    switches->addWidget(startup_);
    switches->addStretch();
    page->addLayout(switches);

    auto* actions = new QHBoxLayout;
    actions->addWidget(button(
        "Сохранить токены",
        [this] {
            engine_.save_tokens({token_edits_.at("whatsapp")->text().toStdString(),
                                 token_edits_.at("max")->text().toStdString()});
        },
        true));
    QPushButton* import = button("Прочитать токены из BAT", [this] { import_tokens(); });
    actions->addWidget(import);
    import->hide();
    import->setEnabled(false);
    page->addLayout(actions);
    page->addStretch();
}

}  // namespace kavrel
