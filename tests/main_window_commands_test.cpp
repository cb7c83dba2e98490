// The window's commands and dialogs on Qt's offscreen platform, answered as a user would answer
// them: the log-out question, the file choosers, the token import, the job details, the history
// export and the autostart switch. The engine is real and, unless a test starts it over its fake
// adapters, not started, so a command that reaches it is answered at once with its notice that
// the worker is not running.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "core/qt_paths.h"
#include "tests/support/fake_channel.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_test_support.h"
#include "ui/compose_page.h"
#include "ui/connections_page.h"
#include "ui/excel_page.h"
#include "ui/history_page.h"
#include "ui/main_window.h"
#include "ui/settings_page.h"

namespace kavrel {
namespace {

using test::FakeAdapter;
using test::FileSizeLimit;
using test::folder_entries;
using test::ModalAnswers;
using test::read_file;
using test::TempDir;
using test::wait_until;
using test::write_file;

// Compared word for word with the notice the engine sends and with the window's tooltip, so a
// change to the program's wording must be repeated here.
const QString NOT_RUNNING = "Рабочий процесс ещё запускается или завершается.";
// Also expected when the batch file holds no token lines and both fields come out empty.
const QString TOKENS_READ =
    "Токены прочитаны. Нажмите «Сохранить токены». Подключения из BAT не переносятся.";
// One text for three different causes in the tests below: this system's own registration refusing,
// a registration that throws, and a profile that cannot be written.
const QString AUTOSTART_FAILED =
    "Автозапуск поддерживается в Windows при запуске из постоянной папки.";

// The engine's adapters: signed in from the start, recording what they are asked to send.
AdapterFactory fake_adapters(std::shared_ptr<FakeAdapter> whatsapp,
                             std::shared_ptr<FakeAdapter> max) {
    // The shared pointers are captured by value, so the factory and the test hold the same fakes
    // and the test can read what was sent or connected. A channel name other than "whatsapp" gets
    // the MAX fake. The fake is attached to the engine's loop before its handle is passed on.
    return [whatsapp, max](std::string_view channel, Loop& loop, Profile&) {
        const auto& fake = channel == "whatsapp" ? whatsapp : max;
        fake->attach(loop);
        return test::shared_handle(fake);
    };
}

// Waits short and nothing is dialled but this machine: no token is stored, so nothing polls.
EngineSeams quick_engine() {
    EngineSeams seams;
    seams.site_base_url = "https://127.0.0.1:9/";
    seams.timing.tick = std::chrono::milliseconds(10);
    seams.timing.history_spacing = std::chrono::milliseconds(50);
    seams.timing.host_delay = std::chrono::milliseconds(0);
    return seams;
}

// A history row with fixed origin, channel, phone and status; a test that needs other values
// changes the row afterwards. An omitted provider_id stays empty, which the details and the export
// must both cope with.
Job job(std::string id, std::string message, std::string error, std::string provider_id = {}) {
    Job row;
    row.id = std::move(id);
    row.origin = JobOrigin::manual;
    row.channel = Channel::max;
    row.phone = "79991234567";
    row.message = std::move(message);
    row.status = JobStatus::submitted;
    row.error = std::move(error);
    row.provider_id = std::move(provider_id);
    return row;
}

// A check of a file dialog's title, filter and proposed file name.
ModalAnswers::Answer file_dialog(const QString& title, const QString& filter,
                                 const QString& proposed = {}) {
    // Captured by value, because the check runs later, when the dialog is open and this function's
    // arguments are gone. A failed ASSERT inside leaves only this lambda, not the test that queued
    // it.
    return [title, filter, proposed](QDialog& dialog) {
        auto* chooser = qobject_cast<QFileDialog*>(&dialog);
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(chooser->windowTitle(), title);
        EXPECT_EQ(chooser->nameFilters(), QStringList{filter});
        // An empty `proposed` skips the name check. Otherwise the selection must be non-empty
        // before front() is read, and only the file name is compared, since the folder depends on
        // where the dialog opens.
        if (!proposed.isEmpty()) {
            ASSERT_FALSE(chooser->selectedFiles().isEmpty());
            EXPECT_EQ(QFileInfo(chooser->selectedFiles().front()).fileName(), proposed);
        }
    };
}

class MainWindowCommandsTest : public ::testing::Test {
  protected:
    // Qt needs its application object before the first widget exists. This runs before any fixture
    // object is constructed, so the windows made in SetUp can rely on it.
    static void SetUpTestSuite() { test::ensure_application(); }

    void SetUp() override { open_window(); }
    // A test that ends with a failure notice leaves its alert open. The window still exists here,
    // as the members are destroyed after TearDown.
    void TearDown() override { close_alert(); }

    // Tests call this again after changing the profile, to see a window built from the new state.
    // The new window is constructed before the old one is deleted, and pointers or references
    // taken from the old one must not be used afterwards.
    void open_window() {
        window_ = std::make_unique<MainWindow>(engine_, profile_);
        window_->show();
    }
    // The alert is still open after the command that raised it has returned, so it is closed here
    // and not through `answers_`. Without an alert this does nothing.
    void close_alert() {
        if (QMessageBox* box = test::shown_dialog<QMessageBox>(*window_, "alert")) {
            box->done(QMessageBox::Ok);
        }
    }
    QString tooltip() const { return test::part<QLabel>(*window_, "notice")->toolTip(); }
    // A failure notice is set and also shown to the user.
    void expect_failure_shown(const QString& text) const {
        EXPECT_EQ(tooltip(), text);
        QMessageBox* box = test::shown_dialog<QMessageBox>(*window_, "alert");
        // Stops this helper before `box` is dereferenced; the calling test itself goes on.
        ASSERT_NE(box, nullptr) << "the failure was not shown";
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->text(), text);
    }

    // The order of these members matters. The profile lives in the temporary folder, the engine
    // takes the profile and both fakes, and the window takes the engine and the profile.
    // Destruction runs backwards, so the window goes before the engine and the folder goes last.
    TempDir temp_;
    Profile profile_{temp_ / "data"};
    // Both fakes begin in the ready phase, so a started engine shows a channel as connected
    // without a single connect() on the fake. Tests can therefore count every later connect as a
    // deliberate one.
    std::shared_ptr<FakeAdapter> whatsapp_ = std::make_shared<FakeAdapter>(Phase::ready);
    std::shared_ptr<FakeAdapter> max_ = std::make_shared<FakeAdapter>(Phase::ready);
    // Not started unless a test starts it.
    Engine engine_{profile_, fake_adapters(whatsapp_, max_), false, quick_engine()};
    std::unique_ptr<MainWindow> window_;
    ModalAnswers answers_;
};

TEST_F(MainWindowCommandsTest, LogoutOnlyAfterYes) {
    // The engine is not started, so a logout that gets through shows up as exactly one notice by
    // the time confirm_logout returns. A count of zero means that the question stopped it.
    QSignalSpy engine_notices(&engine_, &Engine::notice);
    // Answers are queued before the command, because the question is modal and confirm_logout
    // comes back only after it has been answered.
    answers_.press(QMessageBox::No, [this](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        EXPECT_EQ(box.windowTitle(), "Выход из аккаунта");
        EXPECT_EQ(box.text(), "Завершить сеанс? Для нового входа понадобится QR-код.");
        EXPECT_EQ(box.standardButtons(), QMessageBox::Yes | QMessageBox::No);
        // Qt's own button texts in the program's language.
        EXPECT_EQ(box.button(QMessageBox::Yes)->text(), "&Да");
        EXPECT_EQ(box.button(QMessageBox::No)->text(), "&Нет");
        EXPECT_EQ(box.parentWidget(), window_.get());
    });
    test::part<ConnectionsPage>(*window_, "connectionsPage")->confirm_logout("max");
    EXPECT_EQ(engine_notices.count(), 0) << "No must not log out";

    answers_.cancel();  // Escape, or the box's close button
    test::part<ConnectionsPage>(*window_, "connectionsPage")->confirm_logout("max");
    EXPECT_EQ(engine_notices.count(), 0) << "closing the question must not log out";

    // A stray Enter answers No: signing out would need a new QR scan.
    answers_.then([](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::No));
        QTest::keyClick(&box, Qt::Key_Return);
        // If Enter did not close the box, the modal call would never return and the test would
        // hang. The failure is recorded first, then the box is closed by hand.
        if (box.isVisible()) {
            ADD_FAILURE() << "Enter left the question open";
            box.reject();
        }
    });
    test::part<ConnectionsPage>(*window_, "connectionsPage")->confirm_logout("max");
    EXPECT_EQ(engine_notices.count(), 0) << "Enter must not log out";

    answers_.press(QMessageBox::Yes);
    test::part<ConnectionsPage>(*window_, "connectionsPage")->confirm_logout("whatsapp");
    // The spy has been counting since the start of the test, so one notice in total also confirms
    // that the three refused questions sent none.
    ASSERT_EQ(engine_notices.count(), 1) << "Yes hands the logout to the engine";
    EXPECT_EQ(engine_notices[0][0].toString(), NOT_RUNNING);
}

TEST_F(MainWindowCommandsTest, AfterALogoutConnectBringsTheChannelBack) {
    engine_.start();
    // A reference into the current window's card: it stays valid because this test does not open
    // the window again.
    const auto& card = test::card_of(*window_, "max");
    ASSERT_TRUE(wait_until([&] { return card.phase->text() == "Подключён"; }));
    // isHidden() tells whether the button itself was hidden, whichever page is in front.
    // isVisible() would also be false for a button whose page is not shown.
    EXPECT_TRUE(card.connect->isHidden());
    answers_.press(QMessageBox::Yes);
    test::part<ConnectionsPage>(*window_, "connectionsPage")->confirm_logout("max");
    ASSERT_TRUE(wait_until([&] { return card.phase->text() == "Не подключён"; }));
    EXPECT_EQ(max_->disconnects(), 1);
    // Without a token nothing could connect it; with one the way back is offered.
    EXPECT_TRUE(card.connect->isHidden());
    // The WhatsApp token comes first and is left empty, so only MAX gains a way to connect. The
    // button appears some time after the profile changes, hence the wait.
    profile_.set_tokens({"", "max-token"});
    ASSERT_TRUE(wait_until([&] { return !card.connect->isHidden(); }));
    EXPECT_TRUE(card.connect->isEnabled());
    EXPECT_FALSE(card.disconnect->isEnabled());
    // The engine leaves a logged-out channel alone: the button stays for the user.
    QSignalSpy snapshots(&engine_, &Engine::snapshot);
    // The spy is created after the button has appeared, so these are five new snapshots. They give
    // the engine time to reconnect by itself; the zero connects below show that it did not.
    ASSERT_TRUE(wait_until([&] { return snapshots.count() >= 5; }));
    EXPECT_EQ(max_->connects().size(), 0u);
    EXPECT_FALSE(card.connect->isHidden());

    card.connect->click();
    ASSERT_TRUE(wait_until([&] { return card.phase->text() == "Подключён"; }));
    // Exactly one connect, and it came after the click: the count was still zero just before it.
    EXPECT_EQ(max_->connects().size(), 1u);
    EXPECT_TRUE(card.connect->isHidden());
    EXPECT_TRUE(card.disconnect->isEnabled());
    EXPECT_EQ(test::shown_dialog<QMessageBox>(*window_, "alert"), nullptr)
        << tooltip().toStdString();
}

TEST_F(MainWindowCommandsTest, ManualSendGoesToTheEngineAndItsRefusalIsSeen) {
    QSignalSpy engine_notices(&engine_, &Engine::notice);
    // Index 1 is the entry whose data is "max", as the check after the refusal confirms.
    test::part<QComboBox>(*window_, "sendChannel")->setCurrentIndex(1);
    test::part<QLineEdit>(*window_, "phone")->setText("+7 999 123-45-67");
    test::part<QTextEdit>(*window_, "message")->setPlainText("Здравствуйте");
    test::part<QCheckBox>(*window_, "consent")->setChecked(true);
    test::part<ComposePage>(*window_, "composePage")->send_message();
    ASSERT_EQ(engine_notices.count(), 1);
    expect_failure_shown(NOT_RUNNING);
    // The fields stay as typed, so the user can send again after a refusal.
    EXPECT_EQ(test::part<QComboBox>(*window_, "sendChannel")->currentData().toString(), "max");
    EXPECT_EQ(test::part<QLineEdit>(*window_, "phone")->text(), "+7 999 123-45-67");
    EXPECT_EQ(test::part<QTextEdit>(*window_, "message")->toPlainText(), "Здравствуйте");
    EXPECT_TRUE(test::part<QCheckBox>(*window_, "consent")->isChecked());
    // The alert must be gone before the next part: `answered` looks for an open alert, and a
    // leftover one would end its wait at once with the old text.
    close_alert();

    // A running engine: what the user typed is what the engine gets, each field in its place.
    engine_.start();
    ASSERT_TRUE(
        wait_until([this] { return test::card_of(*window_, "max").phase->text() == "Подключён"; }));
    // A domestic spelling of the number. Its digits are 89123456789; the engine drops the
    // punctuation and turns the leading 8 into 7, giving the 79123456789 expected below.
    test::part<QLineEdit>(*window_, "phone")->setText("8 (912) 345-67-89");
    // Outer spaces, a line break and a character outside the basic plane (four bytes in UTF-8, two
    // units in a QString) would each reveal trimming or a lossy conversion on the way to the
    // messenger.
    const QString text = QString::fromUtf8("  Здравствуйте!\nЗапись на 10:00 \xF0\x9F\x98\x80 ");
    test::part<QTextEdit>(*window_, "message")->setPlainText(text);
    test::part<QCheckBox>(*window_, "consent")->setChecked(false);
    // Either the engine's answer is shown or something is handed to a messenger.
    const auto answered = [this] {
        // Covers the right and the wrong outcome alike, so a message sent without consent, or to
        // the other channel, ends the wait immediately and fails the checks after it instead of
        // running into the timeout.
        return test::shown_dialog<QMessageBox>(*window_, "alert") || !max_->sent().empty() ||
               !whatsapp_->sent().empty();
    };
    test::part<ComposePage>(*window_, "composePage")->send_message();
    ASSERT_TRUE(wait_until(answered));
    expect_failure_shown("Подтвердите наличие согласия получателя.");
    // Closed again for the same wait: the next send must be judged by its own result, not by this
    // refusal.
    close_alert();

    test::part<QCheckBox>(*window_, "consent")->setChecked(true);
    test::part<ComposePage>(*window_, "composePage")->send_message();
    ASSERT_TRUE(wait_until(answered));
    EXPECT_EQ(test::shown_dialog<QMessageBox>(*window_, "alert"), nullptr)
        << tooltip().toStdString();
    const auto sent = max_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].phone, "79123456789");  // the engine's own normal form of the typed number
    EXPECT_EQ(sent[0].text, text.toStdString());
    EXPECT_TRUE(whatsapp_->sent().empty());
    // The history row reaches the page later than the message reaches the fake, so it needs its
    // own wait before front() may be read.
    ASSERT_TRUE(wait_until(
        [this] { return !test::part<HistoryPage>(*window_, "historyPage")->rows().empty(); }));
    EXPECT_EQ(test::part<HistoryPage>(*window_, "historyPage")->rows().front().channel,
              Channel::max);
    EXPECT_EQ(test::part<HistoryPage>(*window_, "historyPage")->rows().front().origin,
              JobOrigin::manual);
}

TEST_F(MainWindowCommandsTest, CancelledFileDialogsDoNothing) {
    QSignalSpy engine_notices(&engine_, &Engine::notice);
    // The notice, the typed token and the folder listing are marks set beforehand; a handler that
    // went on after the cancelled dialog would change at least one of them or raise a notice.
    window_->show_notice("before");
    test::part<QLineEdit>(*window_, "maxToken")->setText("typed");
    const auto before = folder_entries(temp_.path());
    auto* excel = test::part<ExcelPage>(*window_, "excelPage");
    auto* settings = test::part<SettingsPage>(*window_, "settingsPage");
    auto* history = test::part<HistoryPage>(*window_, "historyPage");
    const std::function<void()> handlers[] = {
        [=] { excel->open_excel(); }, [=] { excel->save_template(); },
        [=] { settings->import_tokens(); }, [=] { history->export_history(); }};
    for (const auto& handler : handlers) {
        // One cancelled dialog is queued per handler. A handler that opened no dialog would leave
        // its answer behind, which the pending() check after the loop would show.
        answers_.cancel();
        handler();
    }
    EXPECT_EQ(answers_.pending(), 0u);
    EXPECT_EQ(engine_notices.count(), 0);
    EXPECT_EQ(tooltip(), "before");
    EXPECT_EQ(test::shown_dialog<QMessageBox>(*window_, "alert"), nullptr);
    EXPECT_EQ(test::part<QLineEdit>(*window_, "maxToken")->text(), "typed");
    EXPECT_EQ(folder_entries(temp_.path()), before);
}

TEST_F(MainWindowCommandsTest, ChosenWorkbookGoesToTheEngine) {
    QSignalSpy engine_notices(&engine_, &Engine::notice);
    const auto workbook = temp_ / "Рассылка.xlsx";
    // The file has to exist for an open dialog to accept it. Its content does not matter here,
    // since the engine that would read it is not started.
    write_file(workbook, "read by the engine, not by the window");
    answers_.choose_file(text_of(workbook), file_dialog("Рассылка Excel", "Excel (*.xlsx)"));
    test::part<ExcelPage>(*window_, "excelPage")->open_excel();
    ASSERT_EQ(engine_notices.count(), 1);
    EXPECT_EQ(engine_notices[0][0].toString(), NOT_RUNNING);
}

TEST_F(MainWindowCommandsTest, TemplateIsWrittenWhereChosen) {
    // The chosen name differs from the proposed "Рассылка.xlsx", so finding the file here shows
    // that the user's choice was followed. The folder is created first, as the second half of the
    // test covers one that cannot exist.
    const auto file = temp_ / "Шаблоны" / "мой.xlsx";
    std::filesystem::create_directories(file.parent_path());
    answers_.choose_file(text_of(file),
                         file_dialog("Пустой шаблон", "Excel (*.xlsx)", "Рассылка.xlsx"));
    test::part<ExcelPage>(*window_, "excelPage")->save_template();
    EXPECT_EQ(tooltip(), "Пустой шаблон сохранён.");
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(read_file(file).substr(0, 2), "PK");  // a workbook is a zip package
    EXPECT_EQ(read_excel(file).size(), 0u);         // with the header row only

    // A name in a folder that cannot exist: a file stands where the folder should be.
    answers_.choose_file(text_of(file / "inside.xlsx"));
    test::part<ExcelPage>(*window_, "excelPage")->save_template();
    expect_failure_shown("Не удалось сохранить шаблон.");
}

TEST_F(MainWindowCommandsTest, TokenImportFillsTheFieldsAndSavesNothing) {
    profile_.set_tokens({"stored-wa", "stored-max"});
    // Built again so that the settings page starts from a profile that already holds tokens. The
    // import must then change the fields while the stored pair stays as it was.
    open_window();
    const auto bat = temp_ / "start.bat";
    // The token lines are batch comments beginning with "::", with Windows line ends. The Cyrillic
    // letters in the values check that they are read as UTF-8.
    const std::string content = "@echo off\r\n:: KeyWhatsApp=wa-новый\r\n:: KeyMax=max-новый\r\n";
    write_file(bat, content);

    answers_.choose_file(text_of(bat),
                         file_dialog("Прочитать токены (без изменения BAT)", "BAT (*.bat)"));
    test::part<SettingsPage>(*window_, "settingsPage")->import_tokens();
    EXPECT_EQ(test::part<QLineEdit>(*window_, "whatsappToken")->text(), "wa-новый");
    EXPECT_EQ(test::part<QLineEdit>(*window_, "maxToken")->text(), "max-новый");
    EXPECT_EQ(tooltip(), TOKENS_READ);
    EXPECT_EQ(profile_.tokens(), (Tokens{"stored-wa", "stored-max"}));
    EXPECT_EQ(read_file(bat), content);

    // A batch file without token lines empties both fields, and that is still a success.
    write_file(bat, "@echo off\r\nstart kavrel.exe\r\n");
    // The second import is expected to give the same notice as the first. Without this reset the
    // check would pass on the text left over from before.
    window_->show_notice("before");
    answers_.choose_file(text_of(bat));
    test::part<SettingsPage>(*window_, "settingsPage")->import_tokens();
    EXPECT_EQ(test::part<QLineEdit>(*window_, "whatsappToken")->text(), "");
    EXPECT_EQ(test::part<QLineEdit>(*window_, "maxToken")->text(), "");
    EXPECT_EQ(tooltip(), TOKENS_READ);
    EXPECT_EQ(test::shown_dialog<QMessageBox>(*window_, "alert"), nullptr);
    EXPECT_EQ(profile_.tokens(), (Tokens{"stored-wa", "stored-max"}));
}

TEST_F(MainWindowCommandsTest, EnterSavesTheTokensAndLeavingUnsavedOnesAsksFirst) {
    QSignalSpy snapshots(&engine_, &Engine::snapshot);
    engine_.start();
    ASSERT_TRUE(wait_until([&] { return snapshots.count() > 0; }));  // the worker takes commands
    QTabWidget* tabs = test::part<QTabWidget>(*window_, "pages");
    // The pages are found by position: settings is the last tab and connections the first.
    // Reordering the tabs breaks this test.
    QWidget* settings = tabs->widget(tabs->count() - 1);
    QWidget* connections = tabs->widget(0);
    tabs->setCurrentWidget(settings);
    QLineEdit* whatsapp = test::part<QLineEdit>(*window_, "whatsappToken");
    QLineEdit* max = test::part<QLineEdit>(*window_, "maxToken");
    // Waits for the stored pair and then for the confirmation, which must be closed each time so
    // that the next save is not credited with an old dialog. The result is returned last, so the
    // dialog is closed even when the tokens were not stored.
    const auto saved = [this](const Tokens& tokens) {
        const bool stored = wait_until([&] { return profile_.tokens() == tokens; });
        // The engine's "Токены сохранены." opens its dialog: closed as the user would.
        EXPECT_TRUE(
            wait_until([&] { return test::shown_dialog(*window_, "tokensSaved") != nullptr; }));
        if (QDialog* dialog = test::shown_dialog(*window_, "tokensSaved")) {
            dialog->accept();
        }
        return stored;
    };

    // Enter in either field, or on the focused button, saves as the button does.
    whatsapp->setText("wa-1");
    QTest::keyClick(whatsapp, Qt::Key_Return);
    // Both tokens are saved together whichever field had the focus; the MAX field is still empty
    // at this point.
    EXPECT_TRUE(saved({"wa-1", ""}));
    max->setText("max-1");
    // Key_Enter is the key on the number pad, Key_Return the one on the main block; Qt reports
    // them as different keys, so both are tried.
    QTest::keyClick(max, Qt::Key_Enter);
    EXPECT_TRUE(saved({"wa-1", "max-1"}));
    whatsapp->setText("wa-2");
    QPushButton* save = nullptr;
    // The button is looked up by its caption, so a changed caption fails at the ASSERT below,
    // before the null pointer is used.
    for (QPushButton* candidate : settings->findChildren<QPushButton*>()) {
        if (candidate->text() == "Сохранить токены") {
            save = candidate;
        }
    }
    ASSERT_NE(save, nullptr);
    QTest::keyClick(save, Qt::Key_Return);
    EXPECT_TRUE(saved({"wa-2", "max-1"}));

    // Saved tokens leave without a question.
    tabs->setCurrentWidget(connections);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    tabs->setCurrentWidget(settings);

    // Changed ones ask: cancelling stays on the page with the typed text.
    whatsapp->setText("wa-3");
    const auto asks = [](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        EXPECT_EQ(box.text(), "Токены изменены, но не сохранены. Сохранить их?");
        EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::Save));
    };
    // The answer must be queued before the tab changes: setCurrentWidget itself raises the
    // question and returns once it is answered, with the page already decided.
    answers_.press(QMessageBox::Cancel, asks);
    tabs->setCurrentWidget(connections);
    EXPECT_EQ(tabs->currentWidget(), settings);
    EXPECT_EQ(whatsapp->text(), "wa-3");
    // Not saving puts the stored tokens back.
    answers_.press(QMessageBox::Discard, asks);
    tabs->setCurrentWidget(connections);
    EXPECT_EQ(tabs->currentWidget(), connections);
    // Back to "wa-2", the last saved value, and not to "wa-1" or the typed "wa-3".
    EXPECT_EQ(whatsapp->text(), "wa-2");
    EXPECT_EQ(profile_.tokens(), (Tokens{"wa-2", "max-1"}));
    // Saving saves them.
    tabs->setCurrentWidget(settings);
    max->setText("max-4");
    answers_.press(QMessageBox::Save, asks);
    tabs->setCurrentWidget(connections);
    EXPECT_EQ(tabs->currentWidget(), connections);
    // The page changes at once, but the tokens are stored by the running engine a little later, so
    // this check waits while the one above does not.
    EXPECT_TRUE(saved({"wa-2", "max-4"}));
}

TEST_F(MainWindowCommandsTest, UnreadableBatchFileLeavesTheFieldsAsTheyWere) {
    const auto bat = temp_ / "cp1251.bat";
    // In UTF-8 the byte EF must be followed by a continuation byte, and F0 is not one. The file
    // also has no MAX line: a readable file like that would empty the MAX field, an unreadable one
    // must leave both fields alone.
    write_file(bat, ":: KeyWhatsApp=\xEF\xF0\xE8\xE2\xE5\xF2\r\n");  // not UTF-8
    test::part<QLineEdit>(*window_, "whatsappToken")->setText("typed-wa");
    test::part<QLineEdit>(*window_, "maxToken")->setText("typed-max");
    answers_.choose_file(text_of(bat));
    test::part<SettingsPage>(*window_, "settingsPage")->import_tokens();
    EXPECT_EQ(test::part<QLineEdit>(*window_, "whatsappToken")->text(), "typed-wa");
    EXPECT_EQ(test::part<QLineEdit>(*window_, "maxToken")->text(), "typed-max");
    expect_failure_shown("Не удалось прочитать токены из BAT.");
}

TEST_F(MainWindowCommandsTest, JobDetailsShowTheJobsTextsAsPlainText) {
    // Two rows, so that asking for row 1 and then row 0 shows that the index selects the job. The
    // markup in the second row would look different if the box rendered it.
    window_->update_history(
        {job("a1", "first", ""), job("b2", "<b>Здравствуйте</b>\nзапись <a href=\"x\">тут</a>",
                                     "<i>нет</i> ответа", "mid.42")});
    answers_.press(QMessageBox::Ok, [this](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        EXPECT_EQ(box.windowTitle(), "Задание");
        EXPECT_EQ(box.parentWidget(), window_.get());
        EXPECT_EQ(box.icon(), QMessageBox::Information);
        EXPECT_EQ(box.textFormat(), Qt::PlainText);
        // The order is ID, messenger ID, blank line, message, blank line, error. The tags must
        // appear letter for letter.
        EXPECT_EQ(box.text(),
                  "ID: b2\nID мессенджера: mid.42\n\n<b>Здравствуйте</b>\nзапись "
                  "<a href=\"x\">тут</a>\n\n<i>нет</i> ответа");
    });
    test::part<HistoryPage>(*window_, "historyPage")->job_details(1, 4);  // any column of the row

    // Empty fields leave their places empty; the labels stay.
    answers_.press(QMessageBox::Ok, [](QDialog& dialog) {
        EXPECT_EQ(static_cast<QMessageBox&>(dialog).text(),
                  "ID: a1\nID мессенджера: \n\nfirst\n\n");
    });
    test::part<HistoryPage>(*window_, "historyPage")->job_details(0, 0);
}

TEST_F(MainWindowCommandsTest, HistoryExportIsWrittenByteForByte) {
    // The message is given a value only to show that it does not appear in the file: the export
    // has no column for it. The other texts start with characters that a spreadsheet would take
    // for a formula or contain the separator, quotes or a line break.
    JobRows rows = {job("a1", "not exported", "-5 баллов", "=HYPERLINK(\"x\")"),
                    job("b2", "", "\tкод;\r\nстрока")};
    rows[1].channel = Channel::whatsapp;
    rows[1].status = JobStatus::uncertain;
    rows[1].phone = "+491701234567";
    window_->update_history(rows);
    const auto file = temp_ / "Журнал.csv";
    answers_.choose_file(text_of(file),
                         file_dialog("Экспорт журнала", "CSV (*.csv)", "Журнал.csv"));
    test::part<HistoryPage>(*window_, "historyPage")->export_history();
    EXPECT_EQ(tooltip(), "Журнал экспортирован.");
    // A value starting with "-", "=", "+" or a tab gets an apostrophe in front; after that, one
    // containing a quote, semicolon or line break is quoted. So =HYPERLINK("x") first becomes
    // '=HYPERLINK("x") and then "'=HYPERLINK(""x"")". The phone 79991234567 starts with a digit
    // and stays bare, and the empty messenger ID of b2 leaves nothing after the last semicolon.
    EXPECT_EQ(read_file(file),
              "\xEF\xBB\xBFID;Канал;Телефон;Статус;Ошибка;ID мессенджера\r\n"
              "a1;max;79991234567;submitted;'-5 баллов;\"'=HYPERLINK(\"\"x\"\")\"\r\n"
              "b2;whatsapp;'+491701234567;uncertain;\"'\tкод;\r\nстрока\";\r\n");

    // No rows: the byte-order mark and the header only, over the earlier file.
    window_->update_history({});
    answers_.choose_file(text_of(file));
    test::part<HistoryPage>(*window_, "historyPage")->export_history();
    // The new content is shorter than the old, so equality also shows that no tail of the earlier
    // export remains.
    EXPECT_EQ(read_file(file), "\xEF\xBB\xBFID;Канал;Телефон;Статус;Ошибка;ID мессенджера\r\n");
}

TEST_F(MainWindowCommandsTest, FailedExportLeavesTheOldFileIntact) {
    KAVREL_SKIP_WITHOUT_FILE_SIZE_LIMIT();
    const auto file = temp_ / "history.csv";
    const std::string old = "the user's earlier export\r\n";
    write_file(file, old);
    // 300 rows with a 100-character error each come to more than 30,000 bytes, far above the
    // 4096-byte limit, so the write is sure to break off part-way.
    window_->update_history(JobRows(300, job("a1", "", std::string(100, 'x'))));
    answers_.choose_file(text_of(file));
    {
        // The limit applies to the whole process, so it is kept to this block and is gone before
        // the checks run.
        FileSizeLimit limit(4096);  // the disk fills up half-way through the file
        test::part<HistoryPage>(*window_, "historyPage")->export_history();
    }
    EXPECT_EQ(read_file(file), old);
    // Besides the profile's folder, only the old export is left: a failed export must not leave a
    // partly written file beside it.
    EXPECT_EQ(folder_entries(temp_.path()), (std::vector<std::string>{"data", "history.csv"}));
    expect_failure_shown("Не удалось сохранить журнал.");
}

TEST_F(MainWindowCommandsTest, SavedFilesGetTheUsualPermissionsTheProfileStaysPrivate) {
    profile_.set_tokens({"wa-token", "max-token"});
    for (const mode_t mask : {mode_t(022), mode_t(027)}) {
        SCOPED_TRACE(mask);
        const test::Umask umask(mask);
        // to_string writes the mask in decimal, so 022 gives "Журнал-18.csv" and 027 gives
        // "Журнал-23.csv". The names differ between passes, so each file is newly created under
        // its own umask.
        const auto csv = temp_ / ("Журнал-" + std::to_string(mask) + ".csv");
        answers_.choose_file(text_of(csv));
        test::part<HistoryPage>(*window_, "historyPage")->export_history();
        ASSERT_EQ(tooltip(), "Журнал экспортирован.");
        // 0666 without the bits of 022 is 0644, and without those of 027 it is 0640: what a
        // program gets when it creates an ordinary file.
        EXPECT_EQ(test::permissions_of(csv), 0666 & ~mask);

        const auto workbook = temp_ / ("Шаблон-" + std::to_string(mask) + ".xlsx");
        answers_.choose_file(text_of(workbook));
        test::part<ExcelPage>(*window_, "excelPage")->save_template();
        ASSERT_EQ(tooltip(), "Пустой шаблон сохранён.");
        EXPECT_EQ(test::permissions_of(workbook), 0666 & ~mask);

        // The profile written under the same umask is still the owner's alone.
        profile_.set_autostart(mask == 022);
        EXPECT_EQ(test::permissions_of(profile_.path()), 0600);
        EXPECT_EQ(test::permissions_of(temp_ / "data" / "profile.key"), 0600);
    }
}

// The autostart switch over a registration that the test controls.
class AutostartSwitchTest : public MainWindowCommandsTest {
  protected:
    // Replaces the registration of the current window's settings page only; after open_window() it
    // has to be called again. The call is recorded before the throw, so a refused attempt is
    // counted too.
    void use_registration(bool works) {
        test::part<SettingsPage>(*window_, "settingsPage")
            ->set_autostart_registration([this, works](bool enabled) {
                calls_.push_back(enabled);
                if (!works) {
                    throw std::system_error(std::make_error_code(std::errc::permission_denied));
                }
            });
    }
    std::vector<bool> calls_;
};

TEST_F(AutostartSwitchTest, OnlyTheTruthOfTheProfileIsShownAtStart) {
    EXPECT_FALSE(test::part<QCheckBox>(*window_, "startup")->isChecked());
    profile_.set_autostart(true);
    open_window();
    use_registration(true);
    EXPECT_TRUE(test::part<QCheckBox>(*window_, "startup")->isChecked());
    EXPECT_TRUE(calls_.empty()) << "building the window must not register anything";
}

TEST_F(AutostartSwitchTest, ASuccessIsStoredInTheProfile) {
    use_registration(true);
    test::part<QCheckBox>(*window_, "startup")->click();
    EXPECT_EQ(calls_, std::vector<bool>{true});
    EXPECT_TRUE(profile_.autostart());
    // A second Profile opened on the same folder reads what is on the disk, which shows that the
    // setting was written and not just kept in memory.
    EXPECT_TRUE(Profile(temp_ / "data").autostart());
    EXPECT_EQ(tooltip(), "Настройка автозапуска сохранена.");
    EXPECT_EQ(test::shown_dialog<QMessageBox>(*window_, "alert"), nullptr);

    test::part<QCheckBox>(*window_, "startup")->click();
    EXPECT_EQ(calls_, (std::vector<bool>{true, false}));
    EXPECT_FALSE(profile_.autostart());
}

TEST_F(AutostartSwitchTest, ARefusedRegistrationPutsTheBoxBackAndStoresNothing) {
    // This system's own registration: there is none outside Windows.
    QSignalSpy toggles(test::part<QCheckBox>(*window_, "startup"), &QCheckBox::toggled);
    // No registration is replaced before this click, so the program's own one runs and refuses.
    test::part<QCheckBox>(*window_, "startup")->click();
    EXPECT_FALSE(test::part<QCheckBox>(*window_, "startup")->isChecked());
    // The one signal is the click itself. If restoring the box emitted another, the handler would
    // run again for a change the user did not make.
    EXPECT_EQ(toggles.count(), 1) << "putting the box back must not toggle it again";
    EXPECT_FALSE(profile_.autostart());
    expect_failure_shown(AUTOSTART_FAILED);
    close_alert();

    // Unticking fails the same way and ticks the box again, without a second call.
    profile_.set_autostart(true);
    open_window();
    use_registration(false);
    test::part<QCheckBox>(*window_, "startup")->click();
    // The click unticks the box, so the registration is asked once for false and throws. Ticking
    // the box again must not add a call with true.
    EXPECT_EQ(calls_, std::vector<bool>{false});
    EXPECT_TRUE(test::part<QCheckBox>(*window_, "startup")->isChecked());
    EXPECT_TRUE(profile_.autostart());
    expect_failure_shown(AUTOSTART_FAILED);
}

TEST_F(AutostartSwitchTest, AFailedProfileWriteRollsTheRegistrationBack) {
    KAVREL_SKIP_WITHOUT_FILE_SIZE_LIMIT();
    use_registration(true);
    {
        FileSizeLimit limit(16);  // the profile cannot be written
        test::part<QCheckBox>(*window_, "startup")->click();
    }
    // The registration succeeds first and the profile write fails after it, so a second call with
    // false undoes the first. Otherwise the system would start the program while the profile says
    // that it should not.
    EXPECT_EQ(calls_, (std::vector<bool>{true, false}));
    EXPECT_FALSE(test::part<QCheckBox>(*window_, "startup")->isChecked());
    // The value in memory must be back as well as the one on the disk, which the next line reads
    // through a fresh Profile.
    EXPECT_FALSE(profile_.autostart());
    EXPECT_FALSE(Profile(temp_ / "data").autostart());
    expect_failure_shown(AUTOSTART_FAILED);
}

}  // namespace
}  // namespace kavrel
