#pragma once
#include <cstdint>
#include <string>

namespace kestrow::cardpipe {

// The lines the application reads on standard error, each flushed at once.
void printReady(int width, int height, std::int64_t timeScale, std::int64_t frameDuration);
void printLate(std::uint32_t count);
void printError(const std::string& text);
// Standard output: one line, flushed.
void printOut(const std::string& line);

inline constexpr const char* driversMissingText =
    "Blackmagic Desktop Video drivers are missing or too old (need 14.3 or newer)";

} // namespace kestrow::cardpipe
