// The program's only window: a dark, tabbed main window ("pages") whose two visible pages hold the
// channel cards and the settings, with three more pages (a single message, a workbook mailing,
// the history) built and wired but hidden. Each page is a widget of its own; the window assembles
// them, wires them to the engine and owns the notices, the tray and the exit sequence. It lives
// in the tray and closes only through its exit sequence. What it promises:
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
//     stopped; every other notice only becomes the tooltip of the hidden notice label ("notice").
//
// Everything here runs on the GUI thread.
#pragma once

#include <QDialog>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QString>
#include <QSystemTrayIcon>
#include <QTabWidget>

#include "core/engine.h"
#include "core/profile.h"

namespace kavrel {

class ComposePage;
class ConnectionsPage;
class ExcelPage;
class HistoryPage;
class Page;
class SettingsPage;

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    // Builds the window and connects it to the engine's signals; it does not show itself. With
    // `minimized` and a tray, the window hides itself on the event loop's first turn after it was
    // shown. `engine` and `profile` must outlive the window.
    MainWindow(Engine& engine, Profile& profile, bool minimized = false);

    // The one sink of every notice, the engine's, the pages' and the window's own.
    void show_notice(const QString& text);
    // A failure that answers something the user did: a notice that is also shown to the user.
    void report_failure(const QString& text);

    // Live rendering of the engine's reports.
    void update_snapshot(const EngineSnapshot& snapshot);
    void update_history(const JobRows& rows);
    void show_preview(const ExcelRows& rows);

    // Tray and exit.
    void restore_window();
    // Begins the exit sequence without asking; safe to call any number of times.
    void quit_app();
    // The engine's worker thread has ended.
    void worker_stopped();
    // The exit sequence has begun.
    bool quitting() const { return quitting_; }
    // The engine has reported `stopped`.
    bool worker_done() const { return worker_done_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void _add_page(Page* page, bool open);
    void _tab_changed(int index);

    void _show_tokens_saved();
    // Shows `text` where the user will see it: a message box over the window ("alert"), or the
    // tray's balloon while the window is hidden in the tray.
    void _alert(const QString& text);

    void _setup_tray(const QIcon& icon, bool minimized);
    void _hide_minimized_to_tray();
    void _confirm_exit(int result);
    void _finish();

    Engine& engine_;

    bool quitting_ = false;
    bool worker_done_ = false;
    QDialog* exit_question_ = nullptr;        // "exitQuestion" while it is open
    QDialog* tokens_saved_dialog_ = nullptr;  // "tokensSaved" while it is open
    QMessageBox* alert_box_ = nullptr;

    QTabWidget* tabs_ = nullptr;
    QLabel* notice_label_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    ConnectionsPage* connections_ = nullptr;
    ComposePage* compose_ = nullptr;
    ExcelPage* excel_ = nullptr;
    HistoryPage* history_ = nullptr;
    SettingsPage* settings_ = nullptr;
    int shown_tab_ = 0;  // the page shown before the current one was chosen
};

// The window and tray icon: `app.ico` in the `assets` folder beside the program. Empty when the
// file is missing or unreadable.
QIcon application_icon();

}  // namespace kavrel
