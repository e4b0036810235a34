// The card program's input pipe: whatever the application (or anything that starts the program)
// writes, through the program's own packet reader. Pictures are 48 bytes here, as a tiny mode's
// would be, so that whole pictures fit in an input; the reader must hand over nothing else.
#include "cardpipe/PacketReader.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrow::cardpipe;
    std::size_t at = 0;
    const ReadFully read = [&](std::uint8_t* into, std::size_t want) {
        const std::size_t n = std::min(want, size - at);
        if (n)
            std::memcpy(into, data + at, n);
        at += n;
        return n == want;
    };
    PacketHandlers handlers;
    handlers.pictureBytes = 48;
    handlers.picture = [](std::vector<std::uint8_t>& picture) {
        if (picture.size() != 48)
            std::abort();
    };
    handlers.sound = [](const std::vector<std::uint8_t>& sound) {
        if (sound.size() > maxAudioBytes)
            std::abort();
    };
    readPackets(read, handlers);
    return 0;
}
