/*
 * Builds a single JSON object by joining strings and hands it to printOut. runList walks the cards
 * in enumeration order, asks each for its playout, and passes those that have one to deviceJson,
 * which adds the attributes, the profiles and the modes the output takes without keying. Escaping
 * is applied to the device name alone; the other text is codes, table names and numbers.
 */
#include "Commands.h"
#include "FourCC.h"
#include "ModeTable.h"
#include "StatusLines.h"

#include <string>

namespace kestrow::cardpipe {
namespace {

// The name as the listing has always escaped it: backslash and quote escaped, control bytes and
// spaces as spaces, at most what a 512-byte buffer holds.
std::string jsonName(std::string name)
{
    // Cut before escaping, so an escape pair is never split; the result can be longer than 511
    // bytes.
    if (name.size() > 511)
        name.resize(511);
    std::string out;
    for (char c : name) {
        if (c == '\\' || c == '"')
            out += '\\';
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, fall
        // below 33 and turn into spaces.
        out += static_cast<unsigned char>(c) < 33 ? ' ' : c;
    }
    return out;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }
const char* boolean(bool value) { return value ? "true" : "false"; }

std::string deviceJson(int index, CardDevice& device, CardPlayout& playout)
{
    const CardAttributes attributes = device.attributes();
    std::string profiles;
    for (std::uint32_t profile : device.profiles().value_or(std::vector<std::uint32_t>{})) {
        if (!profiles.empty())
            profiles += ',';
        profiles += quoted(fourCCText(profile));
    }
    std::string modes;
    for (const ModeInfo& mode : modeTable()) {
        if (!playout.supportsMode(mode.code, false))
            continue;
        if (!modes.empty())
            modes += ',';
        modes += quoted(std::string(mode.name));
    }
    return "{\"index\":" + std::to_string(index) + ",\"name\":" + quoted(jsonName(device.displayName())) +
           ",\"subDevice\":" + std::to_string(attributes.subDevice) +
           ",\"group\":" + std::to_string(attributes.group) +
           ",\"profile\":" + quoted(fourCCText(attributes.profile)) +
           ",\"duplex\":" + quoted(fourCCText(attributes.duplex)) + ",\"profiles\":[" + profiles +
           "],\"keyInternal\":" + boolean(attributes.keyInternal) +
           ",\"keyExternal\":" + boolean(attributes.keyExternal) + ",\"modes\":[" + modes + "]}";
}

} // namespace

int runList(CardSystem* cards)
{
    if (!cards) {
        printOut("{\"ok\":false,\"error\":\"Blackmagic Desktop Video drivers are missing or older than this "
                 "app needs (14.3 or newer)\",\"devices\":[]}");
        return 0;
    }
    std::string devices;
    int index = 0;
    for (const auto& device : cards->devices()) {
        // Counted before the output check, so skipped cards still use up a number: if card 0 has
        // no output, the next is listed with index 1.
        const int thisIndex = index++;
        const auto playout = device->playout();
        if (!playout)
            continue;
        if (!devices.empty())
            devices += ',';
        devices += deviceJson(thisIndex, *device, *playout);
    }
    printOut("{\"ok\":true,\"devices\":[" + devices + "]}");
    return 0;
}

} // namespace kestrow::cardpipe
