// The tray icon and the exit sequence. Closing the window never ends the program by itself: a
// close request asks first, and on a yes the window disables its tabs, asks the engine to stop
// and closes only once the engine has reported `stopped`, so that running work finishes and the
// journal is closed before the process ends.

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QStyle>
#include <QTimer>

#include "ui/compose_page.h"
#include "ui/connections_page.h"
#include "ui/main_window.h"
#include "ui/texts.h"
#include "ui/widgets.h"

namespace kavrel {

namespace {

const char* const STOPPING = "Завершаем текущие операции и сохраняем состояние…";

}  // namespace

void MainWindow::_setup_tray(const QIcon& icon, bool minimized) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    const QIcon chosen =
        icon.isNull() ? style()->standardIcon(QStyle::SP_MessageBoxInformation) : icon;
    setWindowIcon(chosen);
    tray_ = new QSystemTrayIcon(chosen, this);
    tray_->setToolTip(ui_text::TITLE);
    auto* menu = new QMenu(this);
    menu->addAction("Открыть", this, &MainWindow::restore_window);
    menu->addAction("Завершить работу", this, &QWidget::close);
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick) {
                    restore_window();
                }
            });
    tray_->show();
    if (minimized) {
        // The program shows the window right after building it; it goes to the tray on the
        // event loop's first turn.
        QTimer::singleShot(0, this, &QWidget::hide);
    }
}

void MainWindow::restore_window() {
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_ &&
        tray_->isVisible() && !quitting_) {
        // Hiding inside the state change itself confuses some window managers.
        QTimer::singleShot(0, this, &MainWindow::_hide_minimized_to_tray);
    }
}

void MainWindow::_hide_minimized_to_tray() {
    // Restored again before this turn came: stay visible.
    if (isMinimized() && tray_ && tray_->isVisible() && !quitting_) {
        hide();
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (quitting_) {
        if (worker_done_) {
            event->accept();
        } else {
            event->ignore();
        }
        return;
    }
    event->ignore();
    if (exit_question_) {
        exit_question_->raise();
        exit_question_->activateWindow();
        return;
    }
    const SmallDialog made = small_dialog(this, "Выход", "Выйти из программы?");
    QDialog* dialog = made.dialog;
    dialog->setObjectName("exitQuestion");
    QHBoxLayout* row = made.buttons;
    QPushButton* yes = button("Да", [dialog] { dialog->accept(); });
    yes->setAutoDefault(false);
    row->addWidget(yes);
    // A stray Enter keeps the program running.
    QPushButton* no = button("Нет", [dialog] { dialog->reject(); });
    no->setDefault(true);
    row->addWidget(no);
    exit_question_ = dialog;
    connect(dialog, &QDialog::finished, this, &MainWindow::_confirm_exit);
    dialog->open();
    no->setFocus();
}

void MainWindow::_confirm_exit(int result) {
    QDialog* dialog = exit_question_;
    exit_question_ = nullptr;
    if (dialog) {
        dialog->deleteLater();
    }
    if (result == QDialog::Accepted) {
        quit_app();
    }
}

void MainWindow::quit_app() {
    if (quitting_) {
        return;
    }
    quitting_ = true;
    if (worker_done_) {
        _finish();
        return;
    }
    show_notice(STOPPING);
    // The wait can be long (a send in flight has up to 35 s): the window says it is closing, on
    // the page whose status line tells it, and shows it is busy.
    connections_->begin_closing(STOPPING);
    compose_->begin_closing();
    tabs_->setCurrentWidget(connections_);
    tabs_->setEnabled(false);
    setCursor(Qt::BusyCursor);
    engine_.shutdown();
}

void MainWindow::worker_stopped() {
    worker_done_ = true;
    if (tray_) {
        tray_->hide();
    }
    if (quitting_) {
        _finish();
        return;
    }
    // Without its tray icon a hidden window could not be found again.
    if (isHidden() || isMinimized()) {
        restore_window();
    }
    // Nothing is awaited from the site any more.
    connections_->show_line(ui_text::WORKER_ENDED);
    show_notice(ui_text::WORKER_ENDED);
}

void MainWindow::_finish() {
    close();
    QApplication::quit();
}

}  // namespace kavrel
