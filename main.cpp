// The entry: settles the command line and the data directory, makes the Qt application, takes
// the data directory's lock so that one copy works on it at a time, opens the profile, and puts
// the engine and the window together. The process ends after the window's exit sequence, once
// the engine's worker has stopped; a worker that does not end in time never holds it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <boost/program_options.hpp>

#include "build_settings.h"
#include "channels/adapters.h"
#include "core/command_line.h"
#include "core/console.h"
#include "core/engine.h"
#include "core/failure_text.h"
#include "core/instance_lock.h"
#include "core/offscreen_fonts.h"
#include "core/profile.h"
#include "core/qt_paths.h"
#include "core/session_end.h"
#include "core/stop_request.h"
#include "ui/display_scaling.h"
#include "ui/main_window.h"
#include "ui/qt_translation.h"
#include "ui/startup_box.h"

namespace {

namespace fs = std::filesystem;
namespace po = boost::program_options;
using kavrel::argument_path;
using kavrel::argument_text;
using kavrel::command_line_arguments;
using kavrel::path_from;
using kavrel::text_of;

constexpr std::chrono::milliseconds SMOKE_TEST_TIME{1400};
// How long the process waits for the engine's worker after the event loop has ended.
constexpr std::chrono::milliseconds WORKER_WAIT{5000};
// How long the end of the user's session waits for the exit sequence: the engine's own closing
// bounds (35 s for running work, then 5 s each for what is cancelled, the adapters and the other
// tasks) and a margin.
constexpr std::chrono::milliseconds SESSION_END_WAIT{55000};
constexpr const char* DESCRIPTION = "Kavrel — WhatsApp и MAX, Qt";
constexpr const char* DATA_DIR_OPTION = "--data-dir";
constexpr const char* DATA_DIR_FAILED = "Не удалось создать папку данных";
constexpr const char* PROFILE_FAILED_TITLE = "Не удалось открыть профиль";
constexpr const char* PROFILE_FAILED = "Не удалось открыть профиль в папке";

struct Options {
    fs::path data_dir;
    bool demo = false;
    bool minimized = false;
    bool smoke_test = false;
    std::optional<fs::path> screenshot;
};

// The site's folder in the user's local application data folder, and `data` in it.
QString default_data_dir() {
    QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (local.isEmpty()) {
        local = QDir::homePath() + "/AppData/Local";
    }
    return local + "/" + kavrel::build_settings::site_name + "/data";
}

// Only the full option name counts here: a data directory given under a shortened name is
// overridden by the default added at the end.
void add_default_data_dir(std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        if (argument == DATA_DIR_OPTION ||
            argument.starts_with(std::string(DATA_DIR_OPTION) + "=")) {
            return;
        }
    }
    arguments.push_back(DATA_DIR_OPTION);
    arguments.push_back(argument_text(default_data_dir()));
}

po::options_description option_table() {
    // Wide lines, since the widths are counted in bytes and the help texts are Cyrillic.
    po::options_description table("Параметры", 160, 80);
    table.add_options()                                                         //
        ("help,h", "Показать эту справку и выйти")                              //
        ("data-dir", po::value<std::string>()->value_name("DATA_DIR"), "")      //
        ("demo", po::bool_switch(), "Без подключения к сети и без отправки")    //
        ("minimized", po::bool_switch(), "")                                    //
        ("smoke-test", po::bool_switch(), "Проверить окно без сети и закрыть")  //
        ("screenshot", po::value<std::string>()->value_name("SCREENSHOT"),
         "Сохранить изображение окна в режиме --smoke-test");
    return table;
}

constexpr const char* USAGE =
    "usage: kavrel [-h] [--data-dir DATA_DIR] [--demo] [--minimized] [--smoke-test] "
    "[--screenshot SCREENSHOT]";

// True for a word such as -5 or -2.5, which may be an option's value although it starts with "-".
bool is_negative_number(std::string_view word) {
    if (word.size() < 2 || word.front() != '-') {
        return false;
    }
    word.remove_prefix(1);
    const auto point = word.find('.');
    const auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (point == std::string_view::npos) {
        return digits(word);
    }
    return point + 1 < word.size() && digits(word.substr(0, point)) &&
           digits(word.substr(point + 1));
}

// The value of a value option. As in the usual parsers, a following word that looks like an
// option is not taken as the value (so "--screenshot --smoke-test" keeps the smoke test), and an
// empty value is no value: either way the option is missing its value.
const std::string& option_value(const po::option& option) {
    const std::string& value = option.value.front();
    const bool separate_word = option.original_tokens.size() > 1;
    if (value.empty() || (separate_word && value.starts_with('-') && !is_negative_number(value))) {
        throw po::error("the option '--" + option.string_key + "' requires a value");
    }
    return value;
}

// The parsed options, or the exit code when the program ends here (help or a refused line).
std::variant<Options, int> parse_options(const std::vector<std::string>& arguments) {
    const po::options_description table = option_table();
    Options options;
    try {
        const auto style =
            po::command_line_style::unix_style | po::command_line_style::allow_guessing;
        const po::parsed_options parsed =
            po::command_line_parser(arguments).options(table).style(style).run();
        // Walked in order rather than stored, so that a value given twice counts the later time.
        for (const po::option& option : parsed.options) {
            if (option.position_key >= 0 || option.unregistered) {
                throw po::error("unrecognized argument '" + option.original_tokens.front() + "'");
            }
            const std::string& name = option.string_key;
            if (name == "help") {
                std::ostringstream help;
                help << USAGE << "\n\n" << DESCRIPTION << "\n\n" << table;
                kavrel::print_to_user(kavrel::ConsoleStream::output, help.str());
                return 0;
            } else if (name == "data-dir") {
                options.data_dir = argument_path(option_value(option));
            } else if (name == "demo") {
                options.demo = true;
            } else if (name == "minimized") {
                options.minimized = true;
            } else if (name == "smoke-test") {
                options.smoke_test = true;
            } else if (name == "screenshot") {
                options.screenshot = argument_path(option_value(option));
            }
        }
    } catch (const po::error& error) {
        kavrel::print_to_user(kavrel::ConsoleStream::error,
                              std::string(USAGE) + "\nkavrel: error: " + error.what() + "\n");
        return 2;
    }
    return options;
}

// The smoke test runs headless, without network, on a data directory of its own that stays
// behind for inspection. False when that directory cannot be made.
bool prepare_smoke_test(Options& options) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    kavrel::provide_offscreen_fonts();
    options.demo = true;
    QTemporaryDir directory(QDir::tempPath() + "/kavrel-smoke-XXXXXX");
    if (!directory.isValid()) {
        std::cerr << "kavrel: cannot create the smoke test's data directory: "
                  << directory.errorString().toStdString() << "\n";
        return false;
    }
    directory.setAutoRemove(false);
    options.data_dir = path_from(directory.path());
    return true;
}

// A message box without a parent window. On Qt's windowless platforms (the smoke test's
// offscreen one, and minimal) nobody can see or answer it, so there it closes by itself at once
// and its text goes to the standard error instead of waiting forever.
// A `detail` (the system's own words) is kept behind the box's details button, to be copied.
void show_message(QMessageBox::Icon icon, const QString& title, const QString& text,
                  const std::string& detail = {}) {
    QMessageBox box(icon, title, text, QMessageBox::Ok);
    box.setDetailedText(QString::fromStdString(detail));
    const QString platform = QGuiApplication::platformName();
    if (platform == "offscreen" || platform == "minimal") {
        std::cerr << title.toStdString() << ": " << text.toStdString() << "\n";
        if (!detail.empty()) {
            std::cerr << "Подробности: " << detail << "\n";
        }
        QTimer::singleShot(0, &box, &QMessageBox::accept);
    }
    kavrel::run_startup_box(box);
}

// The start's failures: what failed and where in Russian, the system's words as the detail.
void show_failure(const QString& title, const std::exception& failure, const char* action,
                  const fs::path& where) {
    const kavrel::FailureText told =
        kavrel::describe_failure(failure, action, text_of(where).toStdString());
    show_message(QMessageBox::Critical, title, QString::fromStdString(told.text), told.detail);
}

// The data directory made absolute with its symbolic links resolved, and created.
std::optional<fs::path> settle_data_dir(const fs::path& given) {
    try {
        const fs::path directory = fs::weakly_canonical(fs::absolute(given));
        fs::create_directories(directory);
        return directory;
    } catch (const std::exception& error) {
        show_failure(kavrel::build_settings::product_name, error, DATA_DIR_FAILED, given);
        return std::nullopt;
    }
}

// The smoke test's picture of the window, its format taken from the file name's extension.
void save_picture(QWidget& window, const fs::path& path) {
    const QString file = text_of(path);
    const QString folder = text_of(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    if (!QDir().mkpath(folder) || !window.grab().save(file)) {
        std::cerr << "kavrel: cannot save the picture of the window to " << path.string() << "\n";
    }
}

// After the event loop: the worker is given its time, then the lock goes. False when the worker
// is still running, so that nothing it uses may be destroyed.
bool end_run(kavrel::Engine& engine, kavrel::InstanceLock& lock) {
    const bool worker_ended = engine.wait(WORKER_WAIT);
    lock.unlock();
    return worker_ended;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments = command_line_arguments(argc, argv);
    add_default_data_dir(arguments);
    auto parsed = parse_options(arguments);
    if (const int* exit_code = std::get_if<int>(&parsed)) {
        return *exit_code;
    }
    Options options = std::get<Options>(std::move(parsed));
    if (options.smoke_test && !prepare_smoke_test(options)) {
        return 1;
    }

    // No option of the command line reaches Qt.
    static char fallback_name[] = "kavrel";
    int qt_argc = 1;
    char* qt_argv[] = {argc > 0 ? argv[0] : fallback_name, nullptr};
    kavrel::enable_display_scaling();
    QApplication application(qt_argc, qt_argv);
    QApplication::setApplicationName(kavrel::build_settings::product_name);
    // The program ends only through its exit sequence, not when a window closes.
    QApplication::setQuitOnLastWindowClosed(false);
    // Before the first message box, so that every standard button and dialog speaks Russian.
    kavrel::install_qt_translation();
    // A stop request from outside (SIGTERM, Ctrl+C) runs the window's exit sequence. One that
    // comes while a start-up message box is open closes it, and the program ends as that box
    // says; otherwise one that comes while the program is still starting waits for the event
    // loop, and the window.
    kavrel::MainWindow* running_window = nullptr;
    kavrel::on_stop_request([&running_window] {
        if (running_window) {
            running_window->quit_app();
        } else {
            kavrel::close_startup_box();
        }
    });

    const std::optional<fs::path> data_dir = settle_data_dir(options.data_dir);
    if (!data_dir) {
        return 1;
    }

    kavrel::InstanceLock lock(*data_dir);
    if (const auto refusal = lock.take()) {
        show_message(refusal->held_elsewhere ? QMessageBox::Information : QMessageBox::Critical,
                     kavrel::build_settings::product_name, refusal->text);
        return 2;
    }

    // Made in this order and destroyed in the reverse one: the window uses the engine, both use
    // the profile.
    std::unique_ptr<kavrel::Profile> profile;
    std::unique_ptr<kavrel::Engine> engine;
    std::unique_ptr<kavrel::MainWindow> window;
    try {
        profile = std::make_unique<kavrel::Profile>(*data_dir);
        engine =
            std::make_unique<kavrel::Engine>(*profile, kavrel::messenger_adapters(), options.demo);
        window = std::make_unique<kavrel::MainWindow>(*engine, *profile, options.minimized);
    } catch (const std::exception& error) {
        show_failure(PROFILE_FAILED_TITLE, error, PROFILE_FAILED, *data_dir);
        lock.unlock();
        return 1;
    }

    window->show();
    running_window = window.get();
    // Windows ends the process itself once the session's end has been answered: the program
    // ends first, without running the destructors of what the worker may still use.
    kavrel::on_session_end(
        window->winId(), SESSION_END_WAIT, [&window] { window->quit_app(); },
        [&engine, &lock] {
            end_run(*engine, lock);
            std::fflush(nullptr);
            std::_Exit(0);
        });
    engine->start();
    if (options.smoke_test) {
        QTimer::singleShot(SMOKE_TEST_TIME, window.get(), [&window, &options] {
            if (options.screenshot) {
                save_picture(*window, *options.screenshot);
            }
            window->quit_app();
        });
    }

    const int exit_code = application.exec();
    if (!end_run(*engine, lock)) {
        // Destroying a running thread, or what it still uses, is undefined behaviour: end the
        // process without running the destructors.
        std::fflush(nullptr);
        std::_Exit(exit_code);
    }
    return exit_code;
}
