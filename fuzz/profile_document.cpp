// The profile's decrypted document: the input is encrypted with the profile's own key into
// profile.enc, and the profile is opened on that folder and read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/app_error.h"
#include "core/channel_state.h"
#include "core/fernet.h"
#include "core/json.h"
#include "core/profile.h"

namespace {

// Truncates whatever the previous input left. The stream closes on return, so the data is flushed
// before the profile opens the file.
void write(const std::filesystem::path& path, std::string_view data) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Made once and reused for every input in this process; the process id in the name keeps
    // fuzzers running in parallel out of each other's files.
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("kavrel-fuzz-profile-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    static const std::string key = kavrel::Fernet::generate_key();
    static const kavrel::Fernet cipher = *kavrel::Fernet::from_key(key);
    // The key written here is the one the cipher was built from, so the input gets past decryption
    // and reaches the code that reads the document.
    write(folder / "profile.key", key);
    write(folder / "profile.enc",
          cipher.encrypt(std::string_view(reinterpret_cast<const char*>(data), size)));
    // An AppError is an accepted refusal of the input; an exception of another type escapes and
    // counts as a crash.
    try {
        kavrel::Profile profile(folder);
        const kavrel::Tokens tokens = profile.tokens();
        for (const auto channel : kavrel::CHANNELS) {
            (void)tokens.of(channel);
        }
        (void)profile.autostart();
        (void)profile.max_session();
    } catch (const kavrel::AppError&) {
    }
    return 0;
}
