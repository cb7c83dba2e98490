// The window's frame and notices: the tabs that hold the pages, the tab bar's wheel handling, the
// question when the settings page is left with unsaved tokens, and the one notice sink.

#include "ui/main_window.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QTabBar>
#include <QWheelEvent>

#include "ui/compose_page.h"
#include "ui/connections_page.h"
#include "ui/excel_page.h"
#include "ui/history_page.h"
#include "ui/settings_page.h"
#include "ui/texts.h"
#include "ui/widgets.h"
#include "ui/window_style.h"

// The window's compiled-in pictures. They live in a static library, whose resource object no
// code refers to, so the linker would leave them out unless they are registered by hand; the
// macro cannot be used inside a namespace.
static void register_window_resources() {
    Q_INIT_RESOURCE(window);
}

namespace kavrel {

namespace {

using ui_text::TITLE;

}  // namespace

QIcon application_icon() {
    const QIcon icon(QCoreApplication::applicationDirPath() + "/assets/app.ico");
    // A missing or unreadable file gives an icon without any size.
    return icon.availableSizes().isEmpty() ? QIcon() : icon;
}

MainWindow::MainWindow(Engine& engine, Profile& profile, bool minimized) : engine_(engine) {
    register_window_resources();
    const QIcon icon = application_icon();
    setWindowIcon(icon);
    setWindowTitle(TITLE);
    setMinimumSize(620, 500);
    resize(700, 540);
    setStyleSheet(WINDOW_STYLE);

    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(13, 11, 13, 10);
    layout->setSpacing(6);
    tabs_ = new QTabWidget;
    tabs_->setObjectName("pages");
    layout->addWidget(tabs_, 1);

    // The local queue's pages are built and wired but kept hidden and disabled.
    connections_ = new ConnectionsPage(engine_, profile);
    _add_page(connections_, true);
    compose_ = new ComposePage(engine_);
    _add_page(compose_, false);
    excel_ = new ExcelPage(engine_);
    _add_page(excel_, false);
    history_ = new HistoryPage;
    _add_page(history_, false);
    settings_ = new SettingsPage(engine_, profile);
    _add_page(settings_, true);
    connect(tabs_, &QTabWidget::currentChanged, this, &MainWindow::_tab_changed);
    tabs_->tabBar()->installEventFilter(this);

    notice_label_ = text_label("", "notice");
    notice_label_->setObjectName("notice");
    notice_label_->hide();
    layout->addWidget(notice_label_);
    setCentralWidget(central);

    connect(&engine_, &Engine::snapshot, this, &MainWindow::update_snapshot);
    connect(&engine_, &Engine::history, this, &MainWindow::update_history);
    connect(&engine_, &Engine::notice, this, &MainWindow::show_notice);
    connect(&engine_, &Engine::preview, this, &MainWindow::show_preview);
    connect(&engine_, &Engine::stopped, this, &MainWindow::worker_stopped);
    // The refused command's text has already come as a notice; here it is only shown.
    connect(&engine_, &Engine::command_failed, this, &MainWindow::_alert);

    _setup_tray(icon, minimized);
}

void MainWindow::_add_page(Page* page, bool open) {
    const int index = tabs_->addTab(page, page->title());
    if (!open) {
        tabs_->setTabVisible(index, false);
        tabs_->setTabEnabled(index, false);
    }
    connect(page, &Page::notice, this, &MainWindow::show_notice);
    connect(page, &Page::failed, this, &MainWindow::report_failure);
}

void MainWindow::update_snapshot(const EngineSnapshot& snapshot) {
    connections_->render(snapshot);
    compose_->render(snapshot.demo);
}

void MainWindow::update_history(const JobRows& rows) {
    history_->update_history(rows);
}

void MainWindow::show_preview(const ExcelRows& rows) {
    excel_->show_preview(rows);
}

void MainWindow::_tab_changed(int index) {
    const int left = std::exchange(shown_tab_, index);
    if (quitting_ || tabs_->widget(left) != settings_ || tabs_->widget(index) == settings_) {
        return;
    }
    if (!settings_->confirm_leave()) {
        tabs_->setCurrentWidget(settings_);
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel || watched != tabs_->tabBar()) {
        return QMainWindow::eventFilter(watched, event);
    }
    const auto* wheel = static_cast<QWheelEvent*>(event);
    if (tabs_->isEnabled()) {
        std::vector<int> open;
        for (int index = 0; index < tabs_->count(); ++index) {
            if (tabs_->isTabVisible(index) && tabs_->isTabEnabled(index)) {
                open.push_back(index);
            }
        }
        int value = wheel->angleDelta().y();
        for (int next :
             {wheel->angleDelta().x(), wheel->pixelDelta().y(), wheel->pixelDelta().x()}) {
            if (value == 0) {
                value = next;
            }
        }
        if (value != 0 && !open.empty()) {
            const auto current = std::find(open.begin(), open.end(), tabs_->currentIndex());
            int target = open.front();
            if (current != open.end()) {
                const int size = static_cast<int>(open.size());
                const int position = static_cast<int>(current - open.begin());
                // Up goes back, down goes forward, wrapping around at both ends.
                target = open[(position + (value > 0 ? size - 1 : 1)) % size];
            }
            tabs_->setCurrentIndex(target);
        }
    }
    // Consumed in every case: the tab bar's own wheel handling would reach the hidden tabs.
    event->accept();
    return true;
}

void MainWindow::show_notice(const QString& text) {
    notice_label_->setToolTip(plain_tooltip(text));
    if (text == Engine::TOKENS_SAVED && !quitting_) {
        _show_tokens_saved();
    } else if (text == Engine::INTERNAL_FAILURE || text == ui_text::WORKER_ENDED) {
        // After either the worker does nothing more: the user has to restart.
        _alert(text);
    }
}

void MainWindow::report_failure(const QString& text) {
    show_notice(text);
    _alert(text);
}

void MainWindow::_show_tokens_saved() {
    if (tokens_saved_dialog_) {
        tokens_saved_dialog_->raise();
        tokens_saved_dialog_->activateWindow();
        return;
    }
    const SmallDialog made = small_dialog(this, "Уведомление", "Токены Сохранены");
    QDialog* dialog = made.dialog;
    dialog->setObjectName("tokensSaved");
    QHBoxLayout* row = made.buttons;
    // Cyrillic О and К, as every other text of the window.
    QPushButton* ok = button(
        "\u041e\u041a", [dialog] { dialog->accept(); }, true);
    ok->setDefault(true);
    row->addWidget(ok);
    tokens_saved_dialog_ = dialog;
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        tokens_saved_dialog_ = nullptr;
        dialog->deleteLater();
    });
    dialog->open();
}

void MainWindow::_alert(const QString& text) {
    if (!isVisible() && tray_ && tray_->isVisible()) {
        tray_->showMessage(TITLE, text, QSystemTrayIcon::Warning);
        return;
    }
    if (alert_box_) {
        // Several answers in a row are read together rather than lost behind one another.
        if (!alert_box_->text().split("\n\n").contains(text)) {
            alert_box_->setText(alert_box_->text() + "\n\n" + text);
        }
        alert_box_->raise();
        alert_box_->activateWindow();
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, TITLE, text, QMessageBox::Ok, this);
    box->setObjectName("alert");
    box->setTextFormat(Qt::PlainText);
    alert_box_ = box;
    connect(box, &QDialog::finished, this, [this, box] {
        alert_box_ = nullptr;
        box->deleteLater();
    });
    box->open();
}

}  // namespace kavrel
