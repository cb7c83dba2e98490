/*
 * Turns an exception into a Russian sentence for the user plus the raw wording for support. The
 * dynamic type of the exception picks the path: an AppError passes through untouched, and a
 * system_error has its code looked up in a fixed table. Whatever else arrives is reported as an
 * internal error.
 */
#include "core/failure_text.h"

#include <array>
#include <utility>

#include "core/app_error.h"

namespace kavrel {

namespace {

const char* const NO_ACCESS = "нет прав на доступ";

const std::array<std::pair<std::errc, const char*>, 10> REASONS{{
    {std::errc::not_a_directory, "часть пути — файл, а не папка"},
    {std::errc::file_exists, "на этом месте уже есть файл"},
    {std::errc::permission_denied, NO_ACCESS},
    {std::errc::operation_not_permitted, NO_ACCESS},
    {std::errc::read_only_file_system, "диск доступен только для чтения"},
    {std::errc::no_space_on_device, "на диске нет места"},
    {std::errc::filename_too_long, "слишком длинный путь"},
    {std::errc::no_such_file_or_directory, "папка или диск не найдены"},
    {std::errc::is_a_directory, "на месте файла находится папка"},
    {std::errc::io_error, "ошибка чтения или записи диска"},
}};
const char* const INTERNAL = "внутренняя ошибка программы";

}  // namespace

std::string system_reason(const std::error_code& code) {
    // Comparing with std::errc goes through the category's equivalence, so native codes of the
    // system category match too. An unlisted code falls through to its bare number.
    for (const auto& [condition, reason] : REASONS) {
        if (code == condition) {
            return reason;
        }
    }
    return "системная ошибка " + std::to_string(code.value());
}

FailureText describe_failure(const std::exception& failure, std::string_view action,
                             std::string_view where) {
    if (dynamic_cast<const AppError*>(&failure)) {
        return {failure.what(), {}};
    }
    // std::filesystem::filesystem_error derives from std::system_error, so failed directory and
    // file operations get their reason here.
    const auto* system = dynamic_cast<const std::system_error*>(&failure);
    const std::string reason = system ? system_reason(system->code()) : INTERNAL;
    return {std::string(action) + " «" + std::string(where) + "»: " + reason + ".", failure.what()};
}

}  // namespace kavrel
