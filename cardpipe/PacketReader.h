#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrow::cardpipe {

// The largest sound packet taken (4 MiB, some 20 s of 48 kHz stereo 16-bit).
constexpr std::uint32_t maxAudioBytes = 0x400000;

// Reads exactly `size` bytes into `into`; false at the end of input (also in the middle).
using ReadFully = std::function<bool(std::uint8_t* into, std::size_t size)>;
ReadFully readFullyFrom(int fd);

// Where the packets of the application's pipe go: 'V' pictures of exactly `pictureBytes`, 'A'
// sound of at most maxAudioBytes. A handler may swap the vector it is given for another of the
// same size (the next picture is read into it).
struct PacketHandlers {
    std::size_t pictureBytes = 0;
    std::function<void(std::vector<std::uint8_t>& picture)> picture;
    std::function<void(const std::vector<std::uint8_t>& sound)> sound;
};

// Reads packets (a type byte, a little-endian 32-bit length, the payload) until the input ends,
// also in the middle of a packet (true), or a packet of an unknown type or a wrong length comes
// (false).
bool readPackets(const ReadFully& read, const PacketHandlers& handlers);

} // namespace kestrow::cardpipe
