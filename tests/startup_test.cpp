/*
 * Pins down the exact text of quoted arguments and of the autostart command, for narrow and wide
 * strings, and the error that set_autostart gives outside Windows.
 */
#include "core/startup.h"

#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace kavrel {
namespace {

// Space, tab or emptiness calls for surrounding quotes; a quote inside the argument is only
// escaped. In the a\\"b case the two backslashes become four and a fifth escapes the quote.
TEST(QuoteArgumentTest, FollowsTheRuntimesParsingRules) {
    const struct {
        std::string argument;
        std::string written;
    } cases[] = {
        {R"(C:\Programs\Kavrel\kavrel.exe)", R"(C:\Programs\Kavrel\kavrel.exe)"},
        {R"(C:\Program Files\Kavrel\kavrel.exe)", R"("C:\Program Files\Kavrel\kavrel.exe")"},
        {"tab\there", "\"tab\there\""},
        {"", R"("")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(no"space)", R"(no\"space)"},
        {R"(a\\"b)", R"(a\\\\\"b)"},  // backslashes before a quote are doubled
        {R"(C:\dir with space\)", R"("C:\dir with space\\")"},  // and before the closing one
        {R"(C:\nospace\)", R"(C:\nospace\)"},  // a trailing one without quotes stays single
        {R"(\\server\share\a b)", R"("\\server\share\a b")"},
        {"Папка с пробелом", "\"Папка с пробелом\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_argument(c.argument), c.written) << c.argument;
    }
}

// The single trailing backslash of the first argument is written twice, or it would escape the
// closing quote.
TEST(QuoteArgumentTest, WideTextIsQuotedTheSameWay) {
    EXPECT_EQ(quote_argument(std::wstring_view(LR"(C:\a b\)")), LR"("C:\a b\\")");
    EXPECT_EQ(quote_argument(std::wstring_view(L"x\"y")), L"x\\\"y");
}

// The program is quoted on its own, so the space before --minimized stays outside the quotes and
// still separates two arguments.
TEST(AutostartCommandTest, ProgramThenMinimizedJoinedByOneSpace) {
    EXPECT_EQ(autostart_command(std::string_view(R"(C:\Kavrel\kavrel.exe)")),
              R"(C:\Kavrel\kavrel.exe --minimized)");
    EXPECT_EQ(autostart_command(std::string_view(R"(C:\Program Files\Kavrel\kavrel.exe)")),
              R"("C:\Program Files\Kavrel\kavrel.exe" --minimized)");
    EXPECT_EQ(autostart_command(std::wstring_view(LR"(D:\My Apps\k.exe)")),
              LR"("D:\My Apps\k.exe" --minimized)");
}

#ifndef _WIN32
// Switching off must fail just as switching on does; a call that returns normally reaches
// ADD_FAILURE.
TEST(SetAutostartTest, FailsWithThePlatformsErrorOutsideWindows) {
    for (const bool enabled : {true, false}) {
        try {
            set_autostart(enabled);
            ADD_FAILURE() << "accepted " << enabled;
        } catch (const std::system_error& error) {
            // Comparing with std::errc goes through the portable error condition, so the code's
            // own category need not be the generic one.
            EXPECT_EQ(error.code(), std::errc::operation_not_supported);
        }
    }
}
#endif

}  // namespace
}  // namespace kavrel
