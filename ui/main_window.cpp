// The window's layout, style and notices: the five pages, the tab bar's wheel handling and the
// one notice sink.

#include "ui/main_window.h"

#include <algorithm>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTabBar>
#include <QWheelEvent>

#include "ui/texts.h"
#include "ui/widgets.h"

// The window's compiled-in pictures. They live in a static library, whose resource object no
// code refers to, so the linker would leave them out unless they are registered by hand; the
// macro cannot be used inside a namespace.
static void register_window_resources() {
    Q_INIT_RESOURCE(window);
}

namespace kavrel {

namespace {

using ui_text::NO_TOKEN;
using ui_text::QR_PLACEHOLDER;
using ui_text::TITLE;
const char* const TOKENS_SAVED = "Токены сохранены.";
// The two notices after which the worker does nothing more: the user has to restart.
const char* const WORKER_FAILED =
    "Рабочий процесс остановлен из-за внутренней ошибки. Перезапустите программу.";

// Lines a card's detail text may take before it is cut.
constexpr int DETAIL_LINES = 3;

// The tabs that are built and wired but kept hidden and disabled.
const char* const HIDDEN_TABS[] = {"Новое сообщение", "Рассылка Excel", "Журнал"};

// The rules in this order: later rules refine earlier ones.
const char* const STYLE =
    "QWidget{background:#101827;color:#e8eef9;font-family:'Segoe UI','DejaVu Sans';"
    "font-size:13px;}"
    "QMainWindow{background:#101827;}"
    "QLabel#title{font-size:25px;font-weight:700;color:#ffffff;}"
    "QLabel#subtitle{color:#9eabc2;font-size:12px;}"
    "QLabel#brand{color:#5ee2bb;font-weight:700;letter-spacing:1px;}"
    "QFrame#card{background:#182438;border:1px solid #2a3a53;border-radius:6px;}"
    "QFrame#card QLabel{background:transparent;}"
    "QLabel#channelTitle{font-size:20px;font-weight:700;}"
    "QLabel#qr{background:transparent;border-radius:5px;color:#9eabc2;}"
    "QLabel#notice{background:#183b3a;color:#a4f1d9;padding:6px;border-radius:4px;}"
    "QLabel#detail{color:#b4c0d4;}"
    "QPushButton{background:#263852;border:1px solid #354b6a;border-radius:4px;padding:4px 6px;"
    "font-weight:600;}"
    "QPushButton:hover{background:#344c6d;}"
    "QPushButton:disabled{color:#6e7d96;background:#1c293e;border-color:#293950;}"
    "QPushButton#primary{background:#36cba3;color:#0b2923;border:none;}"
    "QPushButton#primary:hover{background:#65dfbe;}"
    "QLineEdit,QTextEdit,QComboBox,QSpinBox{background:#111d2f;border:1px solid #354761;"
    "border-radius:3px;padding:4px;selection-background-color:#257d6a;}"
    "QLineEdit:focus,QTextEdit:focus{border-color:#36cba3;}"
    "QTabWidget::pane{border:0;padding-top:7px;}"
    "QTabBar::tab{background:#182438;color:#a7b6ce;padding:6px 10px;margin-right:3px;"
    "border-radius:3px;}"
    "QTabBar::tab:selected{background:#28514e;color:#aff3dc;}"
    "QTableWidget{background:#142034;border:1px solid #2b3d57;gridline-color:#26364e;"
    "selection-background-color:#28514e;}"
    "QHeaderView::section{background:#20314a;color:#b9c8de;border:0;padding:5px;}"
    "QCheckBox{spacing:4px;}"
    // A styled indicator loses the platform's own drawing, the tick included, so both states are
    // drawn here: an outlined box that stands out from the dark page, filled with the accent and
    // ticked once checked.
    "QCheckBox::indicator{width:17px;height:17px;border:1px solid #6e7d96;border-radius:3px;"
    "background:#111d2f;}"
    "QCheckBox::indicator:hover{border-color:#36cba3;}"
    "QCheckBox::indicator:checked{background:#36cba3;border-color:#36cba3;"
    "image:url(:/kavrel/check.png);}"
    "QCheckBox::indicator:disabled{background:#1c293e;border-color:#293950;}"
    "QCheckBox::indicator:checked:disabled{background:#28514e;border-color:#28514e;}"
    "QToolTip{background:#253852;color:white;border:1px solid #465e7b;}";

struct ChannelName {
    const char* channel;
    const char* display;
};
const ChannelName CHANNEL_NAMES[] = {{"whatsapp", "WhatsApp"}, {"max", "MAX"}};

QString text_of(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

QTableWidget* read_only_table(const QStringList& headers, int stretched_column) {
    auto* table = new QTableWidget(0, headers.size());
    table->setHorizontalHeaderLabels(headers);
    table->horizontalHeader()->setSectionResizeMode(stretched_column, QHeaderView::Stretch);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    return table;
}

}  // namespace

QIcon application_icon() {
    const QIcon icon(QCoreApplication::applicationDirPath() + "/assets/app.ico");
    // A missing or unreadable file gives an icon without any size.
    return icon.availableSizes().isEmpty() ? QIcon() : icon;
}

MainWindow::MainWindow(Engine& engine, Profile& profile, bool minimized)
    : engine_(engine), profile_(profile) {
    register_window_resources();
    const QIcon icon = application_icon();
    setWindowIcon(icon);
    setWindowTitle(TITLE);
    setMinimumSize(620, 500);
    resize(700, 540);
    setStyleSheet(STYLE);

    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(13, 11, 13, 10);
    layout->setSpacing(6);
    tabs_ = new QTabWidget;
    layout->addWidget(tabs_, 1);

    _connections();
    _compose();
    _excel();
    _history();
    _settings();
    for (int index = 0; index < tabs_->count(); ++index) {
        const QString text = tabs_->tabText(index);
        if (std::any_of(std::begin(HIDDEN_TABS), std::end(HIDDEN_TABS),
                        [&](const char* hidden) { return text == hidden; })) {
            tabs_->setTabVisible(index, false);
            tabs_->setTabEnabled(index, false);
        }
    }
    tabs_->tabBar()->installEventFilter(this);

    notice_label_ = text_label("", "notice");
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

QVBoxLayout* MainWindow::_page(const QString& title) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 1, 0, 0);
    layout->setSpacing(6);
    tabs_->addTab(page, title);
    return layout;
}

void MainWindow::_connections() {
    QVBoxLayout* page = _page("Подключения");
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    for (const ChannelName& name : CHANNEL_NAMES) {
        const std::string channel = name.channel;
        auto* frame = new QFrame;
        frame->setObjectName("card");
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(10, 9, 10, 9);
        layout->setSpacing(4);
        layout->addWidget(text_label(name.display, "channelTitle"));

        Card card;
        card.phase = text_label("Не подключён");
        layout->addWidget(card.phase);

        card.qr = new QLabel(QR_PLACEHOLDER);
        card.qr->setTextFormat(Qt::PlainText);
        card.qr->setObjectName("qr");
        card.qr->setAlignment(Qt::AlignCenter);
        card.qr->setMinimumSize(260, 260);
        card.qr->setMaximumHeight(295);
        layout->addWidget(card.qr);
        // Room a card has beyond its parts goes here, so that in two cards of one height the
        // titles and codes line up at the top and the buttons at the bottom.
        layout->addStretch(1);

        // Server texts of up to 1000 characters land here: a few lines, the rest in the tooltip.
        card.detail = new ElidedLabel(DETAIL_LINES, "detail");
        card.detail->set_full_text(NO_TOKEN);
        card.detail->setMinimumHeight(21);
        layout->addWidget(card.detail);

        auto* buttons = new QHBoxLayout;
        card.connect = button(
            "Подключить", [this, channel] { engine_.connect_channel(channel); }, true);
        buttons->addWidget(card.connect);
        // Shown only while the channel waits for the user to connect it (rendering decides).
        card.connect->hide();
        card.connect->setEnabled(false);
        card.disconnect = button("Выйти", [this, channel] { confirm_logout(channel); });
        buttons->addWidget(card.disconnect);
        layout->addLayout(buttons);
        layout->addSpacing(8);

        cards_.emplace(channel, card);
        // Equal shares of the row; their texts ask for no width of their own.
        row->addWidget(frame, 1);
    }
    page->addLayout(row);
    // What the site's queue is doing (or why it does nothing), in one line under the cards.
    hosted_line_ = new ElidedLabel(1, "subtitle");
    page->addWidget(hosted_line_);
    page->addStretch();
}

QComboBox* MainWindow::_channel_combo() {
    auto* combo = new QComboBox;
    for (const ChannelName& name : CHANNEL_NAMES) {
        combo->addItem(name.display, QString(name.channel));
    }
    combo->setCurrentIndex(0);
    return combo;
}

void MainWindow::_compose() {
    QVBoxLayout* page = _page("Новое сообщение");
    auto* form = new QFormLayout;
    send_channel_ = _channel_combo();
    form->addRow("Мессенджер", send_channel_);
    phone_ = new QLineEdit;
    phone_->setPlaceholderText("+7 999 123-45-67");
    form->addRow("Телефон", phone_);
    message_ = new QTextEdit;
    message_->setAcceptRichText(false);
    message_->setPlaceholderText("Здравствуйте! Напоминаем о записи на приём…");
    message_->setMinimumHeight(110);
    form->addRow("Сообщение", message_);
    page->addLayout(form);

    counter_ = text_label("0 / 4000", "subtitle");
    // QString counts UTF-16 code units, the unit of the message length limit.
    connect(message_, &QTextEdit::textChanged, this, [this] {
        counter_->setText(QString::number(message_->toPlainText().size()) + " / 4000");
    });
    page->addWidget(counter_);
    consent_ = new QCheckBox("Получатель согласился получать эти сообщения");
    page->addWidget(consent_);
    send_button_ = button(
        "Добавить в очередь отправки", [this] { send_message(); }, true);
    page->addWidget(send_button_);
    page->addWidget(
        text_label("Результат будет виден в журнале. «Принято мессенджером» не "
                   "означает доставку или прочтение.",
                   "subtitle"));
    page->addStretch();
}

void MainWindow::_excel() {
    QVBoxLayout* page = _page("Рассылка Excel");
    auto* files = new QHBoxLayout;
    excel_channel_ = _channel_combo();
    files->addWidget(excel_channel_);
    files->addWidget(button("Открыть .xlsx", [this] { open_excel(); }));
    files->addWidget(button("Сохранить пустой шаблон", [this] { save_template(); }));
    files->addStretch();
    page->addLayout(files);

    excel_table_ = read_only_table({"Строка", "Телефон", "Сообщение", "Проверка"}, 2);
    page->addWidget(excel_table_, 1);
    excel_summary_ =
        text_label("Нужны столбцы «Телефон» и «Сообщение» в первой строке.", "subtitle");
    page->addWidget(excel_summary_);

    auto* pause = new QHBoxLayout;
    pause->addWidget(text_label("Пауза между отправками, сек."));
    delay_ = new QSpinBox;
    delay_->setRange(6, 3600);
    delay_->setValue(6);
    pause->addWidget(delay_);
    pause->addStretch();
    page->addLayout(pause);

    excel_consent_ = new QCheckBox("Согласия получены; отказавшиеся получатели исключены");
    page->addWidget(excel_consent_);

    auto* actions = new QHBoxLayout;
    actions->addWidget(button(
        "Начать / продолжить",
        [this] {
            engine_.start_excel(excel_channel_->currentData().toString().toStdString(),
                                excel_consent_->isChecked(), delay_->value());
        },
        true));
    actions->addWidget(button("Пауза", [this] { engine_.pause_excel(); }));
    actions->addWidget(button("Отменить оставшиеся", [this] { engine_.cancel_excel(); }));
    page->addLayout(actions);
}

void MainWindow::_history() {
    QVBoxLayout* page = _page("Журнал");
    history_table_ =
        read_only_table({"Время", "Канал", "Телефон", "Источник", "Результат", "Подробности"}, 5);
    history_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    connect(history_table_, &QTableWidget::cellDoubleClicked, this, &MainWindow::job_details);
    page->addWidget(history_table_, 1);
    page->addWidget(
        text_label("Двойной щелчок — текст и идентификатор задания. Неизвестный "
                   "результат автоматически не повторяется.",
                   "subtitle"));
    page->addWidget(button("Экспортировать журнал CSV", [this] { export_history(); }));
}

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
    startup_->setChecked(json_truthy(profile_.get("autostart", false)));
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
    if (text == TOKENS_SAVED && !quitting_) {
        _show_tokens_saved();
    } else if (text == WORKER_FAILED || text == ui_text::WORKER_ENDED) {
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
    box->setTextFormat(Qt::PlainText);
    alert_box_ = box;
    connect(box, &QDialog::finished, this, [this, box] {
        alert_box_ = nullptr;
        box->deleteLater();
    });
    box->open();
}

}  // namespace kavrel
