// An answer of the hosting site: the first two bytes choose the HTTP status, the rest is the
// body. The answer is read as the client reads it, then checked as a worker.php answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/http_api.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    static constexpr std::string_view token = "fuzz-token-секрет";
    const long status = 100 + (data[0] << 8 | data[1]) % 500;
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
    try {
        const kavrel::Json answer = kavrel::read_site_answer(body, status, token);
        kavrel::check_worker_answer(answer, token);
    } catch (const kavrel::AppError& error) {
        // A refusal's text never carries the token.
        if (std::string_view(error.what()).find(token) != std::string_view::npos) {
            __builtin_trap();
        }
    }
    return 0;
}
