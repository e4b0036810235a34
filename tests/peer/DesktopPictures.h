#pragma once
// Test pictures: a light desktop with lines of "text", a window moving across it
// and the picture's number as a row of blocks along the top, and what a received picture should
// show at any point.
#include "core/VideoFrame.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace kestrow::test {

constexpr int barcodeBits = 24;
constexpr int block = 16;

// A light desktop with lines of "text": words made of a small set of glyphs, as a font draws them.
inline VideoFrame desktop(int width, int height)
{
    VideoFrame frame = VideoFrame::allocate(PixelFormat::NV12, width, height);
    std::mt19937 random(7);
    constexpr int glyphW = 7, glyphH = 10, glyphCount = 40;
    std::vector<std::array<bool, glyphW * glyphH>> glyphs(glyphCount);
    for (auto& glyph : glyphs)
        for (int i = 0; i < glyphW * glyphH; ++i)
            glyph[std::size_t(i)] = (i % glyphW) < glyphW - 1 && random() % 5 < 2;
    std::uint8_t* y = frame.mutablePlane(0);
    std::memset(y, 225, std::size_t(width) * height);
    std::memset(frame.mutablePlane(1), 128, std::size_t(frame.strides[1]) * ((height + 1) / 2));
    for (int line = 3 * block; line + glyphH < height; line += 18)
        for (int x = 8; x + 12 * glyphW < width;) {
            const int letters = 2 + int(random() % 9);
            for (int l = 0; l < letters; ++l, x += glyphW) {
                const auto& glyph = glyphs[random() % glyphCount];
                for (int r = 0; r < glyphH; ++r)
                    for (int c = 0; c < glyphW; ++c)
                        if (glyph[std::size_t(r * glyphW + c)])
                            y[(line + r) * width + x + c] = 40;
            }
            x += glyphW;
        }
    return frame;
}

// Where the window of picture `step` is.
struct WindowRect {
    int x, y, w, h;
};

inline WindowRect windowAt(int width, int height, int step)
{
    const int ww = width / 3, wh = height / 3;
    return {(step * 8) % (width - ww), block * 3 + (step * 3) % (height - wh - block * 3), ww, wh};
}

// The window's luma at row `r`, column `i` of the window: a dark title bar, then text rows.
inline std::uint8_t windowLuma(const WindowRect& w, int r, int i)
{
    if (r < 24)
        return 90;
    if (r >= 40 && r % 18 < 9 && i >= 16) {
        const int k = (i - 16) / 7;
        if ((i - 16) % 7 < 4 && 16 + 7 * k < w.w - 16)
            return 30;
    }
    return 250;
}

// The background with the window of `step` and `number` as a row of blocks.
inline VideoFrame picture(const VideoFrame& background, int step, std::uint32_t number)
{
    const int width = background.width;
    const int height = background.height;
    VideoFrame frame = VideoFrame::allocate(PixelFormat::NV12, width, height);
    std::memcpy(frame.mutablePlane(0), background.planes[0], VideoFrame::packedSize(PixelFormat::NV12, width, height));
    const WindowRect w = windowAt(width, height, step);
    std::uint8_t* y = frame.mutablePlane(0);
    std::uint8_t* uv = frame.mutablePlane(1);
    for (int r = 0; r < w.h; ++r)
        for (int i = 0; i < w.w; ++i)
            y[(w.y + r) * width + w.x + i] = windowLuma(w, r, i);
    for (int r = 0; r < 12; ++r)
        for (int i = 0; i < w.w / 2; ++i) {
            uv[((w.y / 2) + r) * frame.strides[1] + (w.x / 2 + i) * 2] = 160;
            uv[((w.y / 2) + r) * frame.strides[1] + (w.x / 2 + i) * 2 + 1] = 100;
        }
    for (int bit = 0; bit < barcodeBits; ++bit) {
        const std::uint8_t v = (number >> bit) & 1 ? 235 : 16;
        for (int r = 0; r < block; ++r)
            std::memset(y + r * width + bit * block, v, block);
    }
    return frame;
}

inline std::uint32_t numberIn(const VideoFrame& frame)
{
    std::uint32_t number = 0;
    for (int bit = 0; bit < barcodeBits; ++bit)
        if (frame.planes[0][(block / 2) * frame.strides[0] + bit * block + block / 2] > 128)
            number |= 1u << bit;
    return number;
}

// Whether a received picture shows picture `number` (drawn with step = number). Each 64×64 tile is
// compared by the average luma of its 16×16 blocks: coding at a low rate blurs text but keeps those
// averages, while a picture built on what never arrived (a stale window, smeared blocks) moves
// them clearly. One block clearly off makes the picture corrupt.
inline bool showsPicture(const VideoFrame& received, const VideoFrame& background, std::uint32_t number)
{
    constexpr int area = 16, stepPx = 2, clearError = 24;
    const int width = background.width, height = background.height;
    if (received.width != width || received.height != height)
        return false;
    const WindowRect w = windowAt(width, height, int(number));
    for (int by = 0; by + area <= height; by += area)
        for (int bx = 0; bx + area <= width; bx += area) {
            int got = 0, expected = 0, count = 0;
            for (int y = by; y < by + area; y += stepPx)
                for (int x = bx; x < bx + area; x += stepPx) {
                    if (y < block && x < barcodeBits * block)
                        expected += (number >> (x / block)) & 1 ? 235 : 16;
                    else if (x >= w.x && x < w.x + w.w && y >= w.y && y < w.y + w.h)
                        expected += windowLuma(w, y - w.y, x - w.x);
                    else
                        expected += background.planes[0][y * background.strides[0] + x];
                    got += received.planes[0][y * received.strides[0] + x];
                    ++count;
                }
            if (std::abs(got - expected) > clearError * count)
                return false;
        }
    return true;
}

} // namespace kestrow::test
