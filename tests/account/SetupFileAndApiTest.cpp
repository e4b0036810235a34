/*
 * Checks from tables of inputs how a setup file's text becomes a server address and access key,
 * and how a server address becomes the web address of the account API. Both return an optional
 * that is empty for refused input, and both refuse plain ws to a remote host while accepting it
 * for localhost.
 */
#include "account/AccountApi.h"
#include "account/SetupFile.h"

#include <gtest/gtest.h>

using namespace kestrow;

TEST(SetupFile, AcceptsOnlyAValidServerAndALongEnoughKey)
{
    struct Case { const char* json; bool ok; };
    // The numeric key has sixteen digits, so its type is refused, not its length. The array holds
    // two good values but is not an object.
    const Case cases[] = {
        {R"({"server":"wss://k.example/ws","accessKey":"0123456789abcdef"})", true},
        {R"({"server":"ws://localhost:9000/ws","accessKey":"0123456789abcdef","extra":1})", true},
        {R"({"server":"  wss://k.example/ws ","accessKey":"0123456789abcdef"})", true},
        {R"({"server":"wss://k.example/ws","accessKey":"0123456789abcde"})", false}, // 15 characters
        {R"({"server":"ws://k.example/ws","accessKey":"0123456789abcdef"})", false},  // ws to a remote host
        {R"({"server":"https://k.example/ws","accessKey":"0123456789abcdef"})", false},
        {R"({"server":7,"accessKey":"0123456789abcdef"})", false},
        {R"({"accessKey":"0123456789abcdef"})", false},
        {R"({"server":"wss://k.example/ws","accessKey":1234567890123456})", false},
        {R"(["wss://k.example/ws","0123456789abcdef"])", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto setup = SetupFile::parse(c.json);
        EXPECT_EQ(setup.has_value(), c.ok) << c.json;
    }
    // The server address is kept exactly as written.
    EXPECT_EQ(SetupFile::parse(R"({"server":"  wss://k.example/ws ","accessKey":"0123456789abcdef"})")->server,
              QStringLiteral("  wss://k.example/ws "));
}

TEST(AccountApi, AddressFollowsTheServerAddress)
{
    struct Case { const char* server; const char* api; };
    // wss becomes https and ws becomes http. Host and port are kept, while path and query are
    // replaced: /other?x=1 ends as /api/enroll. A null api means no address is expected.
    const Case cases[] = {
        {"wss://k.example/ws", "https://k.example/api/enroll"},
        {"wss://k.example:8443/ws", "https://k.example:8443/api/enroll"},
        {"ws://localhost:9000/ws", "http://localhost:9000/api/enroll"},
        {"ws://127.0.0.1:9000/other?x=1", "http://127.0.0.1:9000/api/enroll"},
        {"ws://[::1]:9000/ws", "http://[::1]:9000/api/enroll"},
        {"ws://k.example/ws", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto url = accountapi::address(QLatin1String(c.server), QStringLiteral("enroll"));
        if (c.api)
            EXPECT_EQ(url.value_or(QUrl()).toString(), QLatin1String(c.api)) << c.server;
        else
            EXPECT_FALSE(url) << c.server;
    }
}
