#include "ui/settings_page.h"

#include <utility>

#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QSignalBlocker>

#include "core/qt_paths.h"
#include "ui/widgets.h"

namespace kavrel {

namespace {

const char* const TITLE = "Настройки";
const char* const TOKEN_CAPTION = "Токен %1";
const char* const UNSAVED_TITLE = "Токены не сохранены";
const char* const UNSAVED_QUESTION = "Токены изменены, но не сохранены. Сохранить их?";

const char* const BAT_TITLE = "Прочитать токены (без изменения BAT)";
const char* const BAT_FILTER = "BAT (*.bat)";
const char* const TOKENS_READ =
    "Токены прочитаны. Нажмите «Сохранить токены». Подключения из BAT не переносятся.";
const char* const TOKENS_READ_FAILED = "Не удалось прочитать токены из BAT.";

const char* const AUTOSTART_SAVED = "Настройка автозапуска сохранена.";
const char* const AUTOSTART_FAILED =
    "Автозапуск поддерживается в Windows при запуске из постоянной папки.";

QString text_of(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

}  // namespace

SettingsPage::SettingsPage(Engine& engine, Profile& profile)
    : Page(TITLE, "settingsPage"), engine_(engine), profile_(profile) {
    auto* form = new QFormLayout;
    const Tokens tokens = profile_.tokens();
    for (const std::string_view channel : CHANNELS) {
        auto* edit = new QLineEdit(text_of(tokens.of(channel)));
        edit->setObjectName(qt_text(channel) + "Token");
        edit->setEchoMode(QLineEdit::Password);
        connect(edit, &QLineEdit::returnPressed, this, &SettingsPage::_save_tokens);
        form->addRow(QString(TOKEN_CAPTION).arg(qt_text(channel_display_name(channel))), edit);
        token_edits_.emplace(channel, edit);
    }
    column()->addLayout(form);

    auto* switches = new QHBoxLayout;
    auto* show_tokens = new QCheckBox("Показать токены");
    show_tokens->setObjectName("showTokens");
    connect(show_tokens, &QCheckBox::toggled, this, [this](bool shown) {
        for (auto& [channel, edit] : token_edits_) {
            edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        }
    });
    switches->addWidget(show_tokens);
    startup_ = new QCheckBox("Запускать после входа в Windows");
    startup_->setObjectName("startup");
    // Set before the switch is connected, so that building the window changes no registration.
    startup_->setChecked(profile_.autostart());
    connect(startup_, &QCheckBox::toggled, this, &SettingsPage::set_autostart);
    switches->addWidget(startup_);
    switches->addStretch();
    column()->addLayout(switches);

    auto* actions = new QHBoxLayout;
    QPushButton* save = button(
        "Сохранить токены", [this] { _save_tokens(); }, true);
    save->setObjectName("saveTokens");
    // Enter presses it when it has the focus, as Space does.
    save->setAutoDefault(true);
    actions->addWidget(save);
    QPushButton* import = button("Прочитать токены из BAT", [this] { import_tokens(); });
    import->setObjectName("importTokens");
    actions->addWidget(import);
    import->hide();
    import->setEnabled(false);
    column()->addLayout(actions);
    column()->addStretch();
    submitted_tokens_ = tokens;
}

Tokens SettingsPage::_typed_tokens() const {
    return {token_edits_.at("whatsapp")->text().toStdString(),
            token_edits_.at("max")->text().toStdString()};
}

void SettingsPage::_save_tokens() {
    submitted_tokens_ = _typed_tokens();
    engine_.save_tokens(submitted_tokens_);
}

bool SettingsPage::confirm_leave() {
    // The engine stores a save a moment later: what it was handed counts as saved.
    const Tokens typed = _typed_tokens();
    if (typed == submitted_tokens_ || typed == profile_.tokens()) {
        return true;
    }
    const auto answer = QMessageBox::question(
        window(), UNSAVED_TITLE, UNSAVED_QUESTION,
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    if (answer == QMessageBox::Save) {
        _save_tokens();
    } else if (answer == QMessageBox::Discard) {
        const Tokens stored = profile_.tokens();
        for (const auto& [channel, edit] : token_edits_) {
            edit->setText(text_of(stored.of(channel)));
        }
    } else {
        return false;  // the user stays with the typed tokens
    }
    return true;
}

void SettingsPage::import_tokens() {
    guarded(TOKENS_READ_FAILED, [this] {
        const QString file =
            QFileDialog::getOpenFileName(window(), BAT_TITLE, QString(), BAT_FILTER);
        if (file.isEmpty()) {
            return;
        }
        // Read whole before either field changes, so a failure leaves both as they were. Nothing
        // is saved: the tokens reach the profile when the user saves them.
        const Tokens tokens = Profile::read_bat_tokens(path_from(file));
        for (const auto& [channel, edit] : token_edits_) {
            edit->setText(QString::fromStdString(tokens.of(channel)));
        }
        Q_EMIT notice(TOKENS_READ);
    });
}

void SettingsPage::set_autostart(bool enabled) {
    const auto refused = [this, enabled] {
        const QSignalBlocker blocker(startup_);  // putting it back is no new choice of the user
        startup_->setChecked(!enabled);
        Q_EMIT failed(AUTOSTART_FAILED);
    };
    try {
        register_autostart_(enabled);
    } catch (...) {
        refused();
        return;
    }
    try {
        profile_.set_autostart(enabled);
    } catch (...) {
        // The registry goes back too, so that switch, profile and registry agree; should even
        // that fail, the registration stays until the switch is used again.
        try {
            register_autostart_(!enabled);
        } catch (...) {
        }
        refused();
        return;
    }
    Q_EMIT notice(AUTOSTART_SAVED);
}

void SettingsPage::set_autostart_registration(std::function<void(bool)> registration) {
    register_autostart_ = std::move(registration);
}

}  // namespace kavrel
