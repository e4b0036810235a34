/*
 * Streams sound data to disk behind a 44-byte header that is rewritten in place. The constructor
 * writes a header for zero bytes of data; `append` adds samples, raises the byte count and has
 * `writeHeader` store the new sizes.
 */
#include "WavWriter.h"

#include <cstring>

namespace kestrow::cardpipe {
namespace {

void put32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put16(std::uint8_t* at, std::uint16_t value)
{
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

} // namespace

WavWriter::WavWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb"))
{
    if (file_)
        writeHeader();
}

WavWriter::~WavWriter()
{
    if (file_)
        std::fclose(file_);
}

void WavWriter::writeHeader()
{
    constexpr std::uint32_t rate = 48000;
    constexpr std::uint16_t channels = 2, bits = 16;
    std::uint8_t header[44];
    std::memcpy(header, "RIFF", 4);
    // Counts all that follows the first 8 bytes: 36 more header bytes plus the data, so 960 data
    // bytes give 996.
    put32(header + 4, 36 + dataBytes_);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 16);
    put16(header + 20, 1); // PCM
    put16(header + 22, channels);
    put32(header + 24, rate);
    // Bytes per second: 48000 * 2 * 16 / 8 = 192000.
    put32(header + 28, rate * channels * bits / 8);
    put16(header + 32, channels * bits / 8);
    put16(header + 34, bits);
    std::memcpy(header + 36, "data", 4);
    put32(header + 40, dataBytes_);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(header, 1, sizeof header, file_);
    // Back to the end, or the next `append` would overwrite samples already written.
    std::fseek(file_, 0, SEEK_END);
}

void WavWriter::append(const std::uint8_t* samples, std::size_t bytes)
{
    if (!file_ || bytes == 0)
        return;
    std::fwrite(samples, 1, bytes, file_);
    dataBytes_ += static_cast<std::uint32_t>(bytes);
    writeHeader();
    std::fflush(file_);
}

} // namespace kestrow::cardpipe
