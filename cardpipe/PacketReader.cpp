/*
 * Splits a byte stream into picture and sound packets and passes each payload to its handler.
 * readFullyFrom turns a file descriptor into the read function that readPackets calls for headers
 * and payloads, so the parsing does not depend on descriptors.
 */
#include "PacketReader.h"

#include <cerrno>
#include <unistd.h>

namespace kestrow::cardpipe {

ReadFully readFullyFrom(int fd)
{
    return [fd](std::uint8_t* into, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd, into + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            // 0 is the end of input and a negative value a read error; the caller gets false for
            // both.
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
}

bool readPackets(const ReadFully& read, const PacketHandlers& handlers)
{
    std::vector<std::uint8_t> picture(handlers.pictureBytes);
    std::vector<std::uint8_t> sound;
    for (;;) {
        std::uint8_t header[5];
        if (!read(header, sizeof header))
            return true;
        // Bytes 00 90 7E 00 give 0x7E9000 = 8294400, one 1920x1080 picture at 4 bytes a pixel.
        const std::uint32_t length = header[1] | (header[2] << 8) | (header[3] << 16)
                                     | (static_cast<std::uint32_t>(header[4]) << 24);
        if (header[0] == 'V') {
            if (length != handlers.pictureBytes)
                return false;
            if (!read(picture.data(), length))
                return true;
            handlers.picture(picture);
        } else if (header[0] == 'A' && length <= maxAudioBytes) {
            sound.resize(length);
            if (!read(sound.data(), length))
                return true;
            handlers.sound(sound);
        } else {
            return false;
        }
    }
}

} // namespace kestrow::cardpipe
