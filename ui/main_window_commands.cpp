// The handlers behind the window's buttons and check boxes, and the small dialogs they open.
// Each handler is the slot of a widget signal and lets no exception out: a failure becomes the
// handler's own notice, shown to the user, because it answers something the user just did.
// Engine commands return at once; their refusals come back from the engine as notices.

#include "ui/main_window.h"

#include <exception>

#include <QFileDialog>
#include <QMessageBox>
#include <QSignalBlocker>

#include "core/excel_io.h"
#include "core/history_csv.h"
#include "core/qt_paths.h"
#include "core/startup.h"

namespace kavrel {

namespace {

const char* const LOGOUT_TITLE = "Выход из аккаунта";
const char* const LOGOUT_QUESTION = "Завершить сеанс? Для нового входа понадобится QR-код.";

const char* const EXCEL_FILTER = "Excel (*.xlsx)";
const char* const WORKBOOK_TITLE = "Рассылка Excel";
const char* const TEMPLATE_TITLE = "Пустой шаблон";
const char* const TEMPLATE_NAME = "Рассылка.xlsx";
const char* const TEMPLATE_SAVED = "Пустой шаблон сохранён.";
const char* const TEMPLATE_FAILED = "Не удалось сохранить шаблон.";

const char* const BAT_TITLE = "Прочитать токены (без изменения BAT)";
const char* const BAT_FILTER = "BAT (*.bat)";
const char* const TOKENS_READ =
    "Токены прочитаны. Нажмите «Сохранить токены». Подключения из BAT не переносятся.";
const char* const TOKENS_READ_FAILED = "Не удалось прочитать токены из BAT.";

const char* const JOB_TITLE = "Задание";

const char* const EXPORT_TITLE = "Экспорт журнала";
const char* const EXPORT_NAME = "Журнал.csv";
const char* const EXPORT_FILTER = "CSV (*.csv)";
const char* const EXPORTED = "Журнал экспортирован.";
const char* const EXPORT_FAILED = "Не удалось сохранить журнал.";

const char* const AUTOSTART_SAVED = "Настройка автозапуска сохранена.";
const char* const AUTOSTART_FAILED =
    "Автозапуск поддерживается в Windows при запуске из постоянной папки.";

std::string utf8(const QString& text) {
    return text.toStdString();
}

// Runs a handler's body; any failure becomes the handler's `failure` notice, seen by the user.
template <class Body>
void guarded(MainWindow& window, const char* failure, Body&& body) {
    try {
        body();
    } catch (...) {
        window.report_failure(failure);
    }
}

}  // namespace

void MainWindow::send_message() {
    guarded(*this, COMMAND_FAILED, [this] {
        engine_.enqueue_manual(utf8(send_channel_->currentData().toString()), utf8(phone_->text()),
                               utf8(message_->toPlainText()), consent_->isChecked());
    });
}

void MainWindow::confirm_logout(const std::string& channel) {
    guarded(*this, COMMAND_FAILED, [this, &channel] {
        // No is the default: a stray Enter must not sign the user out, which takes a new scan.
        const auto answer =
            QMessageBox::question(this, LOGOUT_TITLE, LOGOUT_QUESTION,
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            engine_.disconnect_channel(channel);
        }
    });
}

void MainWindow::open_excel() {
    guarded(*this, COMMAND_FAILED, [this] {
        const QString file =
            QFileDialog::getOpenFileName(this, WORKBOOK_TITLE, QString(), EXCEL_FILTER);
        if (!file.isEmpty()) {
            engine_.load_excel(path_from(file));
        }
    });
}

void MainWindow::save_template() {
    guarded(*this, TEMPLATE_FAILED, [this] {
        const QString file =
            QFileDialog::getSaveFileName(this, TEMPLATE_TITLE, TEMPLATE_NAME, EXCEL_FILTER);
        if (file.isEmpty()) {
            return;
        }
        write_template(path_from(file));
        show_notice(TEMPLATE_SAVED);
    });
}

void MainWindow::import_tokens() {
    guarded(*this, TOKENS_READ_FAILED, [this] {
        const QString file = QFileDialog::getOpenFileName(this, BAT_TITLE, QString(), BAT_FILTER);
        if (file.isEmpty()) {
            return;
        }
        // Read whole before either field changes, so a failure leaves both as they were. Nothing
        // is saved: the tokens reach the profile when the user saves them.
        const Tokens tokens = Profile::read_bat_tokens(path_from(file));
        for (const auto& [channel, edit] : token_edits_) {
            edit->setText(QString::fromStdString(tokens.of(channel)));
        }
        show_notice(TOKENS_READ);
    });
}

void MainWindow::job_details(int row, int column) {
    (void)column;  // any cell of a row stands for its job
    guarded(*this, COMMAND_FAILED, [this, row] {
        if (row < 0 || row >= static_cast<int>(rows_.size())) {
            return;
        }
        const Job& job = rows_[static_cast<std::size_t>(row)];
        const QString text = "ID: " + QString::fromStdString(job.id) +
                             "\nID мессенджера: " + QString::fromStdString(job.provider_id) +
                             "\n\n" + QString::fromStdString(job.message) + "\n\n" +
                             QString::fromStdString(job.error);
        // The texts come from messages and servers: never read as markup.
        QMessageBox box(QMessageBox::Information, JOB_TITLE, text, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    });
}

void MainWindow::export_history() {
    guarded(*this, EXPORT_FAILED, [this] {
        const QString file =
            QFileDialog::getSaveFileName(this, EXPORT_TITLE, EXPORT_NAME, EXPORT_FILTER);
        if (file.isEmpty()) {
            return;
        }
        // Replaced whole: a failure half-way leaves the user's earlier file as it was.
        export_history_csv(path_from(file), rows_);
        show_notice(EXPORTED);
    });
}

void MainWindow::set_autostart(bool enabled) {
    const auto failed = [this, enabled] {
        const QSignalBlocker blocker(startup_);  // putting it back is no new choice of the user
        startup_->setChecked(!enabled);
        report_failure(AUTOSTART_FAILED);
    };
    try {
        register_autostart_(enabled);
    } catch (...) {
        failed();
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
        failed();
        return;
    }
    show_notice(AUTOSTART_SAVED);
}

}  // namespace kavrel
