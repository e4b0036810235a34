#include "signaling/SignalingClient.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

struct AddressCase {
    const char* text;
    const char* accepted; // the address it yields, or nullptr when refused
};

// GoogleTest finds this by argument lookup and prints the address in failure messages instead of
// the struct's raw bytes.
void PrintTo(const AddressCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ServerAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddress, FollowsTheAddressRule)
{
    const auto& [text, accepted] = GetParam();
    const auto url = SignalingClient::validate(QString::fromUtf8(text));
    if (!accepted) {
        // The streamed text is evaluated only when the check fails, which is when there is a value
        // to dereference.
        EXPECT_FALSE(url.has_value()) << url->toString().toStdString();
        return;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->toString().toStdString(), accepted);
}

// Cases are named by index because test names may not contain the punctuation found in addresses.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerAddress,
    ::testing::Values(
        AddressCase{"wss://signal.example.net/ws", "wss://signal.example.net/ws"},
        AddressCase{"  \twss://signal.example.net/ws\t  ", "wss://signal.example.net/ws"},
        // no-break and em spaces are horizontal spacing too
        AddressCase{"\u00a0wss://signal.example.net:8443/ws\u2003", "wss://signal.example.net:8443/ws"},
        AddressCase{"ws://localhost:8080/ws", "ws://localhost:8080/ws"},
        AddressCase{"ws://127.0.0.1/ws", "ws://127.0.0.1/ws"},
        AddressCase{"ws://[::1]:9000/ws", "ws://[::1]:9000/ws"},
        AddressCase{"ws://192.168.1.20/ws", nullptr},
        AddressCase{"ws://signal.example.net/ws", nullptr},
        AddressCase{"ws://localhost.example.net/ws", nullptr},
        AddressCase{"ws://localhost@example.net/ws", nullptr},
        AddressCase{"ws://127.0.0.2/ws", nullptr},
        AddressCase{"https://signal.example.net/ws", nullptr},
        AddressCase{"wss:///ws", nullptr},
        AddressCase{"wss:signal", nullptr},
        AddressCase{"signal.example.net/ws", nullptr},
        // line breaks are not trimmed
        AddressCase{"wss://signal.example.net/ws\n", nullptr},
        AddressCase{"", nullptr},
        AddressCase{"   ", nullptr}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return "case" + std::to_string(info.index); });

} // namespace
} // namespace kestrow
