#include "core/common.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>

#include "channels/max_frame.h"
#include "core/app_error.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/text.h"
#include "tests/support/test_support.h"

namespace kavrel {
namespace {

using test::FileSizeLimit;
using test::folder_entries;
using test::read_file;
using test::TempDir;
using test::write_file;

// Every character the validators count as white space, as UTF-8.
std::vector<std::string> listed_spaces() {
    std::u32string spaces;
    for (char32_t c = 0x09; c <= 0x0D; ++c) {
        spaces.push_back(c);
    }
    for (char32_t c = 0x1C; c <= 0x20; ++c) {
        spaces.push_back(c);
    }
    for (char32_t c = 0x2000; c <= 0x200A; ++c) {
        spaces.push_back(c);
    }
    spaces += U"\u0085\u00A0\u1680\u2028\u2029\u202F\u205F\u3000";
    std::vector<std::string> result;
    for (const char32_t c : spaces) {
        result.push_back(encode_utf8(std::u32string(1, c)));
    }
    return result;
}

template <class Validator>
void expect_refusal(Validator validator, const Json& value, const std::string& message) {
    try {
        const std::string result = validator(value);
        ADD_FAILURE() << "accepted as \"" << result << "\"";
    } catch (const AppError& error) {
        EXPECT_EQ(error.what(), message);
        EXPECT_EQ(error.status, status::unprocessable);
        EXPECT_FALSE(error.attempted);
    }
}

const std::string NO_PHONE = "Не указан телефон.";
const std::string BAD_CELL = "Некорректный телефон в Excel.";
const std::string BAD_FORM = "Телефон: +7 и 10 цифр либо международный номер.";

TEST(PhoneNumberTest, AcceptsAndNormalises) {
    const struct {
        Json input;
        std::string expected;
    } cases[] = {
        {"+7 999 123-45-67", "79991234567"},
        {"+7 (912) 345-67-89", "79123456789"},
        {"8 912 345 67 89", "79123456789"},
        {"912.345.67.89", "79123456789"},
        {"+8 912 345 67 89", "89123456789"},
        {"7–912—345-67-89", "79123456789"},
        {9123456789, "79123456789"},
        {79123456789u, "79123456789"},
        {79123456789.0, "79123456789"},
        {123456789012345.0, "123456789012345"},
        {"1234567", "1234567"},
        {"+1234567", "1234567"},
        {"123456789012345", "123456789012345"},
        {"+49\u00A030\t1234\u00A05678", "493012345678"},
        // Digits of other scripts pass unchanged; a 7 goes in front of ten of them.
        {"7٩١٢٣٤٥٦٧٨٩", "7٩١٢٣٤٥٦٧٨٩"},
        {"+91 ९८७६५ ४३२१०", "91९८७६५४३२१०"},
        {"९८७६५४३२१०", "7९८७६५४३२१०"},
        {"8 ९८७ ६५४ ३२ १०", "7९८७६५४३२१०"},
        {"1２３４５６７", "1２３４５６７"},
        // Digits of scripts added in recent Unicode versions: Tangsa (U+16AC0..) and Kawi
        // (U+11F50..).
        {"+7 \U00016AC9\U00016AC1\U00016AC2 \U00016AC3\U00016AC4\U00016AC5 "
         "\U00016AC6\U00016AC7 \U00016AC8\U00016AC9",
         "7\U00016AC9\U00016AC1\U00016AC2\U00016AC3\U00016AC4\U00016AC5\U00016AC6\U00016AC7"
         "\U00016AC8\U00016AC9"},
        {"1\U00011F52\U00011F53\U00011F54\U00011F55\U00011F56\U00011F57",
         "1\U00011F52\U00011F53\U00011F54\U00011F55\U00011F56\U00011F57"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        EXPECT_EQ(phone_number(c.input), c.expected);
    }
}

TEST(PhoneNumberTest, RemovesEveryListedSpace) {
    for (const std::string& space : listed_spaces()) {
        SCOPED_TRACE(Json(space).dump());
        EXPECT_EQ(phone_number(space + "7912" + space + "3456789" + space), "79123456789");
    }
}

TEST(PhoneNumberTest, Refuses) {
    const struct {
        Json input;
        std::string message;
    } cases[] = {
        {nullptr, NO_PHONE},
        {Json(Json::value_t::discarded), NO_PHONE},
        {true, NO_PHONE},
        {false, NO_PHONE},
        {7912345678.5, BAD_CELL},
        {std::numeric_limits<double>::quiet_NaN(), BAD_CELL},
        {std::numeric_limits<double>::infinity(), BAD_CELL},
        {1e20, BAD_FORM},  // written out in full, it has 21 digits
        {"", BAD_FORM},
        {"+", BAD_FORM},
        {"123456", BAD_FORM},
        {"1234567890123456", BAD_FORM},
        {"012345678901", BAD_FORM},
        {"+0123456789", BAD_FORM},
        {"++79123456789", BAD_FORM},
        {"7+9123456789", BAD_FORM},
        {"7912/3456789", BAD_FORM},
        {"7912a3456789", BAD_FORM},
        {"79123456789 доб. 12", BAD_FORM},
        {"79123456789 ext 12", BAD_FORM},
        {"7912\xFF-3456789", BAD_FORM},
        // Characters near the listed separators that are not among them.
        {"7912\u200B3456789", BAD_FORM},
        {"7912_3456789", BAD_FORM},
        {"7912\u20123456789", BAD_FORM},
        // The trunk 8 and the first digit have to be ASCII.
        {"٧٩١٢٣٤٥٦٧٨٩", BAD_FORM},
        {"८ ९८७ ६५४ ३२ १०", BAD_FORM},
        {"७९१२३४५", BAD_FORM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump(-1, ' ', false, Json::error_handler_t::replace));
        expect_refusal(phone_number, c.input, c.message);
    }
}

const std::string NO_TEXT = "Введите текст сообщения.";
const std::string BAD_ENCODING = "Некорректная кодировка сообщения.";
const std::string TOO_LONG = "Сообщение длиннее 4000 единиц UTF-16.";

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

TEST(MessageTextTest, AcceptsAndNormalisesLineBreaks) {
    const std::string emoji = "\U0001F600";
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"a\r\nb\rc", "a\nb\nc"},
        {"x\r\r\n\ny", "x\n\n\ny"},
        {"  Привет \u00A0", "  Привет \u00A0"},
        {"\u200B", "\u200B"},
        {std::string(4000, 'a'), std::string(4000, 'a')},
        {repeat("я", 4000), repeat("я", 4000)},
        {repeat(emoji, 2000), repeat(emoji, 2000)},
        {std::string(3998, 'a') + emoji, std::string(3998, 'a') + emoji},
        // A CR LF pair is counted as the one LF it becomes.
        {std::string(3999, 'a') + "\r\n", std::string(3999, 'a') + "\n"},
        // The same where the pair falls across the eight-byte steps in which the length of a
        // Cyrillic text is counted.
        {"xябвc\r\n" + repeat("ж", 3994), "xябвc\n" + repeat("ж", 3994)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        EXPECT_EQ(message_text(c.input), c.expected);
    }
}

TEST(MessageTextTest, Refuses) {
    const std::string emoji = "\U0001F600";
    const struct {
        Json input;
        std::string message;
    } cases[] = {
        {nullptr, NO_TEXT},
        {true, NO_TEXT},
        {42, NO_TEXT},
        {1.5, NO_TEXT},
        {Json::array({"text"}), NO_TEXT},
        {Json::object({{"text", "x"}}), NO_TEXT},
        {"", NO_TEXT},
        {" \r\n\t\u3000\u00A0\u2028", NO_TEXT},
        {std::string(4001, 'a'), TOO_LONG},
        {repeat(emoji, 2001), TOO_LONG},
        {std::string(3999, 'a') + emoji, TOO_LONG},
        {std::string(4000, 'a') + "\r\n", TOO_LONG},
        // A JSON text can carry a lone surrogate ("\ud800"), which arrives encoded as UTF-8.
        {"a\xED\xA0\x80z", BAD_ENCODING},
        {"\xED\xBF\xBF", BAD_ENCODING},
        {"a\xFFz", BAD_ENCODING},
        // Two-byte texts gone wrong: a lead byte at the end, an overlong form, a continuation
        // byte without its lead deep in the text.
        {"Привет\xD0", BAD_ENCODING},
        {"Привет, \xC0\x80", BAD_ENCODING},
        {"Привет" + repeat("ж", 100) + "\x80ж", BAD_ENCODING},
        {"xябвc\r\n" + repeat("ж", 3995), TOO_LONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 40));
        expect_refusal(message_text, c.input, c.message);
    }
    for (const std::string& space : listed_spaces()) {
        SCOPED_TRACE(Json(space).dump());
        expect_refusal(message_text, space + space, NO_TEXT);
    }
}

// The length is counted eight bytes at a time over one- and two-byte stretches and character by
// character around anything else, so every kind of character, and every kind of invalid byte, is
// put at every position against those eight-byte steps, early in the text and at its very end.
TEST(MessageTextTest, CountsMixedTextsAtEveryAlignment) {
    const struct {
        std::string piece;
        std::string normalised;
        std::size_t units;
    } pieces[] = {
        {"№", "№", 1},
        {"\U0001F600", "\U0001F600", 2},
        {"€\U0001F600№", "€\U0001F600№", 4},
        {"ж\u3000", "ж\u3000", 2},
        {"\r\n", "\n", 1},
        {"№\r", "№\n", 2},
        {"\r\n№", "\n№", 2},
    };
    const std::string invalid[] = {
        "\xE2\x84",          // a three-byte character cut short
        "\xF0\x9F\x98",      // a four-byte one
        "\xED\xA0\x80",      // an encoded surrogate
        "\xE0\x80\xAF",      // an overlong form
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\x80",              // a continuation byte without its lead
        "\xD0",              // a lead byte without its continuation
    };
    for (std::size_t offset = 0; offset < 17; ++offset) {
        const std::string head = std::string(offset % 3, ' ') + "Я" + std::string(offset, 'a');
        const std::size_t head_units = offset % 3 + 1 + offset;
        for (const auto& p : pieces) {
            SCOPED_TRACE(std::to_string(offset) + " " + Json(p.piece).dump());
            const std::string fill = repeat("ж", 4000 - head_units - 2 * p.units);
            EXPECT_EQ(message_text(head + p.piece + fill + p.piece),
                      head + p.normalised + fill + p.normalised);
            expect_refusal(message_text, "ж" + head + p.piece + fill + p.piece, TOO_LONG);
        }
        for (const std::string& bytes : invalid) {
            SCOPED_TRACE(std::to_string(offset) + " " +
                         Json(bytes).dump(-1, ' ', false, Json::error_handler_t::replace));
            expect_refusal(message_text, head + bytes + repeat("ж", 20), BAD_ENCODING);
            expect_refusal(message_text, head + "№" + bytes + "жж", BAD_ENCODING);
            expect_refusal(message_text, head + bytes, BAD_ENCODING);
        }
    }
}

// What counts as true in a JSON value read from outside: the site's `busy`, the stored autostart
// switch, a MAX frame's payload and a QR answer's track id are all read by this one rule.
TEST(JsonTruthyTest, FalseOnlyForNullFalseZeroAndEmptyValues) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"null", false},      {"false", false}, {"true", true},
        {"0", false},         {"-0", false},    {"0.0", false},
        {"-0.0", false},      {"0e5", false},   {"1", true},
        {"-1", true},         {"1e-300", true}, {"18446744073709551615", true},
        {R"("")", false},     {R"("0")", true}, {R"(" ")", true},
        {R"("false")", true}, {"[]", false},    {"[0]", true},
        {"[[]]", true},       {"{}", false},    {R"({"a": null})", true},
    };
    for (const auto& [text, truthy] : cases) {
        SCOPED_TRACE(text);
        const Json value = Json::parse(text);
        EXPECT_EQ(json_truthy(value), truthy);
        // A frame whose payload is not true reads as one with an empty payload; any other payload
        // must be an object.
        const auto frame = read_max_frame(R"({"seq": 1, "opcode": 2, "payload": )" + text + "}");
        if (!truthy) {
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ(frame->payload, Json::object());
        } else if (value.is_object()) {
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ(frame->payload, value);
        } else {
            EXPECT_FALSE(frame.has_value());
        }
    }
    EXPECT_FALSE(json_truthy(Json(Json::value_t::discarded)));
    EXPECT_EQ(read_max_frame(R"({"seq": 1, "opcode": 2})")->payload, Json::object());
}

TEST(TextHelpersTest, CutTextCountsCodePoints) {
    EXPECT_EQ(cut_text("абв", 2), "аб");
    EXPECT_EQ(cut_text("\U0001F600\U0001F600", 1), "\U0001F600");
    EXPECT_EQ(cut_text("\xFF\xFF"
                       "abc",
                       3),
              "\xFF\xFF"
              "a");
    EXPECT_EQ(cut_text("ab", 5), "ab");
    EXPECT_EQ(cut_text(repeat("я", 1500)), repeat("я", FAILURE_TEXT_LIMIT));
}

TEST(TextHelpersTest, TrimSpaceRemovesListedSpacesAtBothEnds) {
    EXPECT_EQ(trim_space(" \u3000\t a b\u00A0\u2029\n"), "a b");
    EXPECT_EQ(trim_space("\u200Ba\u200B"), "\u200Ba\u200B");
    EXPECT_EQ(trim_space(" \xFF "), "\xFF");
    EXPECT_EQ(trim_space("\u2000\u205F"), "");
}

// Whether `text` has the shape `shape`, where 'x' stands for a lowercase hexadecimal digit, 'v' for
// an RFC 4122 variant digit (8, 9, a or b) and any other character for itself.
bool has_shape(std::string_view text, std::string_view shape) {
    const auto fits = [](char c, char wanted) {
        switch (wanted) {
            case 'x':
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            case 'v':
                return c == '8' || c == '9' || c == 'a' || c == 'b';
            default:
                return c == wanted;
        }
    };
    return text.size() == shape.size() && std::equal(text.begin(), text.end(), shape.begin(), fits);
}

TEST(TextHelpersTest, RandomUuidsAreVersionFourInBothForms) {
    const std::string first = random_uuid();
    EXPECT_TRUE(has_shape(first, "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx")) << first;
    EXPECT_NE(first, random_uuid());
    const std::string hex = random_uuid_hex();
    EXPECT_TRUE(has_shape(hex, "xxxxxxxxxxxx4xxxvxxxxxxxxxxxxxxx")) << hex;
    // The shape check itself refuses what a broken generator could give.
    EXPECT_FALSE(
        has_shape("xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx", "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx"));
    EXPECT_FALSE(has_shape(std::string(31, 'a'), "xxxxxxxxxxxx4xxxvxxxxxxxxxxxxxxx"));
    EXPECT_FALSE(has_shape("0123456789AB4CDE8F0123456789abcd", "xxxxxxxxxxxx4xxxvxxxxxxxxxxxxxxx"));
    EXPECT_FALSE(has_shape("0123456789ab4cdec0123456789abcde", "xxxxxxxxxxxx4xxxvxxxxxxxxxxxxxxx"));
}

TEST(TextHelpersTest, RandomUuidsInBulkHaveTheSameFormAndAreAllDistinct) {
    EXPECT_TRUE(random_uuid_hexes(0).empty());
    // More than one draw of random bytes, the last one partial.
    const std::vector<std::string> ids = random_uuid_hexes(2500);
    ASSERT_EQ(ids.size(), 2500u);
    for (const std::string& id : ids) {
        ASSERT_TRUE(has_shape(id, "xxxxxxxxxxxx4xxxvxxxxxxxxxxxxxxx")) << id;
    }
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    const std::vector<std::string> one = random_uuid_hexes(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(has_shape(one[0], "xxxxxxxxxxxx4xxxvxxxxxxxxxxxxxxx")) << one[0];
    EXPECT_EQ(std::count(ids.begin(), ids.end(), one[0]), 0);
}

TEST(AtomicBytesTest, ReplacesTheFileAndLeavesNothingElse) {
    TempDir dir;
    write_file(dir / "state.json", "old content");
    atomic_bytes(dir / "state.json", "new");
    EXPECT_EQ(read_file(dir / "state.json"), "new");
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicBytesTest, CreatesMissingFolders) {
    TempDir dir;
    const std::string data("a\0b\xFF", 4);
    atomic_bytes(dir / "one" / "two" / "data.bin", data);
    EXPECT_EQ(read_file(dir / "one" / "two" / "data.bin"), data);
}

TEST(AtomicBytesTest, FailedWriteKeepsTheOldFileWhole) {
    KAVREL_SKIP_WITHOUT_FILE_SIZE_LIMIT();
    TempDir dir;
    const std::string old_content(8000, 'o');
    write_file(dir / "state.json", old_content);
    {
        FileSizeLimit limit(4096);
        EXPECT_THROW(atomic_bytes(dir / "state.json", std::string(100000, 'n')),
                     std::filesystem::filesystem_error);
    }
    EXPECT_EQ(read_file(dir / "state.json"), old_content);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"state.json"});
}

// What the user is told comes from the error's condition: a folder where the file belongs must
// read as such on every system, not as a refusal of access.
TEST(AtomicBytesTest, AFolderInTheFilesPlaceIsReportedAsSuch) {
    TempDir dir;
    std::filesystem::create_directory(dir / "state.json");
    try {
        atomic_bytes(dir / "state.json", "new");
        ADD_FAILURE() << "the folder was replaced";
    } catch (const std::filesystem::filesystem_error& failure) {
        EXPECT_EQ(failure.code(), std::errc::is_a_directory) << failure.what();
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "state.json"));
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicBytesTest, OwnerOnlyUnlessTheFileIsTheUsersOwn) {
#ifdef _WIN32
    KAVREL_SKIP_ON_WINDOWS("umask and permission bits are POSIX's");
#else
    TempDir dir;
    struct Case {
        mode_t umask;
        FileAccess access;
        mode_t expected;
    };
    const Case cases[] = {
        {022, FileAccess::owner_only, 0600}, {077, FileAccess::owner_only, 0600},
        {000, FileAccess::owner_only, 0600}, {022, FileAccess::usual, 0644},
        {027, FileAccess::usual, 0640},      {002, FileAccess::usual, 0664},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.expected));
        const test::Umask mask(c.umask);
        // New, and in place of an earlier file whose own permissions do not carry over.
        write_file(dir / "old", "before");
        std::filesystem::permissions(dir / "old", std::filesystem::perms::all);
        for (const char* name : {"new", "old"}) {
            atomic_bytes(dir / name, "data", c.access);
            EXPECT_EQ(test::permissions_of(dir / name), c.expected) << name;
        }
        std::filesystem::remove(dir / "new");
    }
    // Unless told otherwise, a file is the program's own.
    atomic_bytes(dir / "default", "x");
    EXPECT_EQ(test::permissions_of(dir / "default"), 0600);
#endif
}

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// What a QR decoder reads from the PNG image, exactly as encoded.
std::string read_qr(const Bytes& png) {
    TempDir dir;
    const auto file = dir / "code.png";
    write_file(file, std::string(png.begin(), png.end()));
    const std::string command =
        "zbarimg --quiet --raw -Sbinary '" + file.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run zbarimg";
        return {};
    }
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    EXPECT_EQ(::pclose(pipe), 0) << "zbarimg found no code";
    return output;
}

QImage load_png(const Bytes& png) {
    QImage image;
    EXPECT_TRUE(image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
    return image;
}

TEST(QrPngTest, PngBytesComeBackUnchanged) {
    const Bytes png{0x89, 'P', 'N', 'G', 0xFF, 0x00, 0xC3};
    EXPECT_EQ(qr_png(png), png);
    // Anything short of the four bytes is read as text, and these bytes are not UTF-8.
    EXPECT_THROW(qr_png(Bytes{0x89, 'P', 'N', 'X'}), QrDecodeError);
    EXPECT_THROW(qr_png(Bytes{0x89, 'P', 'N'}), QrDecodeError);
}

TEST(QrPngTest, DataAddressIsDecoded) {
    const struct {
        std::string base64;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"aGk=", "hi"},
        {"aGVsbA==", "hell"},
        {"aGVsbG8h", "hello!"},
        {"AP+A", std::string("\x00\xFF\x80", 3)},
        {"+/+/", "\xFB\xFF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base64);
        const std::string address = "data:image/png;base64," + c.base64;
        EXPECT_EQ(qr_png(address), to_bytes(c.expected));
        EXPECT_EQ(qr_png(to_bytes(address)), to_bytes(c.expected));
    }
}

TEST(QrPngTest, BadDataAddressOrBadTextFails) {
    const std::string bad[] = {
        "data:image/png;base64,aGk",
        "data:image/png;base64,aGk==",
        "data:image/png;base64,aG=k",
        "data:image/png;base64,aGk=aGk=",
        "data:image/png;base64,aGVsbA=",
        "data:image/png;base64,a===",
        "data:image/png;base64,====",
        "data:image/png;base64,aGk*",
        "data:image/png;base64,aG k",
        "data:image/png;base64,aGk=\n",
        "data:image/png;base64,__8-",
        "data:image/png;base64,aGk=,aGk=",
        "\xC3\x28",
        "QR \xED\xA0\x80",
        "data:image/png;base64,aGk=\xFF",
    };
    for (const std::string& value : bad) {
        SCOPED_TRACE(value);
        EXPECT_THROW(qr_png(value), QrDecodeError);
        EXPECT_THROW(qr_png(to_bytes(value)), QrDecodeError);
    }
}

TEST(QrPngTest, TextBecomesAReadableQrCode) {
    KAVREL_SKIP_ON_WINDOWS("decodes the picture with zbarimg, a tool of the build machine");
    const std::string texts[] = {
        "https://example.org/login?ref=2@AbC/dEf+gH==,x",
        "Вход в аккаунт: код 42",
        "data:image/PNG;base64,aGk=",
        "Data:image/png;base64,aGk=",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const Bytes png = qr_png(text);
        EXPECT_EQ(read_qr(png), text);
        EXPECT_EQ(qr_png(to_bytes(text)), png);
        const QImage image = load_png(png);
        EXPECT_EQ(image.width(), image.height());
        EXPECT_EQ(image.width() % 10, 0);
    }
}

TEST(QrPngTest, SmallestVersionAtLevelMWithQuietZone) {
    // At level M a version 1 symbol (21 modules) holds 14 bytes; the 15th needs version 2 (25).
    const QImage small = load_png(qr_png("ABCDEFGHIJKLMN"));
    EXPECT_EQ(small.width(), (21 + 8) * 10);
    EXPECT_EQ(small.height(), (21 + 8) * 10);
    const QImage larger = load_png(qr_png("ABCDEFGHIJKLMNO"));
    EXPECT_EQ(larger.width(), (25 + 8) * 10);
    EXPECT_EQ(larger.height(), (25 + 8) * 10);

    // The quiet zone is white and the finder pattern's corner module starts right after it.
    EXPECT_EQ(small.pixel(0, 0), qRgb(255, 255, 255));
    EXPECT_EQ(small.pixel(39, 39), qRgb(255, 255, 255));
    EXPECT_EQ(small.pixel(40, 40), qRgb(0, 0, 0));
    EXPECT_EQ(small.pixel(49, 49), qRgb(0, 0, 0));
    EXPECT_EQ(small.pixel(small.width() - 1, small.height() - 1), qRgb(255, 255, 255));
}

}  // namespace
}  // namespace kavrel
