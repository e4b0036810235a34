#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrow::cardpipe {

// A 48 kHz 16-bit stereo WAV file whose sizes are kept up to date after every append, so the
// file is readable even when the program is killed.
class WavWriter {
public:
    explicit WavWriter(const std::string& path);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    void append(const std::uint8_t* samples, std::size_t bytes);

private:
    void writeHeader();

    std::FILE* file_ = nullptr;
    std::uint32_t dataBytes_ = 0;
};

} // namespace kestrow::cardpipe
