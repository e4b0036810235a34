// Which texts are taken as relays without parsing: exactly the well-formed ones, with the data's
// text as sent; anything doubtful is left to the general parser.
#include "server/RelayScan.h"

#include <gtest/gtest.h>

#include <string>

using namespace kestrow::server;

// Each text goes through scanRelay() alone. Being refused does not make a text invalid: a ping is
// fine JSON that the general parser handles.
TEST(RelayScan, TakesOnlyWellFormedRelays)
{
    const struct {
        const char* text;
        const char* to;   // nullptr: not taken
        const char* data;
    } cases[] = {
        {R"({"t":"to","to":"ab12","data":{"x":1}})", "ab12", R"({"x":1})"},
        {R"( { "data" : { "a" : [1, -2.5e+3, true, false, null, "s\"\\\/\b\f\n\r\t\u00e9"], "b": {} } , "to":"d", "t":"to" } )",
         "d", R"({ "a" : [1, -2.5e+3, true, false, null, "s\"\\\/\b\f\n\r\t\u00e9"], "b": {} })"},
        {R"({"t":"to","to":"d","data":{},"extra":[{"deep":[]}]})", "d", "{}"},
        {"{\"t\":\"to\",\"to\":\"d\",\"data\":{\"name\":\"\xc3\xa9t\xc3\xa9\"}}", "d", "{\"name\":\"\xc3\xa9t\xc3\xa9\"}"},
        // not relays, or not this way
        {R"({"t":"ping"})", nullptr, nullptr},
        {R"({"t":"to","to":"d"})", nullptr, nullptr},
        {R"({"t":"to","data":{}})", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":[1]})", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":"{}"})", nullptr, nullptr},
        {R"({"t":"to","to":7,"data":{}})", nullptr, nullptr},
        {R"({"t":"to","to":"\u0064","data":{}})", nullptr, nullptr},
        {R"({"\u0074":"to","to":"d","data":{}})", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":{},"to":"e"})", nullptr, nullptr},
        {R"(["t","to"])", nullptr, nullptr},
        // malformed: never relayed
        {R"({"t":"to","to":"d","data":{"x":1})", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":{"x":1}}})", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":{"x":1}} x)", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":{"x":1,}})", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":{"x":01}})", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":{"x":1.}})", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":{"x":-}})", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":{"x":tru}})", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":{"x":"\q"}})", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":{"x":"\u12"}})", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":{x:1}})", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":{"x" 1}})", nullptr, nullptr},
        {"{\"t\":\"to\",\"to\":\"d\",\"data\":{\"x\":\"a\nb\"}}", nullptr, nullptr},
        {R"({"t":"to","to":"d","data":{"x":"open})", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto relay = scanRelay(c.text);
        if (!c.to) {
            EXPECT_FALSE(relay.has_value());
            // Nothing was taken, so there is no target or data to compare.
            continue;
        }
        ASSERT_TRUE(relay.has_value());
        EXPECT_EQ(relay->to, c.to);
        EXPECT_EQ(relay->data, c.data);
    }
}

TEST(RelayScan, DataNestedBeyondItsDepthGoesTheGeneralWay)
{
    // Builds data with the given number of levels: one object and depth - 1 arrays. nested(3) has
    // the data {"a":[[]]}; the last brace closes the message itself.
    const auto nested = [](int depth) {
        return R"({"t":"to","to":"d","data":)" + std::string(std::size_t(depth), '[').replace(0, 1, "{\"a\":")
               + std::string(std::size_t(depth - 1), ']') + "}}";
    };
    EXPECT_TRUE(scanRelay(nested(20)).has_value());
    // The text is well formed, so depth alone is the reason for refusing it. The limit lies
    // somewhere from 20 up to below 200.
    EXPECT_FALSE(scanRelay(nested(200)).has_value());
}
