// The handlers behind the window's buttons and check boxes, and the small dialogs they open.

#include "ui/main_window.h"

namespace kavrel {

void MainWindow::send_message() {}

void MainWindow::confirm_logout(const std::string& channel) {
    (void)channel;
}

void MainWindow::open_excel() {}

void MainWindow::save_template() {}

void MainWindow::import_tokens() {}

void MainWindow::job_details(int row, int column) {
    (void)row;
    (void)column;
}

void MainWindow::export_history() {}

void MainWindow::set_autostart(bool enabled) {
    (void)enabled;
}

}  // namespace kavrel
