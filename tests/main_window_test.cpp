// The window on Qt's offscreen platform: its pages, the tab bar's wheel, the rendering of the
// engine's reports, its notices and dialogs, and the exit sequence. The engine is real but not
// started unless a test says so; its signals are emitted by the tests themselves.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "core/channel_adapter.h"
#include "core/common.h"
#include "core/qt_paths.h"
#include "tests/support/build_paths.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_test_support.h"
#include "ui/history_page.h"
#include "ui/main_window.h"
#include "ui/pairing_panel.h"
#include "ui/qt_translation.h"

namespace kavrel {
namespace {

using test::TempDir;
using test::wait_until;

// The two colours stay strings because the tests use them in two ways: joined into style sheet
// text such as "color:#65dfbe", which is compared letter by letter, and parsed into a QColor for
// the history table's status cells.
const QString GREEN = "#65dfbe";
const QString AMBER = "#e9ba72";
// The line break belongs to the expected text, since QLabel::text() gives back the string as it
// was set, whatever the label does to fit it.
const QString PLACEHOLDER = "QR-код появится\nпосле подключения";
const QString CONNECTED = "✓  Подключение установлено";
const QString NO_TOKEN = "Укажите токен во вкладке «Настройки».";
const QString STOPPING = "Завершаем текущие операции и сохраняем состояние…";

// Fills the engine's constructor without any messenger behind it. The return type is spelled out
// because the lambda does nothing but throw: its type would otherwise be deduced as void, which
// does not convert to a unique_ptr.
AdapterFactory no_adapters() {
    return [](std::string_view, Loop&, Profile&) -> std::unique_ptr<ChannelAdapter> {
        throw std::logic_error("the engine of these tests is not started");
    };
}

// Gives the same state to each name in CHANNELS, in that order. The tests count on the order when
// they adjust channels[0] for the WhatsApp card and channels[1] for the MAX card. A null `qr`
// means no bytes at all, which the cards treat differently from bytes that are no image.
EngineSnapshot snapshot_of(Phase phase, std::optional<Bytes> qr = std::nullopt,
                           std::string account = {}, std::string detail = "Подробности") {
    EngineSnapshot snapshot;
    for (std::string_view channel : CHANNELS) {
        ChannelState state;
        state.phase = phase;
        state.qr = qr;
        state.account = account;
        state.detail = detail;
        snapshot.channels.push_back({std::string(channel), state});
    }
    return snapshot;
}

// Searches the whole tree under `parent` and returns the first button whose text matches exactly,
// hidden ones included, or null. A mnemonic counts as part of the text, so "&Да" is not found as
// "Да".
QPushButton* button_in(QWidget* parent, const QString& text) {
    for (QPushButton* candidate : parent->findChildren<QPushButton*>()) {
        if (candidate->text() == text) {
            return candidate;
        }
    }
    return nullptr;
}

// What a tooltip shows: markup is rendered, anything else is shown as it is.
QString shown_tooltip(const QString& tooltip) {
    // The same test Qt applies to a tooltip whose format is not stated, so the helper takes a text
    // for markup when the user's tooltip would.
    if (!Qt::mightBeRichText(tooltip)) {
        return tooltip;
    }
    // Rendering turns escaped characters back into what is seen: "&lt;b&gt;" comes out as "<b>",
    // and a break tag as a line break. That lets a test compare the result with the text that was
    // first given to the window.
    QTextDocument document;
    document.setHtml(tooltip);
    return document.toPlainText();
}

// The text without its spaces and line breaks: the same words, however they were wrapped.
QString without_spaces(QString text) {
    // The Unicode line and paragraph separators are named beside \s, which does not match them
    // unless Unicode properties are switched on. The expression is static, so it is compiled once,
    // and `text` is the caller's copy, so removing from it changes nothing outside.
    static const QRegularExpression spaces("[\\s\\x{2028}\\x{2029}]");
    return text.remove(spaces);
}

// Googletest builds a new fixture for each test, so the folder, profile, engine and window are not
// shared between tests. The QApplication is: a process can have one, and it outlives the fixtures.
// Whatever a test changes in the application or the process, such as a translator or the time
// zone, it therefore has to put back.
class MainWindowTest : public ::testing::Test {
  protected:
    // Leaves an application made earlier in the same process alone, since a second QApplication
    // must not be constructed.
    static void SetUpTestSuite() {
        if (!QApplication::instance()) {
            // Read by Qt while the QApplication is being constructed, so it has to be set before
            // that. A value already in the environment wins, which lets the tests be run on a real
            // display.
            if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
                qputenv("QT_QPA_PLATFORM", "offscreen");
            }
            // QApplication keeps a reference to argc and uses argv for as long as it lives, so
            // they are static: as locals they would be gone once this function returned.
            static int argc = 1;
            static char name[] = "main_window_test";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
            // As in the program: only the exit sequence ends the event loop.
            QApplication::setQuitOnLastWindowClosed(false);
        }
    }

    // Builds the window at the first call and hands out the same one afterwards. A test that wants
    // the window to start from certain settings must change the profile before its first call, and
    // `minimized` has an effect in that first call alone.
    MainWindow& window(bool minimized = false) {
        if (!window_) {
            window_ = std::make_unique<MainWindow>(engine_, profile_, minimized);
        }
        return *window_;
    }
    // The index of the tab that holds the page named `page`.
    int tab_index(const QString& page) {
        // Asks for the page widget by name and then for its place, so the tests do not depend on
        // the order of the tabs. indexOf gives -1 for a widget that is not a page of the tabs.
        return test::part<QTabWidget>(window(), "pages")
            ->indexOf(test::part<QWidget>(window(), page));
    }
    // Sends one wheel event to the tab bar and tells whether it was both handled and accepted. The
    // vertical angle comes first because most callers need nothing else; 120 is one notch of an
    // ordinary wheel, positive when turned up.
    bool wheel(int angle_y, int angle_x = 0, QPoint pixels = {}) {
        QTabBar* bar = test::part<QTabWidget>(window(), "pages")->tabBar();
        QWheelEvent event(QPointF(5, 5), bar->mapToGlobal(QPoint(5, 5)), pixels,
                          QPoint(angle_x, angle_y), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        // A Qt event starts out accepted. It is cleared here so that an accepted event after the
        // delivery means that a receiver took it.
        event.setAccepted(false);
        // sendEvent delivers before it returns, so the caller can read the current tab straight
        // away, with no event loop running.
        const bool handled = QApplication::sendEvent(bar, &event);
        return handled && event.isAccepted();
    }
    // The text of a notice is read from the label's tooltip, which carries it whole. It is passed
    // through shown_tooltip so that a notice with escaped markup compares equal to the text the
    // test gave.
    QString tooltip() { return shown_tooltip(test::part<QLabel>(window(), "notice")->toolTip()); }
    // Lets the layouts place the widgets after what they show has changed.
    static void lay_out() {
        // Placing one widget can post a layout request for another, for instance when a new width
        // changes the height a wrapped label needs. One round would leave such follow-up requests
        // waiting, so several are run before a test measures anything.
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
    }
    // Counts dialogs by title and visibility, so that a test can tell one open dialog from two. A
    // dialog that is closed but not yet deleted is still a child of the window, and the visibility
    // check leaves it out.
    std::vector<QDialog*> open_dialogs(const QString& title) {
        std::vector<QDialog*> found;
        for (QDialog* dialog : window().findChildren<QDialog*>()) {
            if (dialog->windowTitle() == title && dialog->isVisible()) {
                found.push_back(dialog);
            }
        }
        return found;
    }
    // An object passed to deleteLater is destroyed when control returns to an event loop. The test
    // bodies run outside one, so the deletion events are sent by hand.
    static void delete_later_now() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The order of these four members matters. The engine is built on the profile, the profile on
    // the folder, and the window on the engine and the profile. Members are destroyed in reverse
    // order, so the window goes first and the folder last.
    TempDir temp_;
    Profile profile_{temp_.path()};
    // Constructed but not started, so a command from the window is refused with a notice. Several
    // tests use that refusal as proof that a button reached the engine.
    Engine engine_{profile_, no_adapters()};
    std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, ShowsTwoOfItsFivePages) {
    QTabWidget* tabs = test::part<QTabWidget>(window(), "pages");
    const QStringList expected = {"Подключения", "Новое сообщение", "Рассылка Excel", "Журнал",
                                  "Настройки"};
    // An assertion that ends the test, because the loop below indexes `expected` by tab number and
    // a longer tab bar would run past its end.
    ASSERT_EQ(tabs->count(), expected.size());
    for (int index = 0; index < tabs->count(); ++index) {
        SCOPED_TRACE(expected[index].toStdString());
        EXPECT_EQ(tabs->tabText(index), expected[index]);
        // Pages 0 and 4 are open. The three between them exist in the window and can be found by
        // name, but their tabs are both hidden and disabled.
        const bool open = index == 0 || index == 4;
        EXPECT_EQ(tabs->isTabVisible(index), open);
        EXPECT_EQ(tabs->isTabEnabled(index), open);
    }
    EXPECT_EQ(window().windowTitle(), "Brivalo - WhatsApp и Max");
    EXPECT_EQ(window().minimumSize(), QSize(620, 500));
    EXPECT_EQ(window().size(), QSize(700, 540));
    EXPECT_EQ(test::with_role<QFrame>(window(), "card").size(), 2);
    for (std::string_view channel : CHANNELS) {
        const auto& card = test::card_of(window(), channel);
        EXPECT_EQ(card.phase->text(), "Не подключён");
        EXPECT_EQ(card.qr->text(), PLACEHOLDER);
        // The profile is new and has no tokens, and no snapshot has arrived, so this hint comes
        // from the window itself and not from the engine.
        EXPECT_EQ(card.detail->full_text(), NO_TOKEN);
        // isHidden tells whether the widget itself was hidden. isVisible would be false for
        // everything here, because the window has not been shown.
        EXPECT_TRUE(card.connect->isHidden());
        EXPECT_FALSE(card.connect->isEnabled());
        EXPECT_FALSE(card.disconnect->isHidden());
    }
    EXPECT_TRUE(button_in(&window(), "Прочитать токены из BAT")->isHidden());
    EXPECT_TRUE(test::part<QLabel>(window(), "notice")->isHidden());
    // The site's line sits on the connections page, below the cards, empty until a snapshot.
    ElidedLabel* line = test::part<ElidedLabel>(window(), "hostedLine");
    EXPECT_EQ(line->property("role"), "subtitle");
    EXPECT_EQ(line->textFormat(), Qt::PlainText);
    EXPECT_EQ(line->parentWidget(), tabs->widget(tab_index("connectionsPage")));
    EXPECT_TRUE(line->full_text().isEmpty());
    // The program's own folder has no assets here, and offscreen has no tray to replace it.
    EXPECT_TRUE(window().windowIcon().isNull());
}

TEST_F(MainWindowTest, TheIconFileHoldsEveryUsualSize) {
    // Loaded from the source tree, so the test checks the file itself and does not depend on what
    // lies beside the test program.
    const QIcon icon(QString(test::source_dir()) + "/assets/app.ico");
    const QList<QSize> sizes = icon.availableSizes();
    for (int side : {16, 32, 48, 256}) {
        EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
    }
    EXPECT_FALSE(icon.pixmap(32).toImage().isNull());
}

TEST_F(MainWindowTest, WheelOverTheTabBarSwitchesBetweenTheVisibleTabs) {
    QTabWidget* tabs = test::part<QTabWidget>(window(), "pages");
    const int connections = tab_index("connectionsPage");
    const int settings = tab_index("settingsPage");
    // One turn of the wheel and the tab expected after it. The steps run on the same window, so
    // each starts from the tab the one before it left open.
    struct Step {
        int angle_y;
        int angle_x;
        QPoint pixels;
        int expected;
    };
    // The first delta that is not zero decides, in this order: vertical angle, horizontal angle,
    // vertical pixels, horizontal pixels. A negative value goes forward and a positive one back.
    // The hidden tabs 1 to 3 are stepped over, so the index moves between 0 and 4.
    const std::vector<Step> steps = {
        {-120, 0, {}, settings},       // down: forward
        {-120, 0, {}, connections},    // forward from the last wraps to the first
        {120, 0, {}, settings},        // up from the first wraps to the last
        {120, 0, {}, connections},     // up: back
        {0, 120, {}, settings},        // horizontal angle when there is no vertical one
        {0, 0, {0, -3}, connections},  // then the pixel deltas
        {0, 0, {4, 0}, settings},     {0, 0, {}, settings},  // no delta at all: nothing changes
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // The event must be accepted even in the last step, where there is no delta and the tab
        // stays: the tab bar takes the wheel whether or not it moves.
        EXPECT_TRUE(wheel(steps[i].angle_y, steps[i].angle_x, steps[i].pixels));
        EXPECT_EQ(tabs->currentIndex(), steps[i].expected);
    }

    // A current tab outside the visible ones gives way to the first visible one.
    tabs->setCurrentIndex(tab_index("historyPage"));
    // This turn lands on the first visible tab. It does not count one step back from the history
    // page.
    EXPECT_TRUE(wheel(120));
    EXPECT_EQ(tabs->currentIndex(), connections);

    tabs->setEnabled(false);
    // With the tabs disabled, as they are once the exit has begun, the event is still taken but
    // the page does not change.
    EXPECT_TRUE(wheel(-120));
    EXPECT_EQ(tabs->currentIndex(), connections);
}

TEST_F(MainWindowTest, CardsFollowThePhaseOfTheirChannel) {
    // What a card must show in one phase. `logout` is whether the disconnect button can be
    // pressed, which holds here for each phase except idle.
    struct Case {
        Phase phase;
        QString badge;
        QString colour;
        QString qr_text;
        bool logout;
    };
    const std::vector<Case> cases = {
        {Phase::ready, "Подключён", GREEN, CONNECTED, true},
        {Phase::idle, "Не подключён", AMBER, PLACEHOLDER, false},
        {Phase::starting, "Подключение…", AMBER, PLACEHOLDER, true},
        {Phase::qr, "Ожидаем QR", AMBER, PLACEHOLDER, true},
        {Phase::error, "Требуется внимание", AMBER, PLACEHOLDER, true},
    };
    // Without tokens the cards would show the hint about the missing token, and the check of the
    // engine's own detail below would fail.
    profile_.set_tokens({"wa-token", "max-token"});
    // The same window goes through all the phases. Ready comes first, so the idle case after it
    // also proves that the green badge and the connected text are taken back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.badge.toStdString());
        window().update_snapshot(snapshot_of(c.phase));
        for (std::string_view channel : CHANNELS) {
            const auto& card = test::card_of(window(), channel);
            EXPECT_EQ(card.phase->text(), c.badge);
            // Compared as text, so the form counts as well as the colour: no space after the colon
            // and no semicolon at the end.
            EXPECT_EQ(card.phase->styleSheet(), "color:" + c.colour);
            EXPECT_EQ(card.qr->text(), c.qr_text);
            EXPECT_EQ(card.detail->full_text(), "Подробности");
            EXPECT_EQ(card.disconnect->isEnabled(), c.logout);
            // The engine reconnects these by itself: nothing for the user to press.
            EXPECT_TRUE(card.connect->isHidden());
            EXPECT_FALSE(card.connect->isEnabled());
        }
    }
}

TEST_F(MainWindowTest, AnAccountNameReplacesTheDetailUntilItIsGone) {
    profile_.set_tokens({"wa-token", "max-token"});
    // An account name comes from outside the program. It must appear on the card as these very
    // characters, not as bold text with a picture to load.
    const QString markup = "<b>Анна</b><img src=\"https://example.invalid/x.png\">";
    window().update_snapshot(snapshot_of(Phase::ready, std::nullopt, markup.toStdString()));
    const auto& card = test::card_of(window(), "max");
    EXPECT_EQ(card.detail->full_text(), markup);
    // With the format left to detection, QLabel would take this name for rich text. Plain text has
    // to be set on the label explicitly.
    EXPECT_EQ(card.detail->textFormat(), Qt::PlainText);
    window().update_snapshot(snapshot_of(Phase::ready));
    EXPECT_EQ(card.detail->full_text(), "Подробности");
}

TEST_F(MainWindowTest, ConnectIsOfferedWhileTheChannelWaitsForTheUser) {
    // The inputs that decide whether the connect button is offered, and the answer. `what` serves
    // just to name the case in a failure.
    struct Case {
        const char* what;
        bool token;
        Phase phase;
        bool auto_reconnect;
        bool demo;
        bool offered;
    };
    // The button is offered when four things hold together: there is a token, the phase is idle or
    // error, the channel does not reconnect by itself, and the mode is not the demonstration. From
    // the third case to the ninth one condition is broken at a time; the last repeats the first,
    // to show that the button comes back.
    const std::vector<Case> cases = {
        {"logged out", true, Phase::idle, false, false, true},
        {"blocked, no reconnection", true, Phase::error, false, false, true},
        {"reconnects by itself", true, Phase::idle, true, false, false},
        {"retries after an error", true, Phase::error, true, false, false},
        {"no token", false, Phase::idle, false, false, false},
        {"connecting", true, Phase::starting, false, false, false},
        {"waiting on its QR code", true, Phase::qr, false, false, false},
        {"connected", true, Phase::ready, false, false, false},
        {"demonstration", true, Phase::idle, false, true, false},
        {"logged out again", true, Phase::idle, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The tokens are changed on a window that already exists, before its next snapshot. The
        // cards must therefore look at the profile when a snapshot arrives and not keep what it
        // held at construction.
        profile_.set_tokens({c.token ? "wa-token" : "", c.token ? "max-token" : ""});
        EngineSnapshot snapshot = snapshot_of(c.phase);
        snapshot.demo = c.demo;
        for (ChannelSnapshot& channel : snapshot.channels) {
            channel.state.auto_reconnect = c.auto_reconnect;
        }
        window().update_snapshot(snapshot);
        for (std::string_view channel : CHANNELS) {
            const auto& card = test::card_of(window(), channel);
            // Hidden and enabled are checked apart because they do differ in one state: after the
            // exit has begun the button is visible but disabled, as the end of this test shows.
            EXPECT_EQ(card.connect->isHidden(), !c.offered);
            EXPECT_EQ(card.connect->isEnabled(), c.offered);
            EXPECT_FALSE(card.disconnect->isHidden());
        }
    }

    // The button hands the connect to the engine, which, not running here, answers at once.
    test::card_of(window(), "max").connect->click();
    // The last case left the button enabled, which the click needs: click() on a disabled button
    // does nothing. The engine's refusal then arrives as a notice, and also as an alert because it
    // answers something the user did.
    EXPECT_EQ(tooltip(), "Рабочий процесс ещё запускается или завершается.");
    ASSERT_NE(test::shown_dialog<QMessageBox>(window(), "alert"), nullptr);
    // Closes the alert, so that the exit below starts from a window with no dialog open.
    test::shown_dialog<QMessageBox>(window(), "alert")->done(QMessageBox::Ok);

    // Once the exit has begun it stays in sight but cannot be pressed.
    window().quit_app();
    EngineSnapshot logged_out = snapshot_of(Phase::idle);
    logged_out.channels[0].state.auto_reconnect = false;
    window().update_snapshot(logged_out);
    EXPECT_FALSE(test::card_of(window(), "whatsapp").connect->isHidden());
    EXPECT_FALSE(test::card_of(window(), "whatsapp").connect->isEnabled());
}

TEST_F(MainWindowTest, AChannelWithoutATokenSaysWhereTheTokenGoes) {
    // One channel has a token and the other has none, while the snapshot gives both the same
    // state. A difference between the two cards can then come from the token alone.
    profile_.set_tokens({"", "max-token"});
    window().update_snapshot(snapshot_of(Phase::idle, std::nullopt, {}, "Не подключён"));
    EXPECT_EQ(test::card_of(window(), "whatsapp").detail->full_text(), NO_TOKEN);
    EXPECT_EQ(test::card_of(window(), "max").detail->full_text(), "Не подключён");

    // A signed-in account is still named.
    window().update_snapshot(snapshot_of(Phase::ready, std::nullopt, "Анна", "Подключён"));
    // The account name takes precedence over the hint: WhatsApp still has no token here, and its
    // card names the account all the same.
    EXPECT_EQ(test::card_of(window(), "whatsapp").detail->full_text(), "Анна");

    // Once a token is saved, the next snapshot shows the channel's own detail.
    profile_.set_tokens({"wa-token", "max-token"});
    window().update_snapshot(snapshot_of(Phase::idle, std::nullopt, {}, "Не подключён"));
    EXPECT_EQ(test::card_of(window(), "whatsapp").detail->full_text(), "Не подключён");

    // In demonstration mode nothing connects, token or not, and the card keeps saying so.
    profile_.set_tokens({"", ""});
    EngineSnapshot demo =
        snapshot_of(Phase::idle, std::nullopt, {}, "Демо: сеть и отправки отключены");
    demo.demo = true;
    window().update_snapshot(demo);
    // Demonstration mode also takes precedence over the hint: both tokens are empty, and the
    // detail from the snapshot is shown.
    EXPECT_EQ(test::card_of(window(), "max").detail->full_text(),
              "Демо: сеть и отправки отключены");
}

TEST_F(MainWindowTest, TheSitesStateIsTheLineUnderTheCards) {
    MainWindow& shown = window();
    // The smallest size the window allows, where the texts have the least room. The window is
    // shown because its layouts place the widgets for real once it is visible.
    shown.resize(620, 500);
    shown.show();
    ElidedLabel* line = test::part<ElidedLabel>(window(), "hostedLine");
    EngineSnapshot snapshot = snapshot_of(Phase::ready);
    snapshot.hosting = "Ожидаем сообщения с Brivalo";
    shown.update_snapshot(snapshot);
    lay_out();
    EXPECT_EQ(line->text(), "Ожидаем сообщения с Brivalo");
    EXPECT_TRUE(line->toolTip().isEmpty()) << "a text shown whole needs no tooltip";
    for (QFrame* card : test::with_role<QFrame>(shown, "card")) {
        // QRect::bottom() is top + height - 1, the last row that belongs to the card. A card at 10
        // with a height of 100 ends at 109, so a line that starts at 110 or lower is clear of it.
        EXPECT_GE(line->y(), card->geometry().bottom());
    }
    EXPECT_TRUE(line->isVisible());

    // A long refusal from the site, with markup and a line break in it: one line, cut to the
    // width, and the whole of it, as plain text, in the tooltip.
    const QString refusal = "Сайт отклонил токен: <b>" + QString(900, QChar(0x0436)) +
                            "</b>\nПроверьте токен в настройках.";
    snapshot.hosting = refusal.toStdString();
    shown.update_snapshot(snapshot);
    lay_out();
    // full_text() keeps what was set, while text() is what the label draws after cutting it. The
    // two are compared separately from here on.
    EXPECT_EQ(line->full_text(), refusal);
    EXPECT_FALSE(line->text().contains('\n'));
    EXPECT_TRUE(line->text().startsWith("Сайт отклонил токен: <b>"));
    // The mark of a cut text is the single ellipsis character, not three dots.
    EXPECT_TRUE(line->text().endsWith(QChar(0x2026)));
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->contentsRect().width());
    // The label is exactly as high as its shown text needs at this width, so the long message has
    // neither stretched it nor been clipped by it.
    EXPECT_EQ(line->height(), line->heightForWidth(line->width()));
    // The whole text in the tooltip, in lines no wider than the window.
    const QString whole = shown_tooltip(line->toolTip());
    // The tooltip is wrapped, which puts breaks where the message had none. Comparing without
    // white space shows that no other character was lost or added.
    EXPECT_EQ(without_spaces(whole), without_spaces(refusal));
    const QFontMetrics window_font(shown.font());
    const QStringList tooltip_lines = whole.split('\n');
    // The message has 900 letters in a row with no place to break. More than three lines means the
    // tooltip was broken inside that run.
    EXPECT_GT(tooltip_lines.size(), 3);
    for (const QString& tooltip_line : tooltip_lines) {
        EXPECT_LE(window_font.horizontalAdvance(tooltip_line), shown.width())
            << tooltip_line.toStdString();
    }
    EXPECT_EQ(shown.size(), QSize(620, 500));
}

// The WhatsApp card waiting for its login, with the pairing state `pairing`.
EngineSnapshot pairing_snapshot(const PairingState& pairing, Phase phase = Phase::qr) {
    EngineSnapshot snapshot = snapshot_of(phase, qr_png(std::string_view("login")));
    // snapshot_of gave both channels the same phase and QR bytes. The detail and the pairing state
    // are then set on WhatsApp alone, the one with a sign-in by number.
    snapshot.channels[0].state.detail = "Отсканируйте QR-код в WhatsApp";
    snapshot.channels[0].state.pairing = pairing;
    return snapshot;
}

// Seconds since the epoch with a fraction of milliseconds, the unit PairingState::expires is given
// in by these tests.
double seconds_now() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// The visible widgets under `root` that do not show the whole of their text, or stick out of
// `root`: a label cut at its edge, a button too narrow for its words.
QStringList cut_parts(QWidget* root) {
    // Collects a description of each part that does not fit and returns an empty list when
    // everything does. The tests print the list, so a failure names the widget's class and its
    // text.
    QStringList cut;
    const QRect inside = root->rect();
    for (QWidget* part : root->findChildren<QWidget*>()) {
        // isVisibleTo asks whether the part would be seen if `root` were, so the hidden page of a
        // stack is passed over. The stacked widget itself is skipped too, but its children are
        // still checked.
        if (!part->isVisibleTo(root) || part->inherits("QStackedWidget")) {
            continue;
        }
        // A part may sit several parents deep, and its own geometry is relative to the nearest
        // one. It is mapped to `root` before the rectangles are compared.
        const QRect placed(part->mapTo(root, QPoint(0, 0)), part->size());
        QString text;
        bool fits = inside.contains(placed);
        // A label that holds an image has no text to be cut, so it is checked for its place alone.
        if (auto* label = qobject_cast<QLabel*>(part);
            label && label->pixmap(Qt::ReturnByValue).isNull()) {
            text = label->text();
            // A wrapped label is judged by height: if its words need 48 pixels at the present
            // width and it has 32, the last line is cut. A label that does not wrap must have at
            // least its size hint in both directions.
            fits = fits &&
                   (label->wordWrap() ? label->heightForWidth(label->width()) <= label->height()
                                      : label->sizeHint().width() <= label->width() &&
                                            label->sizeHint().height() <= label->height());
        } else if (auto* push = qobject_cast<QPushButton*>(part)) {
            text = push->text();
            fits = fits && push->sizeHint().width() <= push->width();
        }
        if (!fits) {
            cut << QString("%1 «%2»").arg(part->metaObject()->className(), text);
        }
    }
    return cut;
}

TEST_F(MainWindowTest, ThePhoneNumberSignInTakesTheQrCodesPlaceUntilOneClickBringsItBack) {
    profile_.set_tokens({"wa-token", "max-token"});
    MainWindow& shown = window();
    shown.resize(620, 500);
    shown.show();
    const auto& card = test::card_of(window(), "whatsapp");
    // A channel without this kind of login has no button at all, so code that uses `pair` must
    // allow for null.
    EXPECT_EQ(test::card_of(window(), "max").pair, nullptr) << "MAX has no sign-in by number";
    ASSERT_NE(card.pair, nullptr);
    EXPECT_TRUE(card.pair->isHidden());
    shown.update_snapshot(pairing_snapshot({}, Phase::starting));
    EXPECT_TRUE(card.pair->isHidden()) << "offered only while a QR code waits";

    shown.update_snapshot(pairing_snapshot({}));
    EXPECT_EQ(card.pair->text(), "Войти по номеру телефона");
    ASSERT_FALSE(card.pair->isHidden());
    // The click swaps the parts of the card: the QR code and this button are hidden, and the panel
    // with the number takes their place. No snapshot is needed for that.
    card.pair->click();
    EXPECT_TRUE(card.qr->isHidden());
    EXPECT_FALSE(card.pairing->isHidden());
    EXPECT_TRUE(card.pair->isHidden());
    auto* phone = card.pairing->findChild<QLineEdit*>();
    ASSERT_NE(phone, nullptr);
    EXPECT_EQ(phone->placeholderText(), "+7 999 123-45-67");

    // The number goes to the engine as typed; this engine does not run and says so.
    QTest::keyClicks(phone, "+7 999 123-45-67");
    button_in(card.pairing, "Получить код")->click();
    EXPECT_EQ(tooltip(), "Рабочий процесс ещё запускается или завершается.");

    // The pointer is taken once and kept, because the same button is checked again after the state
    // has changed.
    QPushButton* get_code = button_in(card.pairing, "Получить код");
    // Finds the status line by its role and by being visible, since the panel has other labels
    // with texts of their own. It gives null when there is none.
    const auto status = [&] {
        for (QLabel* label : card.pairing->findChildren<QLabel*>()) {
            if (label->isVisibleTo(card.pairing) && label->property("role") == "subtitle") {
                return label;
            }
        }
        return static_cast<QLabel*>(nullptr);
    };
    shown.update_snapshot(pairing_snapshot({.requested = true}));
    EXPECT_EQ(status()->text(), "Запрашиваем код…");
    // The button is blocked while a code is being asked for, so a second request cannot be sent
    // before the first is answered.
    EXPECT_FALSE(get_code->isEnabled());

    // A refusal stays on the card, beside the number to mend.
    const std::string refusal = "Этот номер не зарегистрирован в WhatsApp. Проверьте номер.";
    // The fields not named go back to their defaults, so `requested` is off again. The error text
    // alone explains the state, and the button is free for another try.
    shown.update_snapshot(pairing_snapshot({.error = refusal}));
    EXPECT_EQ(status()->text(), QString::fromStdString(refusal));
    EXPECT_EQ(status()->styleSheet(), "color:" + AMBER + ";");
    EXPECT_TRUE(get_code->isEnabled());
    EXPECT_FALSE(card.pairing->isHidden());
    // The typed number survives both the request and the refusal, so the user can correct it
    // without typing it again.
    EXPECT_EQ(phone->text(), "+7 999 123-45-67");

    // Two minutes ahead, so that the code does not run out while the test is running.
    const double expires = seconds_now() + 120;
    shown.update_snapshot(pairing_snapshot({.code = "K7M2Q9XZ", .expires = expires}));
    auto* code = card.pairing->findChild<QLabel*>("pairingCode");
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->isVisibleTo(card.pairing));
    // The eight characters are shown in two groups of four to make them easier to read. The space
    // is for the eye alone: the copy button below must put the code on the clipboard without it.
    EXPECT_EQ(code->text(), "K7M2 Q9XZ");
    EXPECT_TRUE(code->textInteractionFlags() & Qt::TextSelectableByMouse);
    button_in(card.pairing, "Копировать")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "K7M2Q9XZ");
    // The time is shown in the local zone to the minute. The cast drops the fraction of a second.
    const QString until =
        "Код действует до " +
        QDateTime::fromSecsSinceEpoch(static_cast<qint64>(expires)).toString("HH:mm") + ".";
    EXPECT_FALSE(card.pairing->findChildren<QLabel*>().isEmpty());
    // Looks for a visible label with exactly this text. Hidden labels do not count, so a text left
    // over from another state cannot satisfy the check.
    const auto shows = [&](const QString& text) {
        for (QLabel* label : card.pairing->findChildren<QLabel*>()) {
            if (label->isVisibleTo(card.pairing) && label->text() == text) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(shows(until));
    EXPECT_TRUE(
        shows("На телефоне: WhatsApp → Связанные устройства → Привязка устройства → "
              "«Связать по номеру телефона», затем введите код."));
    // The same code with an end one second in the past: the note about its expiry must replace the
    // time until which it was valid.
    shown.update_snapshot(pairing_snapshot({.code = "K7M2Q9XZ", .expires = seconds_now() - 1}));
    EXPECT_TRUE(shows("Срок кода истёк. Запросите новый."));

    // A new code starts from the number, though the old one is still in the state.
    button_in(card.pairing, "Новый код")->click();
    // The panel remembers which code the user turned down. The engine's state still holds that
    // code, and without the memory this snapshot would bring it back over the number field.
    shown.update_snapshot(pairing_snapshot({.code = "K7M2Q9XZ", .expires = expires}));
    EXPECT_FALSE(code->isVisibleTo(card.pairing));
    EXPECT_TRUE(phone->isVisibleTo(card.pairing));
    // A different code is a new answer, so the panel leaves the number field and shows it.
    shown.update_snapshot(pairing_snapshot({.code = "QQQQ2222", .expires = expires}));
    EXPECT_EQ(code->text(), "QQQQ 2222");
    EXPECT_TRUE(code->isVisibleTo(card.pairing));

    // One click back to the QR code, which turned over meanwhile as usual.
    button_in(card.pairing, "Показать QR-код")->click();
    EXPECT_FALSE(card.qr->isHidden());
    // The snapshots went on carrying QR bytes while the label was hidden. The image is there at
    // once, with no need to wait for the next snapshot.
    EXPECT_FALSE(card.qr->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(card.pairing->isHidden());
    EXPECT_FALSE(card.pair->isHidden());

    // The account linked: the card is an ordinary connected card, and the next login starts
    // with its QR code.
    card.pair->click();
    // The panel was opened again just before this, so it is the ready phase that closes it.
    shown.update_snapshot(pairing_snapshot({}, Phase::ready));
    EXPECT_TRUE(card.pairing->isHidden());
    EXPECT_TRUE(card.pair->isHidden());
    EXPECT_FALSE(card.qr->isHidden());
    // Back to waiting for a login, with the panel still closed: the choice of the number belongs
    // to the login that has ended.
    shown.update_snapshot(pairing_snapshot({}));
    EXPECT_TRUE(card.pairing->isHidden());
}

TEST_F(MainWindowTest, TheCodeIsReadableAndNothingIsCutAtTheSmallestWindow) {
    profile_.set_tokens({"wa-token", "max-token"});
    MainWindow& shown = window();
    shown.resize(620, 500);
    shown.show();
    const auto& card = test::card_of(window(), "whatsapp");
    QFrame* frame = qobject_cast<QFrame*>(card.pairing->parentWidget());
    ASSERT_NE(frame, nullptr);
    // Takes a picture of the window and writes it to the folder named by the environment variable,
    // as "pairing-qr.png" and the like. With the variable unset or empty nothing is written, and
    // no check depends on the files.
    const auto save = [&](const char* name) {
        const QImage picture = shown.grab().toImage();
        if (const QByteArray folder = qgetenv("KAVREL_TEST_PICTURES"); !folder.isEmpty()) {
            picture.save(QString("%1/pairing-%2.png").arg(QString(folder), name));
        }
    };
    // The offer beside the QR code takes no room from it.
    shown.update_snapshot(pairing_snapshot({}));
    lay_out();
    EXPECT_TRUE(cut_parts(frame).isEmpty()) << cut_parts(frame).join(", ").toStdString();
    // The QR code must keep a height that a phone can read, so the button below it may not squeeze
    // it under 260 pixels.
    EXPECT_GE(card.qr->height(), 260);
    save("qr");
    card.pair->click();
    const std::vector<std::pair<const char*, PairingState>> states = {
        {"entry", {}},
        {"refused",
         {.error = "WhatsApp ограничил число попыток. Подождите несколько минут или "
                   "отсканируйте QR-код."}},
        {"code", {.code = "W0O1IL8B", .expires = seconds_now() + 120}},
    };
    for (const auto& [name, pairing] : states) {
        SCOPED_TRACE(name);
        shown.update_snapshot(pairing_snapshot(pairing));
        lay_out();
        EXPECT_EQ(shown.size(), QSize(620, 500));
        EXPECT_TRUE(cut_parts(frame).isEmpty()) << cut_parts(frame).join(", ").toStdString();
        EXPECT_TRUE(test::part<QTabWidget>(window(), "pages")
                        ->widget(0)
                        ->rect()
                        .contains(frame->geometry()));
        save(name);
    }
    // Large: the code's letters are about twice the height of the card's other text.
    auto* code = card.pairing->findChild<QLabel*>("pairingCode");
    // Compares the height of capital letters and not the font size, because two fonts of the same
    // size can have letters of different height.
    EXPECT_GE(code->fontMetrics().capHeight(), 2 * card.detail->fontMetrics().capHeight());
}

// The flag in the snapshot chooses the colour, not the wording of the message. The second half
// shows that the colour is taken back: the label's own style sheet becomes empty and the window's
// style applies again.
TEST_F(MainWindowTest, TheSitesFailuresShowInTheAttentionColour) {
    EngineSnapshot snapshot = snapshot_of(Phase::ready);
    snapshot.hosting = "Нет связи с Brivalo. Проверьте интернет.";
    snapshot.hosting_failed = true;
    window().update_snapshot(snapshot);
    EXPECT_EQ(test::part<ElidedLabel>(window(), "hostedLine")->styleSheet(), "color:" + AMBER);
    snapshot.hosting = "Ожидаем сообщения с Brivalo.";
    snapshot.hosting_failed = false;
    window().update_snapshot(snapshot);
    EXPECT_EQ(test::part<ElidedLabel>(window(), "hostedLine")->styleSheet(), "")
        << "normal states keep the hint's grey";
}

TEST_F(MainWindowTest, LongDetailsKeepTheCardsEqualAndInShape) {
    profile_.set_tokens({"wa-token", "max-token"});
    MainWindow& shown = window();
    shown.resize(620, 500);
    shown.show();
    QString words;
    // Whole phrases are added until there are at least 1000 characters, and the cut below makes it
    // exactly 1000, so both long texts have the same length.
    while (words.size() < 1000) {
        words += "Сервер ответил ошибкой 502 при проверке сеанса; ";
    }
    words.truncate(1000);
    // A thousand letters without a space. Wrapping at words cannot break this, so the label has to
    // break inside the word.
    const QString unbreakable(1000, QChar(0x0416));
    // Five lines, one of them empty, where the card shows at most three: breaks in the message
    // itself must count towards that limit.
    const QString broken_lines = "Первая строка\nвторая строка\n\nчетвёртая строка\nпятая";
    struct Case {
        QString whatsapp;
        QString max;
    };
    // The cases run on one window, long texts first. The short pair at the end must undo what the
    // long ones did, and the check after the loop reads the state it leaves.
    const std::vector<Case> cases = {
        {words, unbreakable},
        {"Подключён", unbreakable},
        {broken_lines, "Нет связи"},
        {"Подключён", "Подключён"},
    };
    QWidget* page = test::part<QTabWidget>(window(), "pages")->widget(tab_index("connectionsPage"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.whatsapp.left(20).toStdString() + " / " + c.max.left(20).toStdString());
        EngineSnapshot snapshot = snapshot_of(Phase::error);
        snapshot.channels[0].state.detail = c.whatsapp.toStdString();
        snapshot.channels[1].state.detail = c.max.toStdString();
        // Two buttons in one card, one in the other.
        snapshot.channels[0].state.auto_reconnect = false;
        snapshot.hosting = "Нет связи с Brivalo";
        shown.update_snapshot(snapshot);
        lay_out();
        EXPECT_EQ(shown.size(), QSize(620, 500));
        const QList<QFrame*> frames = test::with_role<QFrame>(shown, "card");
        ASSERT_EQ(frames.size(), 2);
        EXPECT_FALSE(test::card_of(window(), "whatsapp").connect->isHidden());
        // Both cards share the row equally even when one has a long text and two buttons and the
        // other a short text and one.
        EXPECT_EQ(frames[0]->width(), frames[1]->width());
        for (std::string_view channel : CHANNELS) {
            SCOPED_TRACE(std::string(channel));
            const auto& card = test::card_of(window(), channel);
            QWidget* frame = card.detail->parentWidget();
            EXPECT_TRUE(page->rect().contains(frame->geometry()));
            // The area inside the card's frame. The parts are its children, so their geometry is
            // in the same coordinates and needs no mapping.
            const QRect inside = frame->contentsRect();
            for (QWidget* part : std::initializer_list<QWidget*>{card.phase, card.qr, card.detail,
                                                                 card.disconnect}) {
                EXPECT_TRUE(inside.contains(part->geometry())) << part->metaObject()->className();
            }
            // In their order, none over another, and the detail tall enough for its lines.
            EXPECT_GE(card.qr->geometry().top(), card.phase->geometry().bottom());
            EXPECT_GE(card.detail->geometry().top(), card.qr->geometry().bottom());
            EXPECT_GE(card.disconnect->geometry().top(), card.detail->geometry().bottom());
            // The label must get the height its lines need at the width it was given, or its last
            // line would be clipped.
            EXPECT_GE(card.detail->height(), card.detail->heightForWidth(card.detail->width()));

            const QStringList lines = card.detail->text().split('\n');
            EXPECT_LE(lines.size(), 3);
            for (const QString& line : lines) {
                EXPECT_LE(card.detail->fontMetrics().horizontalAdvance(line),
                          card.detail->contentsRect().width())
                    << line.toStdString();
            }
            const QString full = card.detail->full_text();
            // A text shown whole needs no tooltip. Once it differs from the full text it must end
            // in an ellipsis and give the rest in the tooltip.
            if (card.detail->text() == full) {
                EXPECT_TRUE(card.detail->toolTip().isEmpty());
            } else {
                EXPECT_EQ(without_spaces(shown_tooltip(card.detail->toolTip())),
                          without_spaces(full));
                EXPECT_TRUE(card.detail->text().endsWith(QChar(0x2026)));
            }
        }
        // Side by side, the codes line up at the top and the buttons at the bottom.
        const auto& whatsapp = test::card_of(window(), "whatsapp");
        const auto& max = test::card_of(window(), "max");
        // The tops are compared and not just the heights, since the connect button appears in the
        // WhatsApp card alone and could push its neighbours out of line with the other card.
        EXPECT_EQ(whatsapp.qr->geometry().top(), max.qr->geometry().top());
        EXPECT_EQ(whatsapp.disconnect->geometry().top(), max.disconnect->geometry().top());
        EXPECT_GE(test::part<ElidedLabel>(window(), "hostedLine")->y(),
                  frames[0]->geometry().bottom());
        EXPECT_TRUE(
            page->rect().contains(test::part<ElidedLabel>(window(), "hostedLine")->geometry()));
    }
    // A short text is shown as it is; the long ones were cut.
    EXPECT_EQ(test::card_of(window(), "max").detail->text(), "Подключён");
}

TEST_F(MainWindowTest, ADetailOfOneToThreeLinesMovesNothingBelowIt) {
    profile_.set_tokens({"wa-token", "max-token"});
    MainWindow& shown = window();
    shown.resize(620, 500);
    shown.show();
    QString two_lines;
    // The phrase has 22 characters, so the loop stops after three rounds with 66. That is enough
    // for two lines in a card, and three times as much, 198, fills three.
    while (two_lines.size() < 60) {
        two_lines += "Нет связи с сервером. ";
    }
    const QStringList details = {"Нет связи", two_lines, two_lines + two_lines + two_lines, ""};
    // Holds the positions measured with the first detail. Those of the later ones are compared
    // with it, so the test fixes no pixel values of its own.
    std::optional<std::vector<int>> first;
    std::vector<int> lines;
    for (const QString& detail : details) {
        SCOPED_TRACE(detail.toStdString());
        EngineSnapshot snapshot = snapshot_of(Phase::error, std::nullopt, {}, detail.toStdString());
        snapshot.hosting = "Нет связи с Brivalo";
        shown.update_snapshot(snapshot);
        lay_out();
        // Five numbers for each detail: the place of the line under the cards, then the disconnect
        // button and the detail of each of the two channels.
        std::vector<int> places = {test::part<ElidedLabel>(window(), "hostedLine")->y()};
        for (std::string_view channel : CHANNELS) {
            places.push_back(test::card_of(window(), channel).disconnect->y());
            places.push_back(test::card_of(window(), channel).detail->y());
        }
        if (!first) {
            first = places;
        }
        EXPECT_EQ(places, *first) << "the lines below the detail moved";
        // The line count proves that the details really took different numbers of lines; otherwise
        // equal positions would say nothing. An empty text has no break and counts as one line.
        lines.push_back(test::card_of(window(), "max").detail->text().count('\n') + 1);
    }
    EXPECT_EQ(lines, (std::vector<int>{1, 2, 3, 1}));
}

TEST_F(MainWindowTest, TheQrImageIsDecodedOnlyWhenItsBytesChange) {
    const Bytes first = qr_png(std::string_view("first login"));
    const Bytes second = qr_png(std::string_view("second login"));
    const auto& card = test::card_of(window(), "whatsapp");
    // Returns a copy of the label's pixmap, or a null pixmap when it has none. Copies share the
    // cache key of their original, so equal keys mean that the label still holds the same image.
    auto shown = [&] { return card.qr->pixmap(Qt::ReturnByValue); };

    window().update_snapshot(snapshot_of(Phase::qr, first));
    const QPixmap image = shown();
    ASSERT_FALSE(image.isNull());
    // The longer side is at most 245 pixels, whatever size the PNG has.
    EXPECT_LE(std::max(image.width(), image.height()), 245);
    EXPECT_TRUE(card.qr->text().isEmpty());

    window().update_snapshot(snapshot_of(Phase::qr, first));
    // The snapshot is new but its bytes are equal. An unchanged key shows that the image was not
    // decoded and set again.
    EXPECT_EQ(shown().cacheKey(), image.cacheKey());

    window().update_snapshot(snapshot_of(Phase::qr, second));
    EXPECT_FALSE(shown().isNull());
    EXPECT_NE(shown().cacheKey(), image.cacheKey());

    // Signed in: the image goes and the ready text comes in the same snapshot.
    window().update_snapshot(snapshot_of(Phase::ready));
    EXPECT_TRUE(shown().isNull());
    EXPECT_EQ(card.qr->text(), CONNECTED);
}

TEST_F(MainWindowTest, QrBytesThatAreNoImageLeaveTheLabelBlankUntilTheyChange) {
    // Starts the way a PNG file does but breaks off after a few bytes, so no image can be made of
    // it.
    const Bytes broken = {0x89, 'P', 'N', 'G', 1, 2, 3};
    const auto& card = test::card_of(window(), "max");
    window().update_snapshot(snapshot_of(Phase::qr, broken));
    EXPECT_TRUE(card.qr->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(card.qr->text(), "");
    // The same bytes, whatever the phase: still blank.
    window().update_snapshot(snapshot_of(Phase::ready, broken));
    // The bytes decide before the phase does: as long as some are present the label shows no phase
    // text, not even the connected one.
    EXPECT_EQ(card.qr->text(), "");
    EXPECT_TRUE(card.qr->pixmap(Qt::ReturnByValue).isNull());
    window().update_snapshot(snapshot_of(Phase::qr, qr_png(std::string_view("login"))));
    EXPECT_FALSE(card.qr->pixmap(Qt::ReturnByValue).isNull());
    window().update_snapshot(snapshot_of(Phase::qr, broken));
    // The good image from the snapshot before must go. Left in place, it would offer a QR code the
    // state no longer holds.
    EXPECT_TRUE(card.qr->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(card.qr->text(), "");
    // No bytes at all: the text follows the phase again.
    window().update_snapshot(snapshot_of(Phase::idle));
    EXPECT_EQ(card.qr->text(), PLACEHOLDER);
}

// The widget's own switch: the buttons of the hidden pages sit on disabled pages.
bool switched_on(QWidget* widget) {
    // isEnabled() is also false for a widget whose parent is disabled, which would hide the state
    // of the button itself. This attribute is set when the widget was disabled on its own account.
    return !widget->testAttribute(Qt::WA_ForceDisabled);
}

TEST_F(MainWindowTest, DemonstrationModeAndTheExitDisableTheButtons) {
    EngineSnapshot demo = snapshot_of(Phase::ready);
    demo.demo = true;
    window().update_snapshot(demo);
    EXPECT_FALSE(switched_on(test::part<QPushButton>(window(), "send")));
    window().update_snapshot(snapshot_of(Phase::ready));
    // An ordinary snapshot switches the button on again, so what disabled it was the demonstration
    // flag and not a lasting state.
    EXPECT_TRUE(switched_on(test::part<QPushButton>(window(), "send")));
    EXPECT_TRUE(switched_on(test::card_of(window(), "whatsapp").disconnect));

    window().quit_app();
    // A ready snapshot enables these buttons in normal operation. After the exit has begun it must
    // not, or a late one would let the user start new work.
    window().update_snapshot(snapshot_of(Phase::ready));
    EXPECT_FALSE(switched_on(test::part<QPushButton>(window(), "send")));
    EXPECT_FALSE(switched_on(test::card_of(window(), "whatsapp").disconnect));
}

TEST_F(MainWindowTest, HistoryRowsShowLocalTimeSourceAndResult) {
    // Five hours east of UTC, so that a time shown in UTC would be caught.
    const std::optional<std::string> saved_tz =
        std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    // The sign in a POSIX zone reads the other way round: "UTC-05:00" is a zone five hours ahead
    // of UTC. The time 04:05:03 UTC therefore has to appear as 09:05:03.
    setenv("TZ", "UTC-05:00", 1);
    // Makes the C library take up the changed variable.
    tzset();
    // Three quarters of a second are added to show that the fraction is dropped: the row must read
    // :03 and not :04.
    const double created =
        QDateTime(QDate(2026, 3, 7), QTime(4, 5, 3), Qt::UTC).toSecsSinceEpoch() + 0.75;
    auto job = [&](JobOrigin origin, JobStatus status, std::string error) {
        Job row;
        row.id = "0123456789abcdef0123456789abcdef";
        row.channel = Channel::max;
        row.phone = "79991234567";
        row.origin = origin;
        row.status = status;
        row.error = std::move(error);
        row.created = created;
        return row;
    };
    // The four rows together cover the three origins and four of the statuses, and one error
    // carries markup, which the table must show as plain characters.
    window().update_history({job(JobOrigin::hosting, JobStatus::submitted, ""),
                             job(JobOrigin::manual, JobStatus::failed, "<b>нет</b>"),
                             job(JobOrigin::excel, JobStatus::uncertain, ""),
                             job(JobOrigin::manual, JobStatus::cancelled, "")});
    QTableWidget* table = test::part<QTableWidget>(window(), "historyTable");
    ASSERT_EQ(table->rowCount(), 4);
    const std::vector<QStringList> expected = {
        {"07.03 09:05:03", "MAX", "79991234567", build_settings::site_name, "Принято мессенджером",
         ""},
        {"07.03 09:05:03", "MAX", "79991234567", "Вручную", "Ошибка", "<b>нет</b>"},
        {"07.03 09:05:03", "MAX", "79991234567", "Excel", "Результат неизвестен", ""},
        {"07.03 09:05:03", "MAX", "79991234567", "Вручную", "Отменено", ""},
    };
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 6; ++column) {
            EXPECT_EQ(table->item(row, column)->text(), expected[row][column])
                << row << "," << column;
        }
        // A message accepted by the messenger is green. The failed, uncertain and cancelled rows
        // are all amber, since each may need a look from the user.
        EXPECT_EQ(table->item(row, 4)->foreground().color(), QColor(row == 0 ? GREEN : AMBER));
    }
    EXPECT_EQ(test::part<HistoryPage>(window(), "historyPage")->rows().size(), 4u);

    // Every call with other rows replaces the whole table, by the zone rules of that moment.
    setenv("TZ", "UTC+02:00", 1);
    window().update_history({job(JobOrigin::manual, JobStatus::queued, "")});
    ASSERT_EQ(table->rowCount(), 1);
    // "UTC+02:00" lies two hours behind UTC, so the same moment now reads 02:05:03. The time is
    // worked out when the rows are put in, not kept from the earlier call.
    EXPECT_EQ(table->item(0, 0)->text(), "07.03 02:05:03");
    EXPECT_EQ(table->item(0, 4)->text(), "В очереди");
    EXPECT_EQ(table->item(0, 4)->foreground().color(), QColor(AMBER));
    EXPECT_EQ(test::part<HistoryPage>(window(), "historyPage")->rows().size(), 1u);

    // The zone belongs to the whole process, so it is put back for the tests that follow. A
    // variable that was not set is removed again, because an empty one is not the same thing.
    if (saved_tz) {
        setenv("TZ", saved_tz->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(MainWindowTest, UnchangedHistoryLeavesTheTableAsItIs) {
    auto job = [](std::string id, JobStatus status) {
        Job row;
        row.id = std::move(id);
        row.origin = JobOrigin::hosting;
        row.channel = Channel::whatsapp;
        row.phone = "79991234567";
        row.status = status;
        row.created = 1.7e9;
        return row;
    };
    JobRows rows = {job("a1", JobStatus::submitted), job("b2", JobStatus::sending)};
    window().update_history(rows);
    QTableWidget* table = test::part<QTableWidget>(window(), "historyTable");
    // The items' addresses serve as marks of identity. The table owns its items, and filling it
    // again would replace them, so the pointers are compared but not followed.
    QTableWidgetItem* first = table->item(0, 0);
    QTableWidgetItem* status = table->item(1, 4);
    window().update_history(rows);
    EXPECT_EQ(table->item(0, 0), first) << "the same rows were put in again";
    EXPECT_EQ(table->item(1, 4), status);

    // Any change of a row shows.
    rows[1].status = JobStatus::uncertain;
    window().update_history(rows);
    EXPECT_EQ(table->item(1, 4)->text(), "Результат неизвестен");
    // The status stays the same this time. A comparison that looked only at the status would miss
    // the new error text, so the whole row has to be compared.
    rows[1].updated = 1.7e9 + 1;
    rows[1].error = "Нет ответа";
    window().update_history(rows);
    EXPECT_EQ(table->item(1, 5)->text(), "Нет ответа");
    EXPECT_EQ(test::part<HistoryPage>(window(), "historyPage")->rows(), rows);
    // An empty list is a change like any other: it clears the table and the rows the page keeps.
    window().update_history({});
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_TRUE(test::part<HistoryPage>(window(), "historyPage")->rows().empty());
}

TEST_F(MainWindowTest, ThePreviewShowsAtMost500RowsAndCountsThemAll) {
    ExcelRows rows;
    for (int i = 0; i < 600; ++i) {
        // Row numbers start at 2. Each third row, with i = 2, 5 and so on up to 599, has an error:
        // 200 of the 600, which leaves 400 ready.
        rows.push_back({i + 2, "7999000" + std::to_string(i), "Текст " + std::to_string(i),
                        i % 3 == 2 ? "Неверный номер" : ""});
    }
    window().show_preview(rows);
    QTableWidget* table = test::part<QTableWidget>(window(), "excelTable");
    // The limit applies to the table alone. The summary below counts the rows that were passed in,
    // including the hundred that are not displayed.
    ASSERT_EQ(table->rowCount(), 500);
    EXPECT_EQ(table->item(0, 0)->text(), "2");
    EXPECT_EQ(table->item(0, 1)->text(), "79990000");
    EXPECT_EQ(table->item(0, 2)->text(), "Текст 0");
    // A row with no error text shows this word in its place, so the column is not left blank.
    EXPECT_EQ(table->item(0, 3)->text(), "Готово");
    EXPECT_EQ(table->item(2, 3)->text(), "Неверный номер");
    EXPECT_EQ(test::part<QLabel>(window(), "excelSummary")->text(),
              "Всего: 600. Готово: 400. Ошибок/повторов: 200. На экране первые 500 строк.");

    window().show_preview({});
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(test::part<QLabel>(window(), "excelSummary")->text(),
              "Всего: 0. Готово: 0. Ошибок/повторов: 0. На экране первые 500 строк.");
}

TEST_F(MainWindowTest, MessageCounterCountsUtf16CodeUnits) {
    test::part<QTextEdit>(window(), "message")
        ->setPlainText(QString::fromUtf8("a\xF0\x9F\x98\x80"));  // a and an emoji
    // The emoji lies outside the range one UTF-16 unit can hold and takes two of them, so the
    // letter and the emoji count as three.
    EXPECT_EQ(test::part<QLabel>(window(), "counter")->text(), "3 / 4000");
    test::part<QTextEdit>(window(), "message")->setPlainText(QString(4000, 'x'));
    EXPECT_EQ(test::part<QLabel>(window(), "counter")->text(), "4000 / 4000");
    QSpinBox* delay = test::part<QSpinBox>(window(), "delay");
    EXPECT_EQ(delay->value(), 6);
    delay->setValue(5);
    // The spin box holds values to its range of 6 to 3600 seconds: one below the lower end becomes
    // 6, and one above the upper end becomes 3600.
    EXPECT_EQ(delay->value(), 6);
    delay->setValue(3601);
    EXPECT_EQ(delay->value(), 3600);
}

TEST_F(MainWindowTest, SettingsStartFromTheProfile) {
    // Set before the first call of window(), because the fields are filled from the profile while
    // the window is built.
    profile_.set_tokens({"wa-token", "max-token"});
    profile_.set_autostart(true);
    QLineEdit* whatsapp = test::part<QLineEdit>(window(), "whatsappToken");
    QLineEdit* max = test::part<QLineEdit>(window(), "maxToken");
    EXPECT_EQ(whatsapp->text(), "wa-token");
    EXPECT_EQ(max->text(), "max-token");
    EXPECT_TRUE(test::part<QCheckBox>(window(), "startup")->isChecked());
    // Building the window changed no setting and gave no notice.
    EXPECT_TRUE(profile_.autostart());
    // Ticking the box to match the profile could be taken for a click by the user. An empty
    // tooltip shows that nothing was reported while the window was being built.
    EXPECT_TRUE(test::part<QLabel>(window(), "notice")->toolTip().isEmpty());

    QCheckBox* show = nullptr;
    for (QCheckBox* box : window().findChildren<QCheckBox*>()) {
        if (box->text() == "Показать токены") {
            show = box;
        }
    }
    ASSERT_NE(show, nullptr);
    // Both directions are tried, since hiding the tokens again matters as much as showing them,
    // and one box governs both fields.
    for (bool shown : {true, false}) {
        show->setChecked(shown);
        const auto mode = shown ? QLineEdit::Normal : QLineEdit::Password;
        EXPECT_EQ(whatsapp->echoMode(), mode);
        EXPECT_EQ(max->echoMode(), mode);
    }
}

// The contrast ratio of two colours as accessibility guidelines measure it, from 1 (the same) to
// 21 (black on white); a control needs 3 against what surrounds it to be seen.
double contrast(const QColor& a, const QColor& b) {
    // Relative luminance: each channel, from 0 to 1, is first made linear and then weighted, green
    // most because the eye is most sensitive to it. Black gives 0 and white gives 1.
    const auto luminance = [](const QColor& colour) {
        const auto linear = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
               0.0722 * linear(colour.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. White against
    // black is (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour most pixels of `area` have.
QColor dominant_colour(const QImage& image, const QRect& area) {
    // Counts the pixels by colour. The map is ordered, so when two colours are equally common the
    // same one wins in each run. The area must lie inside the image and hold at least one pixel.
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            ++counts[image.pixel(x, y)];
        }
    }
    return QColor(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                      return a.second < b.second;
                  })->first);
}

// The strongest contrast of any pixel of `area` against `against`.
double strongest_contrast(const QImage& image, const QRect& area, const QColor& against) {
    // 1 is the lowest ratio there is, so it is the right start for a maximum. A single pixel is
    // enough to raise it, which suits thin lines such as a box's border.
    double strongest = 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            strongest = std::max(strongest, contrast(image.pixelColor(x, y), against));
        }
    }
    return strongest;
}

TEST_F(MainWindowTest, EveryCheckBoxShowsItsBoxTickedOrNot) {
    window().show();
    // The boxes of the hidden pages as they look once their page can be used.
    QTabWidget* tabs = test::part<QTabWidget>(window(), "pages");
    // Disabled widgets are drawn in paler colours, and the boxes on the closed pages would be
    // measured in those.
    for (int index = 0; index < tabs->count(); ++index) {
        tabs->widget(index)->setEnabled(true);
    }
    const QList<QCheckBox*> boxes = window().findChildren<QCheckBox*>();
    ASSERT_EQ(boxes.size(), 4);
    for (QCheckBox* box : boxes) {
        SCOPED_TRACE(box->text().toStdString());
        const QSignalBlocker blocker(box);  // no autostart registration
        box->setChecked(false);
        // Grabbed first: the picture lays out the page, which places the box.
        const QImage unticked = box->grab().toImage();
        QStyleOptionButton option;
        // Copies the box's size and state into the option, from which the style works out where
        // the square is drawn. The text beside it is left out of the measured area.
        option.initFrom(box);
        const QRect indicator =
            box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        ASSERT_TRUE(unticked.rect().contains(indicator));
        // Most of the picture is bare page, so its commonest colour is the background the empty
        // square has to stand out from.
        const QColor page = dominant_colour(unticked, unticked.rect());
        EXPECT_GE(strongest_contrast(unticked, indicator, page), 3.0)
            << "the empty box is lost in the page";

        box->setChecked(true);
        const QImage ticked = box->grab().toImage();
        EXPECT_GE(strongest_contrast(ticked, indicator, page), 3.0);
        // A tick crosses the middle of the box, away from its rounded corners.
        const QRect middle = indicator.adjusted(indicator.width() / 4, indicator.height() / 4,
                                                -indicator.width() / 4, -indicator.height() / 4);
        // Measured against the commonest colour of the ticked square, which is its fill. The
        // margins take a quarter off each side, so for a square 16 pixels wide the middle 8 are
        // examined.
        EXPECT_GE(strongest_contrast(ticked, middle, dominant_colour(ticked, indicator)), 3.0)
            << "no tick stands out in the ticked box";
    }
}

// The colour of the middle of a button's top edge: its border.
QColor border_colour(const QImage& picture, QWidget* button) {
    // geometry() is relative to the button's parent, so `picture` must be a grab of that parent.
    // The middle of the edge is used because the corners may be rounded.
    const QRect box = button->geometry();
    return picture.pixelColor(box.center().x(), box.top());
}

TEST_F(MainWindowTest, TheExitQuestionMarksItsDefaultAndTheFocus) {
    window().show();
    // Does not close the window: it opens the question, whose buttons are then examined.
    window().close();
    QDialog* question = test::shown_dialog(window(), "exitQuestion");
    ASSERT_NE(question, nullptr);
    QPushButton* yes = button_in(question, "Да");
    QPushButton* no = button_in(question, "Нет");
    // Activated, as a window system activates a new dialog (the offscreen one does not).
    QApplication::setActiveWindow(question);
    // The focus arrives through events after the activation, so it is waited for.
    ASSERT_TRUE(wait_until([&] { return no->hasFocus(); }));
    const QColor page = dominant_colour(question->grab().toImage(), question->rect());

    // The focused default stands out from the page and from the other button.
    QImage picture = question->grab().toImage();
    EXPECT_GE(contrast(border_colour(picture, no), page), 3.0) << "the focus is not seen";
    // The other button's border must stay faint; if both stood out, the mark would not tell which
    // one Enter presses.
    EXPECT_LT(contrast(border_colour(picture, yes), page), 3.0);

    // Tab moves the mark of the focus; the default keeps a mark of its own.
    QTest::keyClick(no, Qt::Key_Tab);
    ASSERT_TRUE(yes->hasFocus());
    picture = question->grab().toImage();
    EXPECT_GE(contrast(border_colour(picture, yes), page), 3.0) << "the focus is not seen";
    // With the focus on "Да" both borders are strong, so they also have to differ from each other:
    // one marks the focus and the other the default.
    EXPECT_NE(border_colour(picture, no), border_colour(picture, yes));
    EXPECT_GE(contrast(border_colour(picture, no), page), 3.0) << "the default is not seen";
    question->reject();
}

TEST_F(MainWindowTest, AMenuOfTheWindowHighlightsTheItemUnderTheMouseOrTheKeys) {
    window().show();
    // Parented to the window, as the tray's menu is, so it wears the window's style.
    QMenu menu(&window());
    QAction* open = menu.addAction("Открыть");
    QAction* quit = menu.addAction("Завершить работу");
    menu.popup(QPoint(0, 0));
    ASSERT_TRUE(wait_until([&] { return menu.isVisible(); }));
    // Selects the item as the mouse or the arrow keys would, without sending events that depend on
    // where the menu was placed.
    menu.setActiveAction(quit);
    const QImage picture = menu.grab().toImage();
    // actionGeometry is in the menu's own coordinates, as is the picture. The commonest colour in
    // each item's area is its background, not its letters.
    const QColor idle = dominant_colour(picture, menu.actionGeometry(open));
    const QColor selected = dominant_colour(picture, menu.actionGeometry(quit));
    EXPECT_GE(contrast(selected, idle), 1.5) << "the selected item is not highlighted";
    EXPECT_EQ(selected, QColor("#28514e")) << "not in the window's own colours";
    menu.hide();
}

TEST_F(MainWindowTest, SavedTokensNoticeOpensOneDialog) {
    window().show_notice("Токены сохранены.");
    QDialog* dialog = test::shown_dialog(window(), "tokensSaved");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->minimumWidth(), 320);
    window().show_notice("Токены сохранены.");
    // The same pointer means that the second notice found the open dialog and did not put another
    // on top of it.
    EXPECT_EQ(test::shown_dialog(window(), "tokensSaved"), dialog);
    EXPECT_EQ(open_dialogs("Уведомление").size(), 1u);

    // The two escapes are the Cyrillic letters that look like the Latin "OK". A search with Latin
    // letters would find no button.
    QPushButton* ok = button_in(dialog, "\u041e\u041a");
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isDefault());
    ok->click();
    // The dialog counts as gone as soon as it is closed, while the object itself is deleted later.
    // That is why the deletion events are sent before the dialogs are counted.
    EXPECT_EQ(test::shown_dialog(window(), "tokensSaved"), nullptr);
    delete_later_now();
    EXPECT_TRUE(open_dialogs("Уведомление").empty());

    // Only the exact text opens it.
    for (const char* other : {"Токены сохранены", "токены сохранены.", "Токены не сохранены."}) {
        // One text lacks the full stop, one starts with a small letter and one says the opposite.
        // Each is still reported as an ordinary notice.
        window().show_notice(other);
        EXPECT_EQ(test::shown_dialog(window(), "tokensSaved"), nullptr) << other;
        EXPECT_EQ(tooltip(), other);
    }
    window().show_notice("Токены сохранены.");
    EXPECT_NE(test::shown_dialog(window(), "tokensSaved"), nullptr);
}

TEST_F(MainWindowTest, NoSavedTokensDialogOnceTheExitHasBegun) {
    window().quit_app();
    window().show_notice("Токены сохранены.");
    // A dialog opened now would stand in the way of the closing window. The notice itself is not
    // lost: the tooltip still has it.
    EXPECT_EQ(test::shown_dialog(window(), "tokensSaved"), nullptr);
    EXPECT_EQ(tooltip(), "Токены сохранены.");
}

TEST_F(MainWindowTest, NoticesFromOutsideAreShownAsPlainText) {
    const QString markup = "Ошибка сервера: <a href=\"https://example.invalid\">войти</a><br>";
    window().show_notice(markup);
    // tooltip() renders what was stored, so getting the tags back unchanged shows that they were
    // escaped and not left as live markup.
    EXPECT_EQ(tooltip(), markup);
    window().show_notice("Мессенджер принял сообщение.");
    EXPECT_EQ(test::part<QLabel>(window(), "notice")->toolTip(), "Мессенджер принял сообщение.");
}

TEST_F(MainWindowTest, RefusedCommandsAndTheStoppedWorkerAreShownToTheUser) {
    window().show();
    // Background notices stay in the tooltip.
    window().show_notice("Мессенджер принял сообщение.");
    // A report that answers nothing the user has just done must not interrupt with a dialog.
    EXPECT_EQ(test::shown_dialog<QMessageBox>(window(), "alert"), nullptr);

    // The engine is not running, so it refuses the command, and the user sees it.
    button_in(&window(), "Сохранить токены")->click();
    QMessageBox* box = test::shown_dialog<QMessageBox>(window(), "alert");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text(), "Рабочий процесс ещё запускается или завершается.");
    EXPECT_EQ(tooltip(), "Рабочий процесс ещё запускается или завершается.");

    // The next answers join the open box rather than hide behind it.
    const QString failed =
        "Рабочий процесс остановлен из-за внутренней ошибки. Перезапустите программу.";
    // Emitted by the test in place of a running worker. The window and the engine live in the same
    // thread, so the notice has been handled by the next line.
    Q_EMIT engine_.notice(failed);
    window().worker_stopped();
    EXPECT_EQ(test::shown_dialog<QMessageBox>(window(), "alert"), box);
    // One box with three messages, parted by empty lines and in the order they came.
    EXPECT_EQ(box->text(), "Рабочий процесс ещё запускается или завершается.\n\n" + failed +
                               "\n\nРабочий процесс завершился. Закройте окно и перезапустите "
                               "программу.");
    EXPECT_TRUE(window().isVisible());
    box->accept();
    EXPECT_EQ(test::shown_dialog<QMessageBox>(window(), "alert"), nullptr);
}

TEST_F(MainWindowTest, TwoCloseRequestsAskOneQuestionAndEnterAnswersNo) {
    window().show();
    // close() returns false when the window refuses the close event. Here it does so in order to
    // ask first.
    EXPECT_FALSE(window().close());
    QDialog* question = test::shown_dialog(window(), "exitQuestion");
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(question->isVisible());
    EXPECT_EQ(question->windowModality(), Qt::WindowModal);
    EXPECT_FALSE(window().close());
    EXPECT_EQ(test::shown_dialog(window(), "exitQuestion"), question);
    EXPECT_EQ(open_dialogs("Выход").size(), 1u);
    EXPECT_TRUE(button_in(question, "Нет")->isDefault());
    // Push buttons in a dialog are autoDefault unless told otherwise, and such a button takes
    // Enter while it has the focus. Switching this off keeps Enter from answering "Да" by
    // accident.
    EXPECT_FALSE(button_in(question, "Да")->autoDefault());

    // Sent to the dialog itself and not to a button, so it is the default button that answers.
    QTest::keyClick(question, Qt::Key_Return);
    ASSERT_TRUE(
        wait_until([&] { return test::shown_dialog(window(), "exitQuestion") == nullptr; }));
    EXPECT_FALSE(window().quitting());
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(test::part<QTabWidget>(window(), "pages")->isEnabled());
}

TEST_F(MainWindowTest, YesStopsTheEngineAndTheWindowWaitsForStopped) {
    window().show();
    window().close();
    button_in(test::shown_dialog(window(), "exitQuestion"), "Да")->click();
    EXPECT_TRUE(window().quitting());
    EXPECT_FALSE(test::part<QTabWidget>(window(), "pages")->isEnabled());
    EXPECT_EQ(tooltip(), "Завершаем текущие операции и сохраняем состояние…");

    // While the worker runs, a close request is ignored without a question.
    EXPECT_FALSE(window().close());
    // The decision has been made, so asking again would make no sense. The window stays open until
    // the worker reports that it has stopped.
    EXPECT_EQ(test::shown_dialog(window(), "exitQuestion"), nullptr);
    EXPECT_TRUE(window().isVisible());
    window().quit_app();  // a second call changes nothing
    EXPECT_TRUE(window().isVisible());

    // The signal is put off until the event loop runs, because asking an event loop to quit before
    // it has started has no effect.
    QTimer::singleShot(0, &engine_, [this] { Q_EMIT engine_.stopped(); });
    // A way out if the window does not end the loop: after five seconds exec() returns 1, and the
    // check fails instead of hanging.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(window().worker_done());
    EXPECT_FALSE(window().isVisible());
}

TEST_F(MainWindowTest, WhileClosingTheWindowShowsItIsBusyAndSaysSo) {
    window().show();
    // Starts from the other open page, so the exit has to switch pages itself to bring the line
    // under the cards into sight.
    test::part<QTabWidget>(window(), "pages")->setCurrentIndex(tab_index("settingsPage"));
    EngineSnapshot snapshot = snapshot_of(Phase::ready);
    snapshot.hosting = "Ожидаем сообщения с Brivalo";
    window().update_snapshot(snapshot);
    EXPECT_NE(window().cursor().shape(), Qt::BusyCursor);

    window().quit_app();
    EXPECT_EQ(window().cursor().shape(), Qt::BusyCursor);
    // The line that says so is in sight, on its page.
    EXPECT_EQ(test::part<QTabWidget>(window(), "pages")->currentIndex(),
              tab_index("connectionsPage"));
    EXPECT_EQ(test::part<ElidedLabel>(window(), "hostedLine")->full_text(), STOPPING);
    EXPECT_TRUE(test::part<ElidedLabel>(window(), "hostedLine")->isVisible());
    // A snapshot still on its way does not take that back.
    window().update_snapshot(snapshot);
    // The text from the snapshot would replace this line in normal operation. Once the exit has
    // begun the window keeps its own.
    EXPECT_EQ(test::part<ElidedLabel>(window(), "hostedLine")->full_text(), STOPPING);
}

TEST_F(MainWindowTest, AfterTheWorkerStoppedYesClosesAtOnce) {
    window().show();
    window().worker_stopped();
    // A worker that ends without being asked must not take the window with it: the user has to be
    // able to read why.
    EXPECT_TRUE(window().isVisible());
    EXPECT_NE(test::shown_dialog<QMessageBox>(window(), "alert"), nullptr);
    // The site's line no longer tells of work that waits.
    EXPECT_EQ(test::part<ElidedLabel>(window(), "hostedLine")->full_text(),
              "Рабочий процесс завершился. Закройте окно и перезапустите программу.");
    window().close();
    QDialog* question = test::shown_dialog(window(), "exitQuestion");
    ASSERT_NE(question, nullptr);
    // The click is put off until the event loop runs, since the window may end the loop straight
    // from it. No stopped signal is sent here: the worker is already done, so there is nothing to
    // wait for.
    QTimer::singleShot(0, question, [question] { button_in(question, "Да")->click(); });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(window().isVisible());
}

TEST_F(MainWindowTest, QtsOwnTextsComeInRussianFromTheFirstTranslationFound) {
    window();
    const QString qt_folder = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    ASSERT_TRUE(QFile::exists(qt_folder + "/qtbase_ru.qm")) << "installed by scripts/setup";
    // Beside the program, as the Windows package has it, and also in Qt's folder.
    const QString beside = text_of(temp_ / "translations");
    ASSERT_TRUE(QDir().mkpath(beside));
    ASSERT_TRUE(QFile::copy(qt_folder + "/qtbase_ru.qm", beside + "/qtbase_ru.qm"));
    const QString missing = text_of(temp_ / "missing");

    // The first folder does not exist and is passed over. The next two both have the file, and the
    // earlier one must win, which the path checked below proves.
    QTranslator* translator = install_qt_translation({missing, beside, qt_folder});
    ASSERT_NE(translator, nullptr);
    EXPECT_EQ(QFileInfo(translator->filePath()).absolutePath(),
              QFileInfo(beside).absoluteFilePath());
    QMessageBox question(QMessageBox::Question, "Выход из аккаунта", "Завершить сеанс?",
                         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, &window());
    // The mnemonic sign is part of the translated text, so it is expected for these two buttons,
    // while the cancel button has none.
    EXPECT_EQ(question.button(QMessageBox::Yes)->text(), "&Да");
    EXPECT_EQ(question.button(QMessageBox::No)->text(), "&Нет");
    EXPECT_EQ(question.button(QMessageBox::Cancel)->text(), "Отмена");
    // An installed translator applies to the whole application. It is taken out and deleted here,
    // or the English check below and later tests would see Russian texts.
    QCoreApplication::removeTranslator(translator);
    delete translator;

    // Where there is none, Qt's texts stay as they are.
    EXPECT_EQ(install_qt_translation({missing, ""}), nullptr);
    QMessageBox english(QMessageBox::Question, "t", "q", QMessageBox::Yes);
    EXPECT_EQ(english.button(QMessageBox::Yes)->text(), "&Yes");

    // The program's own order: its translations folder, then Qt's.
    EXPECT_EQ(qt_translation_folders(),
              (QStringList{QCoreApplication::applicationDirPath() + "/translations", qt_folder}));
}

TEST_F(MainWindowTest, WithoutATrayMinimizedHasNoEffect) {
    // The rest of the test has meaning only where there is no tray, so it stops here if the
    // platform offers one.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    // The first call in this test, which is why the argument takes effect. A window that started
    // hidden with no tray icon could not be brought back by the user.
    MainWindow& shown = window(true);
    shown.show();
    // Lets the event loop run for a moment, so that a window about to hide itself would have done
    // so before it is checked.
    QTest::qWait(50);
    EXPECT_TRUE(shown.isVisible());
    shown.showMinimized();
    QTest::qWait(50);
    // A minimized window still counts as visible in Qt, while one put away in a tray is hidden.
    // True here means that it was just minimized.
    EXPECT_TRUE(shown.isVisible());
}

}  // namespace
}  // namespace kavrel
