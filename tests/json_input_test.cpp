// Every place that reads JSON from outside, fed texts nested to given depths and texts with bytes
// after their value: each takes what is within the limit and refuses the rest as the failure it
// already has for unreadable input, on a thread with no more stack than a Windows one.

#include "core/json_input.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/max_frame.h"
#include "channels/whatsapp_bridge.h"
#include "core/app_error.h"
#include "core/fernet.h"
#include "core/http_api.h"
#include "core/profile.h"
#include "tests/support/test_support.h"

namespace kavrel {
namespace {

using namespace std::string_literals;

// One place that reads outside JSON: the text around the nested value it is given, and whether
// that place took a text (false when it refused it as unreadable).
struct Site {
    const char* name;
    std::string before;
    std::string after;
    std::function<bool(const std::string&)> takes;
};

bool site_takes(const std::string& body) {
    try {
        (void)read_site_answer(body, 200, "token");
        return true;
    } catch (const AppError& error) {
        EXPECT_STREQ(error.what(), "API вернул нечитаемый ответ.");
        EXPECT_EQ(error.status, status::bad_gateway);
        return false;
    }
}

bool max_takes(const std::string& text) {
    return read_max_frame(text).has_value();
}

bool bridge_takes(const std::string& line) {
    BridgeClient client({"node", "bridge.mjs"}, {}, "whatsapp.db", "kavrel-test");
    return client.handle_line(line);
}

bool profile_takes(const std::string& document) {
    const test::TempDir dir;
    const std::string key = Fernet::generate_key();
    test::write_file(dir / "profile.key", key);
    test::write_file(dir / "profile.enc", Fernet::from_key(key)->encrypt(document));
    try {
        Profile profile(dir.path());
        return true;
    } catch (const AppError& error) {
        EXPECT_STREQ(error.what(),
                     "Не удалось открыть профиль. Нужна согласованная пара profile.enc и "
                     "profile.key.");
        return false;
    }
}

// Each text is an object with the nested value in one member and one more member after it (the
// shape that made the library copy the deep value).
const std::vector<Site> SITES = {
    {"site answer", R"({"ok":true,"job":)", R"(,"busy":false})", site_takes},
    {"MAX frame", R"({"seq":)", R"(,"opcode":6})", max_takes},
    {"bridge line", R"({"id":7,"result":)", R"(,"more":1})", bridge_takes},
    {"profile document", R"({"version":1,"tokens":{"whatsapp":"","max":""},"max_session":)",
     R"(,"autostart":false})", profile_takes},
};

// The text of `site` whose arrays and objects nest `depth` deep, the outer object counted.
std::string nested(const Site& site, int depth) {
    const auto inner = static_cast<std::size_t>(depth - 1);
    return site.before + std::string(inner, '[') + std::string(inner, ']') + site.after;
}

TEST(OutsideJson, EveryPlaceTakesNestingUpToTheLimitAndRefusesDeeper) {
    struct Depth {
        int depth;
        bool taken;
    };
    const Depth depths[] = {
        {2, true},
        {JSON_DEPTH_LIMIT, true},
        {JSON_DEPTH_LIMIT + 1, false},
        // Past what a 2 MiB stack holds when the library recurses (about 10,000 levels).
        {20000, false},
        {100000, false},
    };
    test::run_on_small_stack([&] {
        for (const Site& site : SITES) {
            for (const Depth& d : depths) {
                SCOPED_TRACE(std::string(site.name) + ", depth " + std::to_string(d.depth));
                EXPECT_EQ(site.takes(nested(site, d.depth)), d.taken);
            }
        }
    });
}

TEST(OutsideJson, EveryPlaceRefusesBytesAfterTheValue) {
    struct Tail {
        std::string bytes;
        bool taken;
    };
    const Tail tails[] = {
        {"", true},       {" \r\n\t", true}, {"\0"s, false}, {"\0garbage"s, false},
        {"\0{}"s, false}, {" x", false},     {"{}", false},
    };
    for (const Site& site : SITES) {
        for (const Tail& tail : tails) {
            SCOPED_TRACE(std::string(site.name) + " followed by \"" + tail.bytes + "\"");
            EXPECT_EQ(site.takes(nested(site, 2) + tail.bytes), tail.taken);
        }
    }
}

TEST(OutsideJson, BracketsInsideStringsAreNoNesting) {
    std::string text = R"({"text":")";
    text.append(100000, '[');
    text += R"(\"{\\"})";
    const Json value = parse_outside_json(text);
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value["text"].get<std::string>().size(), 100003u);
    // A quote escaped inside a string does not end it; an escaped backslash before one does, so
    // the brackets after it count.
    EXPECT_TRUE(parse_outside_json(R"(["a\"[[[", "b\\"])").is_array());
    std::string after_backslash = R"(["\\",)";
    after_backslash.append(JSON_DEPTH_LIMIT, '[');
    after_backslash.append(JSON_DEPTH_LIMIT + 1, ']');
    EXPECT_TRUE(parse_outside_json(after_backslash).is_discarded());
}

}  // namespace
}  // namespace kavrel
