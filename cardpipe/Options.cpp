/*
 * Turns the command-line arguments into an Options value in one pass from left to right, so a
 * repeated option keeps its last value.
 */
#include "Options.h"

#include <algorithm>
#include <cstdlib>

namespace kestrow::cardpipe {

Options parseOptions(const std::vector<std::string>& arguments)
{
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--list") {
            options.list = true;
        } else if (argument == "--audio") {
            options.audio = true;
        } else if (!hasValue) {
            // The branches below can therefore read arguments[++i] in range. They take the value
            // whatever it looks like: --mode --audio sets mode to "--audio" and leaves audio off.
            continue;
        } else if (argument == "--device") {
            options.device = std::atoi(arguments[++i].c_str());
        } else if (argument == "--mode") {
            options.mode = arguments[++i];
        } else if (argument == "--keyer") {
            options.keyer = arguments[++i];
        } else if (argument == "--audio-delay") {
            // "-50" becomes 0, so the delay is not negative.
            options.audioDelayMs = std::max(0, std::atoi(arguments[++i].c_str()));
        } else if (argument == "--set-profile") {
            options.setProfile = arguments[++i];
        }
    }
    return options;
}

} // namespace kestrow::cardpipe
