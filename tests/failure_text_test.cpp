/*
 * Checks how describe_failure turns an exception into a message for the user plus a separate
 * technical detail. One table pairs each exception with its expected text and detail, and a single
 * loop runs them all with the same action and place.
 */
#include "core/failure_text.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_error.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;

const std::string ACTION = "Не удалось открыть профиль в папке";
const std::string WHERE = "C:\\Users\\Анна\\AppData\\Local\\Brivalo\\data";

TEST(FailureTextTest, TellsWhatFailedAndWhereInRussianAndKeepsTheSystemsWordsApart) {
    const fs::filesystem_error denied("cannot open file", fs::path("profile.key"),
                                      std::make_error_code(std::errc::permission_denied));
    const fs::filesystem_error full("cannot write",
                                    std::make_error_code(std::errc::no_space_on_device));
    // A code with no wording of its own in the table: the text falls back to its number, taken
    // from std::errc because the value differs between platforms.
    const std::system_error unknown(std::make_error_code(std::errc::bad_message));
    const std::runtime_error foreign("basic_string::_M_create");
    const AppError own("Нет data/profile.key. Восстановите всю папку data из своей копии.");
    struct Case {
        // A reference keeps the dynamic type, which a copy into std::exception would slice away;
        // the exceptions above must therefore outlive the table.
        const std::exception& failure;
        std::string text;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {denied, ACTION + " «" + WHERE + "»: нет прав на доступ.", denied.what()},
        {full, ACTION + " «" + WHERE + "»: на диске нет места.", full.what()},
        {unknown,
         ACTION + " «" + WHERE + "»: системная ошибка " +
             std::to_string(static_cast<int>(std::errc::bad_message)) + ".",
         unknown.what()},
        {foreign, ACTION + " «" + WHERE + "»: внутренняя ошибка программы.", foreign.what()},
        // The program's own texts already say what to do, in Russian.
        {own, own.what(), ""},
    };
    for (const Case& c : cases) {
        // All rows share the same two checks, so the trace tells which exception failed.
        SCOPED_TRACE(c.failure.what());
        const FailureText told = describe_failure(c.failure, ACTION, WHERE);
        EXPECT_EQ(told.text, c.text);
        EXPECT_EQ(told.detail, c.detail);
    }
}

}  // namespace
}  // namespace kavrel
