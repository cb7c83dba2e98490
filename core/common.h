// The small helpers every module may need that are not its vocabulary: the wall clock, scope
// guards, random UUIDs, crash-safe file replacement and QR images. The shared types live in
// their own headers (core/app_error.h, core/channel_state.h, core/text.h, core/json.h,
// core/channel_adapter.h), so that including one does not compile the others.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace kavrel {

// The wall clock in seconds since the Unix epoch, as journal and receipt times are stored.
double wall_clock_seconds();

// Runs its function when the scope ends, however it ends (a task's cancellation included).
template <class F>
class OnExit {
  public:
    explicit OnExit(F on_exit) : on_exit_(std::move(on_exit)) {}
    ~OnExit() { on_exit_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

  private:
    F on_exit_;
};

// A new random (version 4) UUID in its 36-character lowercase text form.
std::string random_uuid();
// The same without its hyphens: 32 lowercase hexadecimal digits.
std::string random_uuid_hex();
// `count` new ids of that form at once, for many rows written together.
std::vector<std::string> random_uuid_hexes(std::size_t count);

// Who may read and write a file that atomic_bytes writes. The program's own state (the profile and
// its key) is its owner's alone; a file the user saves to use elsewhere (an export, a template)
// gets the permissions any program would give it: read and write for all, less the umask.
enum class FileAccess { owner_only, usual };

// Replaces the file at `path` with `data` so that it holds either its old or its new content, and
// returns only once the new content and the replacement itself are on the disk: a file written
// after it never survives a power cut without it. A failure of either is a failure to write.
void atomic_bytes(const std::filesystem::path& path, std::string_view data,
                  FileAccess access = FileAccess::owner_only);

// Thrown by qr_png when the value cannot be read; deliberately not an AppError.
class QrDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a messenger gives for a QR login (a text or bytes) as PNG image bytes.
Bytes qr_png(std::string_view text);
Bytes qr_png(const Bytes& bytes);

}  // namespace kavrel
