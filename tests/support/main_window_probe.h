// The UI tests' view of the window's widgets and state, which the window keeps to itself.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "ui/main_window.h"
#include "ui/widgets.h"

namespace kavrel {

class MainWindowProbe {
  public:
    explicit MainWindowProbe(MainWindow& window) : window_(window) {}

    using Card = MainWindow::Card;

    const Card& card(std::string_view channel) const {
        return window_.cards_.find(channel)->second;
    }
    QTabWidget* tabs() const { return window_.tabs_; }
    QLabel* notice_label() const { return window_.notice_label_; }
    ElidedLabel* hosted_line() const { return window_.hosted_line_; }
    QComboBox* send_channel() const { return window_.send_channel_; }
    QLineEdit* phone() const { return window_.phone_; }
    QTextEdit* message() const { return window_.message_; }
    QCheckBox* consent() const { return window_.consent_; }
    QLabel* counter() const { return window_.counter_; }
    QPushButton* send_button() const { return window_.send_button_; }
    QTableWidget* excel_table() const { return window_.excel_table_; }
    QLabel* excel_summary() const { return window_.excel_summary_; }
    QSpinBox* delay() const { return window_.delay_; }
    QTableWidget* history_table() const { return window_.history_table_; }
    QLineEdit* token_edit(std::string_view channel) const {
        return window_.token_edits_.find(channel)->second;
    }
    QCheckBox* startup() const { return window_.startup_; }
    void set_register_autostart(std::function<void(bool)> registration) {
        window_.register_autostart_ = std::move(registration);
    }
    QDialog* exit_question() const { return window_.exit_question_; }
    QDialog* tokens_saved_dialog() const { return window_.tokens_saved_dialog_; }
    QMessageBox* alert_box() const { return window_.alert_box_; }
    const JobRows& rows() const { return window_.rows_; }
    bool quitting() const { return window_.quitting_; }
    bool worker_done() const { return window_.worker_done_; }

  private:
    MainWindow& window_;
};

}  // namespace kavrel
