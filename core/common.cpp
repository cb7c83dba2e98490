/*
 * Makes random UUIDs, replaces files through a synced temporary file, and turns QR values into PNG
 * bytes. These three groups share no state. The UUID functions draw their bytes from OpenSSL and
 * use one formatter. QR input given as bytes is returned if it already starts as a PNG and is
 * otherwise read as text, which either carries a PNG in Base64 or is drawn as a symbol. Failures
 * are reported by exceptions.
 */
#include "core/common.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/rand.h>
#include <qrencode.h>
#include <QBuffer>
#include <QImage>

#include "core/native_file.h"
#include "core/text.h"

namespace kavrel {

double wall_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

constexpr std::size_t UUID_BYTES = 16;

// Sets the version and variant bits of 16 random bytes and writes them as lowercase hexadecimal
// digits, with the hyphens of the standard text form when `hyphens`.
std::string uuid_text(unsigned char* bytes, bool hyphens) {
    // The mask clears the upper four bits before the version is set: 0xAB becomes 0x4B, so the
    // 13th hexadecimal digit is always 4.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Only the top two bits are fixed, as 10: 0xFF becomes 0xBF, and the digit is 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789abcdef";
    // Filled with hyphens beforehand, so the loop only has to step over their places.
    std::string id(hyphens ? 36 : 32, '-');
    std::size_t at = 0;
    for (std::size_t i = 0; i < UUID_BYTES; ++i) {
        // The skipped positions are 8, 13, 18 and 23, which gives groups of 8, 4, 4, 4 and 12
        // digits.
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
            ++at;  // the hyphen already there
        }
        id[at++] = digits[bytes[i] >> 4];
        id[at++] = digits[bytes[i] & 0x0F];
    }
    return id;
}

void random_bytes(unsigned char* bytes, std::size_t count) {
    // Any result but 1 means the buffer must not be used. The cast cannot overflow, as the largest
    // request is 1024 * 16 = 16384 bytes.
    if (RAND_bytes(bytes, static_cast<int>(count)) != 1) {
        throw std::runtime_error("no random bytes for a UUID");
    }
}

}  // namespace

std::string random_uuid() {
    unsigned char bytes[UUID_BYTES];
    random_bytes(bytes, sizeof bytes);
    return uuid_text(bytes, true);
}

std::string random_uuid_hex() {
    return random_uuid_hexes(1).front();
}

std::vector<std::string> random_uuid_hexes(std::size_t count) {
    // Each draw of the generator costs far more than its bytes (locking, a fork check, a
    // reseed test), so a mailing's ids come from a few large draws rather than one each.
    constexpr std::size_t IDS_PER_DRAW = 1024;
    // Sized for the largest single draw and reused by the later ones; a count of 0 draws nothing.
    std::vector<unsigned char> bytes(std::min(count, IDS_PER_DRAW) * UUID_BYTES);
    std::vector<std::string> ids;
    ids.reserve(count);
    while (ids.size() < count) {
        // For 2500 ids the draws are 1024, 1024 and 452.
        const std::size_t draw = std::min(count - ids.size(), IDS_PER_DRAW);
        random_bytes(bytes.data(), draw * UUID_BYTES);
        for (std::size_t i = 0; i < draw; ++i) {
            ids.push_back(uuid_text(bytes.data() + i * UUID_BYTES, false));
        }
    }
    return ids;
}

namespace {

std::string random_suffix() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string suffix;
    for (int i = 0; i < 10; ++i) {
        // sizeof also counts the terminating zero, hence the minus 1, which leaves the 36 letters
        // and digits.
        suffix.push_back(alphabet[device() % (sizeof alphabet - 1)]);
    }
    return suffix;
}

// Reads errno when it is called, so a caller has to keep the failed call's value intact until
// then.
[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(errno, std::generic_category()));
}

// Creates `path` exclusively, writes `data`, forces it to the disk and closes it.
void write_new_file(const std::filesystem::path& path, std::string_view data, FileAccess access) {
    const int fd = create_new_file(path, access);
    if (fd < 0) {
        throw_errno("cannot create file", path);
    }
    std::size_t written = 0;
    // One write may take fewer bytes than it was offered, so the rest is offered again. Empty data
    // skips the loop and leaves an empty file.
    while (written < data.size()) {
        const auto n = write_some(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            // A signal interrupted the call before it wrote anything; the same bytes are tried
            // again.
            if (errno == EINTR) {
                continue;
            }
            // Closing can change errno, which must still name the write's error when the exception
            // is made.
            const int saved = errno;
            close_file(fd);
            errno = saved;
            throw_errno("cannot write file", path);
        }
        written += static_cast<std::size_t>(n);
    }
    if (!sync_and_close(fd)) {
        throw_errno("cannot sync file", path);
    }
}

}  // namespace

void atomic_bytes(const std::filesystem::path& path, std::string_view data, FileAccess access) {
    // The temporary file goes into the target's own folder, because a rename cannot cross file
    // systems. A bare file name has no parent path and means the current folder.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::create_directories(folder);
    std::filesystem::path temporary;
    do {
        temporary = folder / (path.filename().string() + "." + random_suffix());
    } while (std::filesystem::exists(temporary));
    try {
        // The content must be complete and synced before the replacement, or a power cut could
        // leave the target's name on a partial file.
        write_new_file(temporary, data, access);
        replace_file(temporary, path);
    } catch (...) {
        // With an error code the removal does not throw, so the caller gets the original failure;
        // a temporary file that was never created is no error here.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

namespace {

constexpr std::string_view PNG_DATA_PREFIX = "data:image/png;base64,";
constexpr int QR_MODULE_PIXELS = 10;
// The light margin that the QR standard asks for on each side, without which scanners may miss the
// symbol.
constexpr int QR_QUIET_MODULES = 4;

// The value of one character of the standard Base64 alphabet, or -1.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    } else if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    } else if (c == '+') {
        return 62;
    } else if (c == '/') {
        return 63;
    }
    return -1;
}

// Strict standard Base64: whole groups of four, padding only at the very end of the last one.
Bytes decode_base64(std::string_view text) {
    // Only a final = or == counts as padding; one anywhere else has no Base64 value and is refused
    // in the loop.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // Unpadded text is refused too: "QUI" has three characters, while "QUI=" passes and decodes to
    // "AB".
    if (text.size() % 4 != 0) {
        throw QrDecodeError("QR data address is not valid Base64");
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (const char c : text.substr(0, text.size() - padding)) {
        const int value = base64_value(c);
        if (value < 0) {
            throw QrDecodeError("QR data address is not valid Base64");
        }
        // For "QUI=" the values are 16, 20 and 8. After the second, 12 bits are held: the upper 8
        // leave as 0x41 and 4 stay. The third makes 10, which gives 0x42 and leaves 2 bits that
        // are dropped.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            // Removes the bits just written out, so the accumulator never holds more than 12.
            bits &= (1u << bit_count) - 1;
        }
    }
    return out;
}

// `text` as a QR symbol of the smallest version at level M, black on white, as PNG bytes.
Bytes render_qr(std::string_view text) {
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    // The library returns null when it cannot make a symbol, for example when the text is too long
    // for the largest one.
    if (!code) {
        throw QrDecodeError("text cannot be encoded as a QR code");
    }
    // The margin counts twice: the smallest symbol, 21 modules wide, gives (21 + 8) * 10 = 290
    // pixels a side.
    const int size = (code->width + 2 * QR_QUIET_MODULES) * QR_MODULE_PIXELS;
    QImage image(size, size, QImage::Format_Grayscale8);
    image.fill(255);
    for (int row = 0; row < code->width; ++row) {
        for (int column = 0; column < code->width; ++column) {
            if ((code->data[row * code->width + column] & 1) == 0) {
                continue;  // bit 0 marks a dark module
            }
            const int x = (column + QR_QUIET_MODULES) * QR_MODULE_PIXELS;
            const int y = (row + QR_QUIET_MODULES) * QR_MODULE_PIXELS;
            for (int line = y; line < y + QR_MODULE_PIXELS; ++line) {
                // This format has one byte per pixel, so ten zero bytes are ten black pixels. Each
                // row is looked up by scanLine because QImage pads rows to a multiple of four
                // bytes: 290 pixels take 292.
                std::memset(image.scanLine(line) + x, 0, QR_MODULE_PIXELS);
            }
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        throw QrDecodeError("QR image cannot be written as PNG");
    }
    return Bytes(png.begin(), png.end());
}

}  // namespace

Bytes qr_png(std::string_view text) {
    if (!decode_utf8(text)) {
        throw QrDecodeError("QR value is not valid UTF-8");
    }
    if (text.starts_with(PNG_DATA_PREFIX)) {
        return decode_base64(text.substr(PNG_DATA_PREFIX.size()));
    }
    return render_qr(text);
}

Bytes qr_png(const Bytes& bytes) {
    static constexpr std::uint8_t PNG_START[] = {0x89, 0x50, 0x4E, 0x47};
    // The size is tested first because the comparison reads four bytes; anything shorter is
    // treated as text.
    if (bytes.size() >= std::size(PNG_START) &&
        std::equal(std::begin(PNG_START), std::end(PNG_START), bytes.begin())) {
        return bytes;
    }
    return qr_png(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kavrel
