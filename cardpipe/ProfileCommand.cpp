/*
 * Switches the chosen device to another profile: a failure prints an error and returns 1, and only
 * an accepted change waits and prints the success line.
 */
#include "Commands.h"
#include "FourCC.h"
#include "StatusLines.h"

#include <chrono>
#include <thread>

namespace kestrow::cardpipe {

int runSetProfile(CardSystem* cards, const Options& options)
{
    if (!cards) {
        printError("Blackmagic Desktop Video drivers are missing or too old");
        return 1;
    }
    const std::string failed = "could not activate profile " + options.setProfile;
    auto devices = cards->devices();
    if (options.device < 0 || options.device >= static_cast<int>(devices.size())) {
        printError(failed);
        return 1;
    }
    // Refers into devices, so that list has to live until the profile calls are done.
    CardDevice& device = *devices[options.device];
    // Tests only whether there is a list; an empty one would go on to activateProfile.
    if (!device.profiles()) {
        printError("this device has no selectable profiles");
        return 1;
    }
    if (!device.activateProfile(fourCC(options.setProfile))) {
        printError(failed);
        return 1;
    }
    // The card reconfigures its sub-devices after a profile change; give it time to settle.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    printOut("{\"ok\":true}");
    return 0;
}

} // namespace kestrow::cardpipe
