// The program's only window: a dark, tabbed main window whose two visible pages hold the channel
// cards and the settings, with three more pages (a single message, a workbook mailing, the
// history) built and wired but hidden. It lives in the tray and closes only through its exit
// sequence. What it promises:
//   - it never reads an engine field: what it shows arrives through the engine's signals, each
//     with its own copy of the data, and what the user does leaves as engine commands, which
//     return at once;
//   - text from outside (account names, site and server texts, file names) is shown as plain
//     text everywhere, never read as markup;
//   - rendering a snapshot touches only what changed, and a QR image is decoded and scaled only
//     when its bytes change;
//   - the program ends only after the engine has reported `stopped`: a close request asks first,
//     and a yes stops the engine and waits for it, so current work finishes and is saved;
//   - the user sees the answer to a command that was refused and learns when the worker has
//     stopped; every other notice only becomes the tooltip of the hidden notice label.
//
// Everything here runs on the GUI thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QString>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include "core/channel_state.h"
#include "core/engine.h"
#include "core/profile.h"
#include "core/startup.h"

namespace kavrel {

class ElidedLabel;
class PairingPanel;

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    // Builds the window and connects it to the engine's signals; it does not show itself. With
    // `minimized` and a tray, the window hides itself on the event loop's first turn after it was
    // shown. `engine` and `profile` must outlive the window.
    MainWindow(Engine& engine, Profile& profile, bool minimized = false);

    // The one sink of every notice, the engine's and the window's own.
    void show_notice(const QString& text);
    // A failure that answers something the user did: a notice that is also shown to the user.
    void report_failure(const QString& text);

    // Live rendering of the engine's reports.
    void update_snapshot(const EngineSnapshot& snapshot);
    void update_history(const JobRows& rows);
    void show_preview(const ExcelRows& rows);

    // The handlers behind the buttons and check boxes.
    void send_message();
    void confirm_logout(const std::string& channel);
    void open_excel();
    void save_template();
    void import_tokens();
    void job_details(int row, int column);
    void export_history();
    void set_autostart(bool enabled);

    // Tray and exit.
    void restore_window();
    // Begins the exit sequence without asking; safe to call any number of times.
    void quit_app();
    // The engine's worker thread has ended.
    void worker_stopped();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    friend class MainWindowProbe;  // the UI tests' view of the widgets

    // The widgets of one channel card.
    struct Card {
        QLabel* phase = nullptr;
        QLabel* qr = nullptr;
        ElidedLabel* detail = nullptr;
        QPushButton* connect = nullptr;
        QPushButton* disconnect = nullptr;
        Bytes qr_data;  // the QR image bytes last shown; empty while there is none
        // The sign-in by phone number, on the cards of channels that offer it (else null): the
        // button that offers it beside the QR code, the panel shown instead of the code, whether
        // the user chose it, and the state it was last rendered with.
        QPushButton* pair = nullptr;
        PairingPanel* pairing = nullptr;
        bool by_phone = false;
        Phase shown_phase = Phase::idle;
        PairingState pairing_state;
    };

    QVBoxLayout* _page(const QString& title);
    void _connections();
    void _compose();
    void _excel();
    void _history();
    void _settings();
    QComboBox* _channel_combo();

    // The settings page's tokens: saved as typed, and asked about when the page is left with
    // changes that were never saved.
    Tokens _typed_tokens() const;
    void _save_tokens();
    void _tab_changed(int index);

    void _show_tokens_saved();
    // Shows `text` where the user will see it: a message box over the window, or the tray's
    // balloon while the window is hidden in the tray.
    void _alert(const QString& text);

    void _render_card(Card& card, const ChannelState& state, bool has_token, bool demo);
    void _render_qr(Card& card, const ChannelState& state);
    void _add_pairing(Card& card, QVBoxLayout* layout, const std::string& channel);
    void _render_pairing(Card& card, Phase phase, const PairingState& pairing);

    void _setup_tray(const QIcon& icon, bool minimized);
    void _hide_minimized_to_tray();
    void _confirm_exit(int result);
    void _finish();

    Engine& engine_;
    Profile& profile_;

    JobRows rows_;
    bool quitting_ = false;
    bool worker_done_ = false;
    QDialog* exit_question_ = nullptr;
    QDialog* tokens_saved_dialog_ = nullptr;
    QMessageBox* alert_box_ = nullptr;

    QTabWidget* tabs_ = nullptr;
    QLabel* notice_label_ = nullptr;
    // The hosted worker's state in words, under the cards; the closing state once quitting.
    ElidedLabel* hosted_line_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    std::map<std::string, Card, std::less<>> cards_;

    QComboBox* send_channel_ = nullptr;
    QLineEdit* phone_ = nullptr;
    QTextEdit* message_ = nullptr;
    QLabel* counter_ = nullptr;
    QCheckBox* consent_ = nullptr;
    QPushButton* send_button_ = nullptr;

    QComboBox* excel_channel_ = nullptr;
    QTableWidget* excel_table_ = nullptr;
    QLabel* excel_summary_ = nullptr;
    QSpinBox* delay_ = nullptr;
    QCheckBox* excel_consent_ = nullptr;

    QTableWidget* history_table_ = nullptr;

    std::map<std::string, QLineEdit*, std::less<>> token_edits_;
    QWidget* settings_page_ = nullptr;
    int shown_tab_ = 0;        // the page shown before the current one was chosen
    Tokens submitted_tokens_;  // what the last save handed to the engine
    QCheckBox* startup_ = nullptr;
    // The sign-in registration the autostart switch drives; the UI tests put their own here.
    std::function<void(bool)> register_autostart_ = kavrel::set_autostart;
};

// The window and tray icon: `app.ico` in the `assets` folder beside the program. Empty when the
// file is missing or unreadable.
QIcon application_icon();

}  // namespace kavrel
