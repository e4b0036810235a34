/*
 * Holds the display modes the program knows and finds them by name or by code. The table is
 * constant with static storage, so the pointers and the span handed out stay valid for the whole
 * run and are not to be freed. Its order is the order in which runList prints modes. The frame
 * rate is the fifth value over the sixth, 24000/1001 being about 23.98.
 */
#include "ModeTable.h"

#include "FourCC.h"

#include <array>

namespace kestrow::cardpipe {
namespace {

// Interlaced modes carry whole frames: 1080i50 is 25 frames per second.
constexpr std::array<ModeInfo, 22> modes{{
    {"1080p2398", fourCC("23ps"), 1920, 1080, 24000, 1001},
    {"1080p24", fourCC("24ps"), 1920, 1080, 24000, 1000},
    {"1080p25", fourCC("Hp25"), 1920, 1080, 25000, 1000},
    {"1080p2997", fourCC("Hp29"), 1920, 1080, 30000, 1001},
    {"1080p30", fourCC("Hp30"), 1920, 1080, 30000, 1000},
    {"1080i50", fourCC("Hi50"), 1920, 1080, 25000, 1000},
    {"1080i5994", fourCC("Hi59"), 1920, 1080, 30000, 1001},
    {"1080i60", fourCC("Hi60"), 1920, 1080, 30000, 1000},
    {"1080p50", fourCC("Hp50"), 1920, 1080, 50000, 1000},
    {"1080p5994", fourCC("Hp59"), 1920, 1080, 60000, 1001},
    {"1080p60", fourCC("Hp60"), 1920, 1080, 60000, 1000},
    {"720p50", fourCC("hp50"), 1280, 720, 50000, 1000},
    {"720p5994", fourCC("hp59"), 1280, 720, 60000, 1001},
    {"720p60", fourCC("hp60"), 1280, 720, 60000, 1000},
    {"2160p2398", fourCC("4k23"), 3840, 2160, 24000, 1001},
    {"2160p24", fourCC("4k24"), 3840, 2160, 24000, 1000},
    {"2160p25", fourCC("4k25"), 3840, 2160, 25000, 1000},
    {"2160p2997", fourCC("4k29"), 3840, 2160, 30000, 1001},
    {"2160p30", fourCC("4k30"), 3840, 2160, 30000, 1000},
    {"2160p50", fourCC("4k50"), 3840, 2160, 50000, 1000},
    {"2160p5994", fourCC("4k59"), 3840, 2160, 60000, 1001},
    {"2160p60", fourCC("4k60"), 3840, 2160, 60000, 1000},
}};

} // namespace

std::span<const ModeInfo> modeTable() { return modes; }

const ModeInfo* findMode(std::string_view name)
{
    for (const ModeInfo& mode : modes)
        if (mode.name == name)
            return &mode;
    return nullptr;
}

// Some codes differ by case alone: "Hp50" is 1080p50 and "hp50" is 720p50. An unknown code gives
// nullptr, which callers must test.
const ModeInfo* findModeByCode(std::uint32_t code)
{
    for (const ModeInfo& mode : modes)
        if (mode.code == code)
            return &mode;
    return nullptr;
}

} // namespace kestrow::cardpipe
