// The card program's status lines as the client reads them, and the user's sentences.
#include "card/CardStatus.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

// std::get throws when the variant holds another type, so a line parsed as the wrong kind fails
// the test instead of being read as something else.
TEST(CardStatus, Lines)
{
    const auto ready = parseCardStatus("READY 1920 1080 30000/1001");
    ASSERT_TRUE(std::holds_alternative<CardReady>(ready));
    EXPECT_EQ(std::get<CardReady>(ready).width, 1920);
    EXPECT_EQ(std::get<CardReady>(ready).height, 1080);
    EXPECT_EQ(std::get<CardReady>(ready).rate, "30000/1001");
    // Repeated spaces count as one separator, and the rate may be left out, which gives an empty
    // string.
    EXPECT_EQ(std::get<CardReady>(parseCardStatus("READY  1280   720")).rate, "");
    EXPECT_EQ(std::get<CardLate>(parseCardStatus("LATE 12")).count, 12);
    EXPECT_EQ(std::get<CardError>(parseCardStatus("ERROR bad packet from app")).message, "bad packet from app");
    // The word alone is still an error, so a failure without a reason is not lost among the
    // ignored lines.
    EXPECT_EQ(std::get<CardError>(parseCardStatus("ERROR")).message, "");

    // A line with a missing or non-numeric field gives monostate, not a half-filled result. The
    // first word must match whole and in capitals, which rules out "ready" and "ERRORS".
    for (const char* ignored : {"READY 1920", "READY 1920 tall 30000/1001", "LATE many", "LATE", "", "   ",
                                "ready 1920 1080", "OK 1 2", "ERRORS x"})
        EXPECT_TRUE(std::holds_alternative<std::monostate>(parseCardStatus(ignored))) << ignored;
}

// Known messages become fixed sentences, whatever mode or version they mention. Anything else is
// kept in brackets inside a general sentence, so an empty message leaves empty brackets.
TEST(CardStatus, PlainMessages)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {"could not enable video output (device in use by another app?)",
         "That Blackmagic output is in use by another app. Quit that app or pick a different output."},
        {"device does not support 2160p2997",
         "That Blackmagic output does not support this format. Pick a different format."},
        {"device does not support 1080p5994 with keying",
         "That Blackmagic output does not support this format. Pick a different format."},
        {"Blackmagic Desktop Video drivers are missing or too old (need 14.3 or newer)",
         "Blackmagic Desktop Video drivers are missing or too old on this computer."},
        {"bad packet from app", "The Blackmagic output could not start (bad packet from app)."},
        {"", "The Blackmagic output could not start ()."},
    };
    for (const auto& [message, plain] : cases)
        EXPECT_EQ(plainCardMessage(message), plain) << message.toStdString();
}

} // namespace
} // namespace kestrow
