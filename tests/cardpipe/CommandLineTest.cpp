// cardpipe as a process: options, modes, keying, profiles, packets and listings, each with the
// exact status lines and exit status it gives.
#include "CardpipeRun.h"

#include <gtest/gtest.h>

namespace kestrow::test {
namespace {

// The position in this array is the number that --device takes, and the cases below rely on it.
// Device 0 keys internally, and only in 1080p5994; device 1 has no output; device 2 plays two
// modes and has no keyer, though it lists a keying mode; device 3 is taken. The name of device 2
// holds a quote, a backslash and a tab to exercise the escaping in the listing.
const QByteArray cards = R"j([
  {"name": "Sim Duo (1)", "keyingModes": ["1080p5994"], "keyInternal": true, "profiles": ["1dfd", "2dfd"],
   "profile": "2dfd", "duplex": "fdup", "subDevice": 1, "group": 77},
  {"name": "Capture only", "output": false},
  {"name": "Sim \"Mini\"\\ 2\tx", "modes": ["1080p2997", "2160p2997"], "keyingModes": ["1080p2997"], "keyer": false},
  {"name": "Busy", "inUse": true}
])j";

// This is the wording when playing. Setting a profile without drivers gives a shorter one, and
// --list reports the lack in its JSON, so those expectations are written out where they are used.
const QString driversMissing = "ERROR Blackmagic Desktop Video drivers are missing or too old (need 14.3 or newer)";
// Width, height, then the frame rate as a fraction: 30000/1001 is about 29.97 frames a second.
const QString ready1080p2997 = "READY 1920 1080 30000/1001";
const QString badPacket = "ERROR bad packet from app";

// One cardpipe run and what it must leave behind. The lines are compared whole and in order, apart
// from LATE lines, so an unexpected extra status line fails the case too.
struct Case {
    const char* name;
    bool simulated;
    QStringList arguments;
    QByteArray input;
    QStringList lines;
    int exitCode;
    // The default lets a case that expects nothing on standard output leave this out.
    QByteArray out = {};
};

// Drops the lines whose presence depends on timing and keeps the others in their order.
QStringList withoutLate(const QStringList& lines)
{
    QStringList kept;
    for (const QString& line : lines)
        if (!line.startsWith("LATE "))
            kept << line;
    return kept;
}

// Each case gets its own bench and process, so nothing carries over from one case to the next.
void check(const Case& c)
{
    SCOPED_TRACE(c.name);
    // Empty text means no simulation, which stands for a machine without drivers.
    const CardBench bench(c.simulated ? cards : QByteArray());
    const CardpipeResult result = bench.run(c.arguments, c.input);
    // Late frames depend on how loaded the machine is; the other lines do not.
    EXPECT_EQ(withoutLate(result.lines), c.lines);
    EXPECT_EQ(result.exitCode, c.exitCode);
    // Trimming removes the newline after the JSON; the Listing test compares it exactly.
    EXPECT_EQ(result.out.trimmed(), c.out);
}

// Several cases pin down which check comes first. An unknown mode is reported even without
// drivers. External keying on device 0 fails on the mode in 1080p2997, and only in 1080p5994,
// where the card can key, on the missing external keyer. A valid --set-profile wins over --list
// and prints just the ok object, while one of the wrong length is ignored and the listing follows.
TEST(CardpipeCommandLine, PlaySetUpAndOptions)
{
    // A case without input closes standard input at once, so a successful run is READY and exit
    // status 0. Reading "0x2" as atoi does stops at the x and gives device 0. "Internal" with a
    // capital leaves keying off: device 0 cannot key in 1080p2997, so READY there proves it. An
    // unknown argument is skipped alone, which is why the --mode after --frobnicate still counts.
    // In the full listing the index goes from 0 to 2 because device 1 has no output, and the tab
    // in a name comes out as a space.
    const std::vector<Case> cases = {
        {"no arguments and no drivers", false, {}, {}, {driversMissing}, 1},
        {"no arguments plays device 0 in 1080p2997", true, {}, {}, {ready1080p2997}, 0},
        {"a mode name with a dot", true, {"--mode", "1080p29.97"}, {}, {"ERROR unknown mode 1080p29.97"}, 1},
        {"the mode is checked before the drivers", false, {"--mode", "720p"}, {}, {"ERROR unknown mode 720p"}, 1},
        {"a value-taking option as the last argument", true, {"--audio", "--mode"}, {}, {ready1080p2997}, 0},
        {"unknown arguments", true, {"--frobnicate", "--mode", "720p50", "x"}, {}, {"READY 1280 720 50000/1000"}, 0},
        {"device as atoi reads it", true, {"--device", "0x2"}, {}, {ready1080p2997}, 0},
        {"no such device", true, {"--device", "9"}, {}, {"ERROR device not found"}, 1},
        {"a device without output", true, {"--device", "1"}, {}, {"ERROR device has no output"}, 1},
        {"a mode the device lacks", true, {"--device", "2", "--mode", "1080p60"}, {},
         {"ERROR device does not support 1080p60"}, 1},
        {"an output in use", true, {"--device", "3"}, {},
         {"ERROR could not enable video output (device in use by another app?)"}, 1},
        {"keyer off", true, {"--keyer", "off"}, {}, {ready1080p2997}, 0},
        {"keyer word in other case", true, {"--keyer", "Internal"}, {}, {ready1080p2997}, 0},
        {"internal keying", true, {"--keyer", "internal", "--mode", "1080p5994"}, {}, {"READY 1920 1080 60000/1001"}, 0},
        {"keying in a mode that cannot key", true, {"--keyer", "external"}, {},
         {"ERROR device does not support 1080p2997 with keying"}, 1},
        {"external keying the card lacks", true, {"--keyer", "external", "--mode", "1080p5994"}, {},
         {"ERROR could not enable external keying"}, 1},
        {"a device without keyer", true, {"--device", "2", "--keyer", "internal"}, {}, {"ERROR device has no keyer"}, 1},
        {"a 3-character profile is ignored", true, {"--set-profile", "1df"}, {}, {ready1080p2997}, 0},
        {"a 5-character profile is ignored", true, {"--set-profile", "1dfdx", "--list"}, {}, {}, 0,
         R"j({"ok":true,"devices":[{"index":0,"name":"Sim Duo (1)","subDevice":1,"group":77,"profile":"2dfd","duplex":"fdup","profiles":["1dfd","2dfd"],"keyInternal":true,"keyExternal":false,"modes":["1080p2398","1080p24","1080p25","1080p2997","1080p30","1080i50","1080i5994","1080i60","1080p50","1080p5994","1080p60","720p50","720p5994","720p60","2160p2398","2160p24","2160p25","2160p2997","2160p30","2160p50","2160p5994","2160p60"]},{"index":2,"name":"Sim \"Mini\"\\ 2 x","subDevice":0,"group":0,"profile":"","duplex":"","profiles":[],"keyInternal":false,"keyExternal":false,"modes":["1080p2997","2160p2997"]},{"index":3,"name":"Busy","subDevice":0,"group":0,"profile":"","duplex":"","profiles":[],"keyInternal":false,"keyExternal":false,"modes":["1080p2398","1080p24","1080p25","1080p2997","1080p30","1080i50","1080i5994","1080i60","1080p50","1080p5994","1080p60","720p50","720p5994","720p60","2160p2398","2160p24","2160p25","2160p2997","2160p30","2160p50","2160p5994","2160p60"]}]})j"},
        {"a 4-character profile", true, {"--set-profile", "1dfd", "--list"}, {}, {}, 0, R"j({"ok":true})j"},
        {"a profile the device lacks", true, {"--set-profile", "4dhd"}, {}, {"ERROR could not activate profile 4dhd"}, 1},
        {"a device without profiles", true, {"--device", "2", "--set-profile", "1dfd"}, {},
         {"ERROR this device has no selectable profiles"}, 1},
        {"a profile for no such device", true, {"--device", "7", "--set-profile", "1dfd"}, {},
         {"ERROR could not activate profile 1dfd"}, 1},
        {"a profile without drivers", false, {"--set-profile", "1dfd"}, {},
         {"ERROR Blackmagic Desktop Video drivers are missing or too old"}, 1},
    };
    // check() uses EXPECT and a trace with the case's name, so one failing case does not hide
    // those after it.
    for (const Case& c : cases)
        check(c);
}

TEST(CardpipeCommandLine, EveryModePlaysAtItsSizeAndRate)
{
    // Interlaced modes are named by fields but report whole frames: 1080i50 is 25000/1000, and
    // 1080i5994 is 30000/1001. The table holds the same 22 modes that device 0 shows in its
    // listing, so a new mode has to be added in both places.
    const std::vector<std::pair<const char*, const char*>> modes = {
        {"1080p2398", "1920 1080 24000/1001"}, {"1080p24", "1920 1080 24000/1000"},
        {"1080p25", "1920 1080 25000/1000"},   {"1080p2997", "1920 1080 30000/1001"},
        {"1080p30", "1920 1080 30000/1000"},   {"1080i50", "1920 1080 25000/1000"},
        {"1080i5994", "1920 1080 30000/1001"}, {"1080i60", "1920 1080 30000/1000"},
        {"1080p50", "1920 1080 50000/1000"},   {"1080p5994", "1920 1080 60000/1001"},
        {"1080p60", "1920 1080 60000/1000"},   {"720p50", "1280 720 50000/1000"},
        {"720p5994", "1280 720 60000/1001"},   {"720p60", "1280 720 60000/1000"},
        {"2160p2398", "3840 2160 24000/1001"}, {"2160p24", "3840 2160 24000/1000"},
        {"2160p25", "3840 2160 25000/1000"},   {"2160p2997", "3840 2160 30000/1001"},
        {"2160p30", "3840 2160 30000/1000"},   {"2160p50", "3840 2160 50000/1000"},
        {"2160p5994", "3840 2160 60000/1001"}, {"2160p60", "3840 2160 60000/1000"},
    };
    // The mode name doubles as the case name, so a failure says which mode it was.
    for (const auto& [mode, ready] : modes)
        check({mode, true, {"--mode", mode}, {}, {QStringLiteral("READY ") + ready}, 0});
}

TEST(CardpipeCommandLine, Packets)
{
    const QStringList sound = {"--audio"};
    // 8,294,400 bytes, right for the default mode; 720p50 expects 3,686,400, so there the same
    // packet is a bad one.
    const QByteArray picture = videoPacket(1920, 1080, 0x40);
    // Audio bodies may have up to 4,194,304 bytes. The packet one byte longer brings only 100
    // bytes of its body and still gets the error, so the length in the header decides. Input that
    // ends inside an acceptable packet or a header is an ordinary stop with status 0, not a bad
    // packet. A sample frame takes 4 bytes, so packets of 0 to 3 bytes hold no whole frame and
    // must still be accepted. The cut header passes its size of 3 because its zero byte would
    // otherwise end the string.
    const std::vector<Case> cases = {
        {"audio packets of 0 to 3 bytes", true, sound,
         audioPacket({}) + audioPacket("\1") + audioPacket("\1\2") + audioPacket("\1\2\3"), {ready1080p2997}, 0},
        {"short audio without sound on", true, {}, audioPacket("\1\2\3") + audioPacket(QByteArray(400, 1)),
         {ready1080p2997}, 0},
        {"the largest audio packet", true, sound, audioPacket(QByteArray(4'194'304, 0)), {ready1080p2997}, 0},
        {"an audio packet one byte too long", true, sound, packetHeader('A', 4'194'305) + QByteArray(100, 0),
         {ready1080p2997, badPacket}, 1},
        {"a video packet of the wrong size", true, {}, videoPacket(1280, 720, 1), {ready1080p2997, badPacket}, 1},
        {"a video packet of another mode's size", true, {"--mode", "720p50"}, picture,
         {"READY 1280 720 50000/1000", badPacket}, 1},
        {"an unknown packet kind", true, {}, packetHeader('X', 0), {ready1080p2997, badPacket}, 1},
        {"pictures, then input closed inside a picture", true, {}, picture + picture.left(4'000'000),
         {ready1080p2997}, 0},
        {"input closed inside a header", true, sound, picture + QByteArray("A\4\0", 3), {ready1080p2997}, 0},
        {"input closed inside sound", true, sound, packetHeader('A', 400) + QByteArray(10, 1), {ready1080p2997}, 0},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(CardpipeCommandLine, Listing)
{
    // Without drivers --list still exits with 0 and writes no status line: the caller learns of
    // the failure from "ok" in the JSON.
    const CardBench none;
    const CardpipeResult missing = none.run({"--list"});
    EXPECT_EQ(missing.exitCode, 0);
    EXPECT_TRUE(missing.lines.isEmpty());
    EXPECT_EQ(missing.out, R"j({"ok":false,"error":"Blackmagic Desktop Video drivers are missing or older than this app needs (14.3 or newer)","devices":[]})j"
                           "\n");

    // Drivers that find no cards are a success with an empty list, unlike missing drivers. The
    // --device 3 that matches nothing is no error when listing.
    const CardBench empty("[]");
    const CardpipeResult noCards = empty.run({"--list", "--device", "3"});
    EXPECT_EQ(noCards.exitCode, 0);
    EXPECT_EQ(noCards.out, "{\"ok\":true,\"devices\":[]}\n");

    // The full listing of the simulated cards is checked in PlaySetUpAndOptions; here, that a
    // device without output keeps the indices of those after it.
    const CardBench bench(R"j([{"name": "In", "output": false}, {"name": "Out", "modes": ["720p50"]}])j");
    // "Out" is second in the description and must be listed as index 1, the number --device needs,
    // although it is the only entry.
    const CardpipeResult listed = bench.run({"--list"});
    EXPECT_EQ(listed.exitCode, 0);
    // Fields the description leaves out appear as 0, empty or false and are not omitted.
    EXPECT_EQ(listed.out, R"j({"ok":true,"devices":[{"index":1,"name":"Out","subDevice":0,"group":0,"profile":"","duplex":"","profiles":[],"keyInternal":false,"keyExternal":false,"modes":["720p50"]}]})j"
                          "\n");
}

} // namespace
} // namespace kestrow::test
