/*
 * Checks how settings are kept on disk as an encrypted JSON document beside its key. The cipher is
 * tested first, partly against another implementation, then the profile folder, and last the
 * reading of tokens from a batch file. Fixture helpers encrypt and decrypt the document with the
 * folder's own key, so a key must exist, usually made by constructing a Profile, before they are
 * used. Many tests open a second Profile on the same folder to tell what reached the disk from
 * what is only in memory.
 */
#include "core/profile.h"

#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app_error.h"
#include "core/fernet.h"
#include "core/json.h"
#include "tests/support/build_paths.h"
#include "tests/support/test_support.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;
using test::FileSizeLimit;
using test::folder_entries;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string MISSING_KEY =
    "Нет data/profile.key. Восстановите всю папку data из своей копии; профиль не перезаписан.";
// One text for all the refused pairs below, whether the key, the encryption or the shape of the
// document is at fault.
const std::string MISMATCHED_PAIR =
    "Не удалось открыть профиль. Нужна согласованная пара profile.enc и profile.key.";
const std::string BAD_TOKEN = "Токен содержит недопустимые символы.";

const fs::path FIXTURE = fs::path(test::shared_dir()) / "fixtures" / "fernet";

// The pair made by another implementation lives in the shared folder beside the checkout; a
// checkout elsewhere has none, and the tests that read it say so instead of failing.
#define SKIP_WITHOUT_FIXTURE()                              \
    if (!fs::is_directory(FIXTURE)) {                       \
        GTEST_SKIP() << "no shared fixture at " << FIXTURE; \
    }

// Runs `action` and returns the AppError it threw (failing the test when it threw none).
template <class Action>
AppError app_error_of(Action action) {
    // Only AppError is caught; any other exception leaves the helper and fails the test by itself.
    try {
        action();
    } catch (const AppError& error) {
        return error;
    }
    // Records the failure without stopping the test, so a placeholder error is returned for the
    // caller's comparisons to go on with.
    ADD_FAILURE() << "no AppError thrown";
    return AppError("");
}

// Decrypts `token` with `key` through the Python `cryptography` package, an implementation of
// Fernet independent of ours.
std::string python_decrypt(const TempDir& dir, const std::string& key, const std::string& token) {
    // Key and token travel in files, which keeps their text out of the shell command.
    write_file(dir / "py.key", key);
    write_file(dir / "py.token", token);
    // The script writes through `sys.stdout.buffer`, so the plaintext arrives as raw bytes with no
    // re-encoding and no added line end.
    const std::string command =
        "python3 -c 'import sys; from cryptography.fernet import Fernet; "
        "sys.stdout.buffer.write(Fernet(open(sys.argv[1], \"rb\").read())"
        ".decrypt(open(sys.argv[2], \"rb\").read()))' " +
        (dir / "py.key").string() + " " + (dir / "py.token").string() + " > " +
        (dir / "py.out").string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(dir / "py.out");
}

TEST(Fernet, OpensATokenOfAnotherImplementation) {
    SKIP_WITHOUT_FIXTURE();
    const auto cipher = Fernet::from_key(read_file(FIXTURE / "profile.key"));
    // A key that is refused gives an empty result, so this must hold before the cipher is used.
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->decrypt(read_file(FIXTURE / "profile.enc")),
              read_file(FIXTURE / "plaintext.json"));
}

TEST(Fernet, ItsTokensOpenInAnotherImplementation) {
    KAVREL_SKIP_ON_WINDOWS(
        "decrypts with Python's cryptography package, a tool of the build machine");
    TempDir dir;
    const std::string key = Fernet::generate_key();
    const auto cipher = Fernet::from_key(key);
    ASSERT_TRUE(cipher);
    // Lengths around the block size exercise the padding of the last block.
    for (const std::string& plaintext :
         {std::string(), std::string(15, 'a'), std::string(16, 'b'), std::string("{\"ж\": 1}")}) {
        // Fernet always pads: 15 bytes gain one byte of padding, while an empty text and one of 16
        // bytes each gain a whole block of 16.
        EXPECT_EQ(python_decrypt(dir, key, cipher->encrypt(plaintext)), plaintext);
    }
}

TEST(Fernet, RefusesDamagedAndForeignTokens) {
    const auto cipher = Fernet::from_key(Fernet::generate_key());
    const auto other = Fernet::from_key(Fernet::generate_key());
    ASSERT_TRUE(cipher && other);
    const std::string token = cipher->encrypt("secret settings");
    ASSERT_EQ(cipher->decrypt(token), "secret settings");

    // Flipping a character in the middle changes the ciphertext under the tag.
    std::string flipped = token;
    // For these 15 bytes the token holds 1 version byte, 8 of time, 16 of initial vector, 16 of
    // ciphertext and 32 of tag, 73 in all or 100 characters. Character 50 falls in byte 37, inside
    // the ciphertext at 25 to 40. Choosing B when the character is already A makes sure that it
    // changes.
    flipped[token.size() / 2] = flipped[token.size() / 2] == 'A' ? 'B' : 'A';
    std::string wrong_version = token;
    wrong_version[0] = 'A';  // the version byte 0x80 starts the text with "g"
    // Cutting four characters removes a whole base64 group, so the rest still decodes and it is
    // the tag that no longer fits. The last entry is a sound token made with a different key.
    const std::vector<std::string> bad = {
        "",
        flipped,
        wrong_version,
        token.substr(0, token.size() - 4),
        token + "\n",
        "not a token at all",
        other->encrypt("secret settings"),
    };
    for (const auto& candidate : bad) {
        // A refused token gives no value; it does not throw.
        EXPECT_EQ(cipher->decrypt(candidate), std::nullopt) << candidate;
    }
}

TEST(Fernet, AcceptsOnlyKeysInTheirStandardForm) {
    const std::string key = Fernet::generate_key();
    // A key is 32 bytes, which base64 writes as 43 characters and one "=".
    ASSERT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    EXPECT_TRUE(Fernet::from_key(key));
    // The refused forms are an empty text, a key without its padding, one with an extra group, one
    // with a line end, one with "+" from the ordinary base64 alphabet instead of the URL form, and
    // one that is too short.
    for (const std::string& bad : {std::string(), key.substr(0, 43), key + "AAAA", key + "\n",
                                   std::string(43, '+') + "=", std::string("short=")}) {
        EXPECT_FALSE(Fernet::from_key(bad)) << bad;
    }
}

class ProfileTest : public ::testing::Test {
  protected:
    // A directory that does not exist yet, inside the test's temporary folder.
    fs::path data() const { return temp_ / "data"; }
    fs::path key_file() const { return data() / "profile.key"; }
    fs::path document_file() const { return data() / "profile.enc"; }

    // Writes `document_text` as profile.enc, encrypted with the directory's key.
    void write_document(const std::string& document_text) {
        // Needs profile.key in place, so a Profile must have been constructed in the folder first.
        // The assertion below only leaves this helper; it does not stop the calling test.
        const auto cipher = Fernet::from_key(read_file(key_file()));
        ASSERT_TRUE(cipher);
        write_file(document_file(), cipher->encrypt(document_text));
    }
    // profile.enc as it is stored, decrypted with the directory's key.
    Json stored_document() const {
        // Gives a null Json when the key is invalid or the document does not decrypt with it.
        const auto cipher = Fernet::from_key(read_file(key_file()));
        const auto plaintext = cipher ? cipher->decrypt(read_file(document_file())) : std::nullopt;
        return plaintext ? Json::parse(*plaintext) : Json();
    }

    TempDir temp_;
};

TEST_F(ProfileTest, FreshDirectoryGetsAPrivateKeyAndTheDefaultDocument) {
    Profile profile(data());
    EXPECT_EQ(profile.directory(), data());
    EXPECT_EQ(profile.path(), document_file());
    const std::string key = read_file(key_file());
    EXPECT_EQ(key.size(), 44u);
    EXPECT_TRUE(Fernet::from_key(key));
#ifndef _WIN32
    // Windows has no such mode bits: the key is private through the ACL of the user's folder.
    EXPECT_EQ(test::permissions_of(key_file()), 0600);
#endif
    // Constructing a profile writes only the key; the document appears with the first set.
    EXPECT_FALSE(fs::exists(document_file()));
    EXPECT_EQ(profile.tokens(), (Tokens{"", ""}));
    EXPECT_FALSE(profile.autostart());
    EXPECT_EQ(profile.max_session(), MaxSession{});
}

#ifndef _WIN32
TEST_F(ProfileTest, TheDirectoryAndTheKeyAreTheOwnersAloneWhateverTheUmask) {
    for (const mode_t mask : {022, 000}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        // Under 022 a new file would be readable by others, and under 000 writable too, so the
        // expected modes cannot come from the umask.
        const test::Umask umask(mask);
        fs::remove_all(data());
        // The braces matter: `Profile(data());` as a statement would declare a function named
        // `data` instead of constructing a profile.
        Profile{data()};
        EXPECT_EQ(test::permissions_of(data()), 0700);
        EXPECT_EQ(test::permissions_of(key_file()), 0600);
        // Found wider, as a folder or a key restored from a backup may be.
        fs::permissions(data(), fs::perms(0755));
        fs::permissions(key_file(), fs::perms(0644));
        // Opening an existing folder narrows its permissions again, and those of its key.
        Profile{data()};
        EXPECT_EQ(test::permissions_of(data()), 0700);
        EXPECT_EQ(test::permissions_of(key_file()), 0600);
    }
}
#endif

TEST_F(ProfileTest, FirstSetWritesTheDocumentThatOpensAgain) {
    {
        // The inner scope ends this profile before the folder is opened again, so the values read
        // below come from the disk.
        Profile profile(data());
        profile.set_autostart(true);
    }
    ASSERT_TRUE(fs::exists(document_file()));
    const std::string key = read_file(key_file());
    Profile reopened(data());
    // The second opening must reuse the key; a new one could not decrypt the document just
    // written.
    EXPECT_EQ(read_file(key_file()), key);
    EXPECT_TRUE(reopened.autostart());
    EXPECT_EQ(reopened.tokens(), (Tokens{"", ""}));
    EXPECT_EQ(reopened.max_session(), MaxSession{});
    const Json document = stored_document();
    EXPECT_EQ(document["max_session"], Json::object());
    EXPECT_EQ(document["version"], 1);
}

// The switch is read for its JSON truth, whatever form the document gives it, and written as a
// plain boolean that a reopened profile reads the same.
TEST_F(ProfileTest, AutostartReadsTheStoredSwitchForItsTruth) {
    // Besides checking the default, this first opening makes the key that `write_document` needs.
    EXPECT_FALSE(Profile(data()).autostart());
    // Zero, an empty text and null count as off; a non-zero number, a non-empty text and a
    // non-empty array count as on.
    const std::pair<Json, bool> cases[] = {
        {true, true},  {false, false}, {1, true},       {0, false},
        {"yes", true}, {"", false},    {Json(), false}, {Json::array({1}), true},
    };
    for (const auto& [stored, expected] : cases) {
        write_document(
            Json{{"version", 1}, {"tokens", Json::object()}, {"autostart", stored}}.dump());
        EXPECT_EQ(Profile(data()).autostart(), expected) << stored.dump();
    }
    Profile profile(data());
    profile.set_autostart(true);
    // The document held `[1]` from the last case, which also reads as on. Comparing with the
    // boolean shows that the old form was replaced.
    EXPECT_EQ(stored_document()["autostart"], Json(true));
    EXPECT_TRUE(Profile(data()).autostart());
    profile.set_autostart(false);
    EXPECT_EQ(stored_document()["autostart"], Json(false));
    EXPECT_FALSE(Profile(data()).autostart());
}

TEST_F(ProfileTest, OpensAPairMadeByAnotherImplementationAndKeepsWhatItDoesNotKnow) {
    KAVREL_SKIP_ON_WINDOWS(
        "decrypts with Python's cryptography package, a tool of the build machine");
    SKIP_WITHOUT_FIXTURE();
    // The pair is put in place before the first Profile, which would otherwise find no key and
    // make its own.
    fs::create_directories(data());
    fs::copy_file(FIXTURE / "profile.key", key_file());
    fs::copy_file(FIXTURE / "profile.enc", document_file());
    {
        Profile profile(data());
        EXPECT_EQ(profile.tokens(), (Tokens{"wa-токен", "mx"}));
        EXPECT_TRUE(profile.autostart());
        // Both sets rewrite the whole document, so what is read below was written by this program
        // and not copied from the fixture.
        profile.set_autostart(false);
        profile.set_max_session({"d", "t"});
    }
    const Json expected = Json::parse(read_file(FIXTURE / "plaintext.json"));
    EXPECT_EQ(stored_document()["future_member"], expected["future_member"]);

    // The document as the other implementation reads it: members in their old places, non-ASCII
    // text unescaped.
    const std::string plaintext =
        python_decrypt(temp_, read_file(key_file()), read_file(document_file()));
    // Checked on the raw text, because parsing would turn an escaped form into the same letters
    // and hide the difference.
    EXPECT_THAT(plaintext, ::testing::HasSubstr("wa-токен"));
    const Json written = Json::parse(plaintext);
    std::vector<std::string> order;
    for (const auto& member : written.items()) {
        order.push_back(member.key());
    }
    EXPECT_THAT(order, ::testing::ElementsAre("version", "tokens", "max_session", "autostart",
                                              "future_member"));
}

TEST_F(ProfileTest, DocumentWithoutItsKeyIsRefusedAndNoKeyIsMade) {
    fs::create_directories(data());
    write_file(document_file(), "anything");
    const AppError error = app_error_of([&] { Profile profile(data()); });
    EXPECT_EQ(error.what(), MISSING_KEY);
    EXPECT_EQ(error.status, status::internal_error);
    // A fresh key could not open the old document and would only turn a missing key into a
    // mismatched pair.
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_EQ(read_file(document_file()), "anything");
}

TEST_F(ProfileTest, MismatchedOrDamagedPairsAreRefusedUntouched) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // Builds an arrange step that runs later, so the text is copied into it. The profile makes a
    // valid key and the text is encrypted with it, which leaves the content as the only ground for
    // refusal.
    const auto document = [this](std::string text) {
        return [this, text] {
            Profile{data()};
            write_document(text);
        };
    };
    const std::vector<Case> cases = {
        {"another valid key",
         [this] {
             // The set is what puts a document in the folder; construction alone writes only the
             // key, and then the new key would be accepted.
             Profile{data()}.set_autostart(true);
             write_file(key_file(), Fernet::generate_key());
         }},
        {"invalid key without a document",
         [this] {
             // Even with no document to lose, an unusable key is refused and left as it is, not
             // replaced.
             fs::create_directories(data());
             write_file(key_file(), "not a key");
         }},
        {"invalid key beside a document",
         [this] {
             Profile{data()}.set_autostart(true);
             write_file(key_file(), "not a key");
         }},
        {"empty document",
         [this] {
             Profile{data()};
             // An empty file counts as a damaged document, not as a missing one, so the profile
             // does not start from defaults.
             write_file(document_file(), "");
         }},
        {"version 2", document(R"({"version": 2, "tokens": {}})")},
        {"version as text", document(R"({"version": "1", "tokens": {}})")},
        {"no version", document(R"({"tokens": {}})")},
        {"tokens as an array", document(R"({"version": 1, "tokens": []})")},
        {"no tokens", document(R"({"version": 1})")},
        {"array document", document(R"([{"version": 1, "tokens": {}}])")},
        {"not JSON", document("version=1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        c.arrange();
        // The state before the refusal: file names, key and document. The names are compared as
        // well, so a leftover temporary file would show.
        const std::vector<std::string> names = folder_entries(data());
        const std::string key = read_file(key_file());
        const std::string document_text =
            fs::exists(document_file()) ? read_file(document_file()) : "";
        const AppError error = app_error_of([&] { Profile profile(data()); });
        EXPECT_EQ(error.what(), MISMATCHED_PAIR);
        EXPECT_EQ(error.status, status::internal_error);
        EXPECT_EQ(folder_entries(data()), names);
        EXPECT_EQ(read_file(key_file()), key);
        if (fs::exists(document_file())) {
            EXPECT_EQ(read_file(document_file()), document_text);
        }
    }
}

// Members keep their places, one the document lacked goes last, and one the program does not
// know stays as it was.
TEST_F(ProfileTest, SetKeepsMemberOrderAndUnknownMembers) {
    // Makes the key only; the document is then written by hand, without `max_session` and with a
    // member the program does not know.
    Profile{data()};
    write_document(R"({"version": 1, "tokens": {"whatsapp": "", "max": ""}, "autostart": false,)"
                   R"( "future_member": {"kept": [1, 2.5, null]}})");
    Profile profile(data());
    // Three rounds, with the switch on, off and on again and the tokens w0, w1 and w2, so the last
    // values are on and w2.
    for (int i = 0; i < 3; ++i) {
        profile.set_autostart(i % 2 == 0);
        profile.set_tokens({"w" + std::to_string(i), "m"});
    }
    profile.set_max_session({"d", "t"});
    Profile reopened(data());
    EXPECT_EQ(reopened.tokens(), (Tokens{"w2", "m"}));
    // Compared as text, because the order of the members is part of the expectation: `max_session`
    // was absent and therefore comes last.
    EXPECT_EQ(
        stored_document().dump(),
        R"({"version":1,"tokens":{"whatsapp":"w2","max":"m"},"autostart":true,)"
        R"("future_member":{"kept":[1,2.5,null]},"max_session":{"deviceId":"d","token":"t"}})");
}

TEST_F(ProfileTest, TokensAreTrimmedAndCheckedTogether) {
    // Both texts have 512 characters, though the Cyrillic one takes 1024 bytes. Both are accepted,
    // and one character more is refused, so the limit counts characters.
    const std::string ascii_512(512, 't');
    std::string cyrillic_512;
    for (int i = 0; i < 512; ++i) {
        cyrillic_512 += "ж";
    }
    struct Case {
        Tokens given;
        std::optional<Tokens> stored;  // nothing: refused
    };
    // Trimming comes before the checks: a tab at the end is dropped while one inside is refused,
    // and spaces around 512 characters do not count towards the limit. Other control characters
    // and text that is not UTF-8 are refused.
    const std::vector<Case> cases = {
        {{"  wa \u3000", "\tmx\n"}, Tokens{"wa", "mx"}},
        {{"", ""}, Tokens{"", ""}},
        {{ascii_512, cyrillic_512}, Tokens{ascii_512, cyrillic_512}},
        {{" " + ascii_512 + " ", "m"}, Tokens{ascii_512, "m"}},
        {{"w", "tab\tinside"}, std::nullopt},
        {{"w", "tab at end\t"}, Tokens{"w", "tab at end"}},
        {{ascii_512 + "t", "m"}, std::nullopt},
        {{"w", cyrillic_512 + "ж"}, std::nullopt},
        {{"nul\x01inside", "m"}, std::nullopt},
        {{"w", "bad\xFFutf8"}, std::nullopt},
    };
    Profile profile(data());
    const Tokens previous{"old-wa", "old-max"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.whatsapp.substr(0, 20) + " / " + c.given.max.substr(0, 20));
        // Every case starts from the same known pair, so a refused set can be shown to have left
        // it in place.
        profile.set_tokens(previous);
        if (c.stored) {
            profile.set_tokens(c.given);
            EXPECT_EQ(profile.tokens(), *c.stored);
            EXPECT_EQ(Profile(data()).tokens(), *c.stored);
        } else {
            const AppError error = app_error_of([&] { profile.set_tokens(c.given); });
            EXPECT_EQ(error.what(), BAD_TOKEN);
            EXPECT_EQ(error.status, status::unprocessable);
            // One bad token refuses the pair: the valid "w" beside it is not stored either, in
            // memory or on disk.
            EXPECT_EQ(profile.tokens(), previous);
            EXPECT_EQ(Profile(data()).tokens(), previous);
        }
    }
}

TEST_F(ProfileTest, StoredTokensAreReadTrimmedAndOnlyAsText) {
    Profile{data()};
    // A token stored as a number reads as empty instead of failing the profile, and the paragraph
    // separator after "m" is trimmed as white space.
    write_document(R"({"version": 1, "tokens": {"max": " m\u2029", "whatsapp": 42}})");
    EXPECT_EQ(Profile(data()).tokens(), (Tokens{"", "m"}));
}

TEST_F(ProfileTest, TheMaxSessionIsStoredInItsOwnFormAndReadOnlyAsText) {
    Profile profile(data());
    profile.set_max_session({"id", "secret"});
    EXPECT_EQ(profile.max_session(), (MaxSession{"id", "secret"}));
    EXPECT_EQ(Profile(data()).max_session(), (MaxSession{"id", "secret"}));
    EXPECT_EQ(stored_document()["max_session"], (Json{{"deviceId", "id"}, {"token", "secret"}}));

    // Each member is read by itself, so a number or null in one leaves the other intact. Anything
    // but an object gives an empty session, whereas `tokens` of the wrong type makes the whole
    // profile be refused.
    const std::pair<const char*, MaxSession> cases[] = {
        {R"({"deviceId": 7, "token": "t"})", {"", "t"}},
        {R"({"deviceId": "d", "token": null})", {"d", ""}},
        {R"({"token": "t"})", {"", "t"}},
        {R"(["d", "t"])", {"", ""}},
        {R"("d")", {"", ""}},
    };
    for (const auto& [stored, expected] : cases) {
        write_document(std::string(R"({"version": 1, "tokens": {}, "max_session": )") + stored +
                       "}");
        EXPECT_EQ(Profile(data()).max_session(), expected) << stored;
    }
}

TEST_F(ProfileTest, FailedSetLeavesFileAndMemoryAsTheyWere) {
    KAVREL_SKIP_WITHOUT_FILE_SIZE_LIMIT();
    Profile profile(data());
    profile.set_autostart(true);
    // The stored file is kept byte for byte, since encrypting the same settings again would give a
    // different token.
    const std::string before = read_file(document_file());
    {
        // A Fernet token has at least 73 bytes, or 100 characters, so no document can be written
        // under this limit. The limit covers only the inner scope; the checks after it run without
        // it.
        FileSizeLimit limit(16);
        EXPECT_THROW(profile.set_autostart(false), fs::filesystem_error);
    }
    // The refused value must not show in memory, or the running program and the next start would
    // disagree.
    EXPECT_TRUE(profile.autostart());
    EXPECT_EQ(read_file(document_file()), before);
    // The failed write leaves no partial or temporary file in the folder.
    EXPECT_THAT(folder_entries(data()), ::testing::ElementsAre("profile.enc", "profile.key"));
    EXPECT_TRUE(Profile(data()).autostart());
}

TEST_F(ProfileTest, ConcurrentSetsLoseNoUpdate) {
    Profile profile(data());
    constexpr int rounds = 20;
    // Each writer changes a member of its own; neither may undo the other's last write.
    std::thread sessions([&] {
        for (int i = 1; i <= rounds; ++i) {
            profile.set_max_session({"d" + std::to_string(i), "t"});
            // Only this thread writes the session, so it must read back what it has just set,
            // whatever the other thread is doing.
            EXPECT_EQ(profile.max_session().device_id, "d" + std::to_string(i));
        }
    });
    std::thread tokens([&] {
        for (int i = 1; i <= rounds; ++i) {
            profile.set_tokens({"w" + std::to_string(i), "m"});
            EXPECT_EQ(profile.tokens().whatsapp, "w" + std::to_string(i));
        }
    });
    sessions.join();
    tokens.join();
    // Opened from disk after both threads have ended, to check that the stored document holds the
    // last value of each, d20 and w20.
    Profile reopened(data());
    EXPECT_EQ(reopened.max_session(), (MaxSession{"d" + std::to_string(rounds), "t"}));
    EXPECT_EQ(reopened.tokens(), (Tokens{"w" + std::to_string(rounds), "m"}));
}

TEST(ReadBatTokens, FindsTheTokensOfALegacyBatchFile) {
    struct Case {
        const char* name;
        std::string text;
        Tokens expected;
    };
    // A later KeyMax replaces an earlier one, but of several Key lines the first counts. One line
    // of its own is enough to set Key aside: with Key=shared and KeyWhatsApp=wa the other token
    // stays empty. Values are trimmed, and a carriage return, U+2028 or a vertical tab ends a line
    // just as a line feed does.
    const std::vector<Case> cases = {
        {"the later KeyMax wins", ":: KeyMax=first\r\n:: KeyMax= second \r\n", {"", "second"}},
        {"the first Key goes to both", "@echo off\n:: Key=one\n:: Key=two\n", {"one", "one"}},
        {"own lines override Key", ":: Key=shared\n:: KeyWhatsApp=wa\n", {"wa", ""}},
        {"both own lines", ":: KeyWhatsApp=wa\r:: KeyMax=mx", {"wa", "mx"}},
        {"byte-order mark skipped", "\xEF\xBB\xBF:: KeyMax=mx\n", {"", "mx"}},
        {"Unicode line boundaries", ":: KeyMax=a\u2028:: KeyWhatsApp=b\x0B:: x\x1E", {"b", "a"}},
        {"prefixes are case-sensitive", ":: keymax=no\n:: KEY=no\n", {"", ""}},
        {"prefixes only at the line start", " :: KeyMax=no\nrem :: Key=no\n", {"", ""}},
        {"nothing", "", {"", ""}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "start.bat", c.text);
        EXPECT_EQ(Profile::read_bat_tokens(dir / "start.bat"), c.expected);
    }
}

TEST(ReadBatTokens, RefusesUnreadableAndNonUtf8Files) {
    TempDir dir;
    // A file that cannot be read gives a file system error, while one that is read but is not
    // UTF-8 gives an AppError.
    EXPECT_THROW(Profile::read_bat_tokens(dir / "missing.bat"), fs::filesystem_error);
    write_file(dir / "cp1251.bat", ":: KeyMax=\xEF\xF0\xE8\xE2\xE5\xF2\n");
    EXPECT_EQ(app_error_of([&] { Profile::read_bat_tokens(dir / "cp1251.bat"); }).status,
              status::unprocessable);
}

}  // namespace
}  // namespace kavrel
