// The words for a failure that ends the program's start in a message box: what failed and where,
// in Russian, with the system's own text (often English, such as "filesystem error: cannot create
// directories: Not a directory") kept apart as a detail the user can copy for support.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>

namespace kavrel {

struct FailureText {
    std::string text;    // shown: Russian
    std::string detail;  // the system's words; empty for the program's own failures
};

// `action` says what failed ("Не удалось создать папку данных"), `where` names the path (UTF-8).
// The program's own failures (AppError) keep their text, which already says what to do.
FailureText describe_failure(const std::exception& failure, std::string_view action,
                             std::string_view where);

// What ends the text of a failure that the network may be behind, after the failure's own words.
inline constexpr const char* CHECK_INTERNET_AFTER = ". Проверьте интернет.";

// The system's reason for `code` in Russian, without a full stop.
std::string system_reason(const std::error_code& code);

}  // namespace kavrel
