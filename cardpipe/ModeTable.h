#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrow::cardpipe {

// One output display mode: its name on the command line, its driver code and, for back ends that
// do not ask the card, its picture size and frame rate (frameDuration / timeScale seconds).
struct ModeInfo {
    std::string_view name;
    std::uint32_t code;
    int width;
    int height;
    std::int64_t timeScale;
    std::int64_t frameDuration;
};

// Every mode, in the order in which outputs are probed for them.
std::span<const ModeInfo> modeTable();
// The mode of that exact name, or nullptr.
const ModeInfo* findMode(std::string_view name);
const ModeInfo* findModeByCode(std::uint32_t code);

} // namespace kestrow::cardpipe
