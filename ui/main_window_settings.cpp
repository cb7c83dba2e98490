// The settings page: the channel tokens, the autostart switch and the button that saves the
// tokens through the engine.

#include "ui/main_window.h"

#include <utility>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QMessageBox>

#include "ui/widgets.h"

namespace kavrel {

namespace {

const char* const TOKEN_CAPTION = "Токен %1";
const char* const UNSAVED_TITLE = "Токены не сохранены";
const char* const UNSAVED_QUESTION = "Токены изменены, но не сохранены. Сохранить их?";

QString text_of(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

}  // namespace

void MainWindow::_settings() {
    QVBoxLayout* page = _page("Настройки");
    settings_page_ = page->parentWidget();
    auto* form = new QFormLayout;
    const Tokens tokens = profile_.tokens();
    for (const std::string_view channel : CHANNELS) {
        auto* edit = new QLineEdit(text_of(tokens.of(channel)));
        edit->setEchoMode(QLineEdit::Password);
        connect(edit, &QLineEdit::returnPressed, this, &MainWindow::_save_tokens);
        form->addRow(QString(TOKEN_CAPTION).arg(qt_text(channel_display_name(channel))), edit);
        token_edits_.emplace(channel, edit);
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
    QPushButton* save = button(
        "Сохранить токены", [this] { _save_tokens(); }, true);
    // Enter presses it when it has the focus, as Space does.
    save->setAutoDefault(true);
    actions->addWidget(save);
    QPushButton* import = button("Прочитать токены из BAT", [this] { import_tokens(); });
    actions->addWidget(import);
    import->hide();
    import->setEnabled(false);
    page->addLayout(actions);
    page->addStretch();
    submitted_tokens_ = tokens;
    connect(tabs_, &QTabWidget::currentChanged, this, &MainWindow::_tab_changed);
}

Tokens MainWindow::_typed_tokens() const {
    return {token_edits_.at("whatsapp")->text().toStdString(),
            token_edits_.at("max")->text().toStdString()};
}

void MainWindow::_save_tokens() {
    submitted_tokens_ = _typed_tokens();
    engine_.save_tokens(submitted_tokens_);
}

void MainWindow::_tab_changed(int index) {
    const int left = std::exchange(shown_tab_, index);
    if (quitting_ || tabs_->widget(left) != settings_page_ ||
        tabs_->widget(index) == settings_page_) {
        return;
    }
    // The engine stores a save a moment later: what it was handed counts as saved.
    const Tokens typed = _typed_tokens();
    if (typed == submitted_tokens_ || typed == profile_.tokens()) {
        return;
    }
    const auto answer = QMessageBox::question(
        this, UNSAVED_TITLE, UNSAVED_QUESTION,
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    if (answer == QMessageBox::Save) {
        _save_tokens();
    } else if (answer == QMessageBox::Discard) {
        const Tokens stored = profile_.tokens();
        for (const auto& [channel, edit] : token_edits_) {
            edit->setText(text_of(stored.of(channel)));
        }
    } else {
        tabs_->setCurrentWidget(settings_page_);  // the user stays with the typed tokens
    }
}

}  // namespace kavrel
