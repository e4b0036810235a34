/*
 * Draws a decoded 4:2:0 frame into a reusable packet that is ready to be written as it stands.
 * render sizes the packet, asks fit for the picture's place, repaints the border if that place
 * moved, scales when the sizes differ and converts to BGRA straight into the packet. The packet,
 * the last place and the scaling buffer live on between calls, so calls must not overlap, and the
 * data has to be written before the next render.
 */
#include "CardPicture.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>

namespace kestrow {

// Takes the smaller of the two ratios, so the picture touches two opposite edges and the rest is
// split evenly. A 1920 × 1200 frame in 1920 × 1080 scales by 0.9 to 1728 × 1080 at x = 96, y = 0.
// The lower clamp keeps a very thin picture at least 1 pixel wide or high. w and h are divisors
// and must not be 0.
CardPicture::Rect CardPicture::fit(int w, int h, int width, int height)
{
    const double scale = std::min(double(height) / h, double(width) / w);
    Rect rect;
    rect.width = std::clamp(int(std::lround(w * scale)), 1, width);
    rect.height = std::clamp(int(std::lround(h * scale)), 1, height);
    rect.x = (width - rect.width) / 2;
    rect.y = (height - rect.height) / 2;
    return rect;
}

bool CardPicture::render(const VideoFrame& frame, int width, int height)
{
    if (!frame.isValid() || width <= 0 || height <= 0)
        return false;
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * 4;
    if (packet_.size() != bytes + 5) {
        packet_.assign(bytes + 5, 0);
        packet_[0] = 'V';
        // The length is stored lowest byte first: 1920 × 1080 gives 8294400 bytes, written as 00
        // 90 7e 00 in hexadecimal.
        for (int i = 0; i < 4; ++i)
            packet_[1 + i] = std::uint8_t(bytes >> (8 * i));
        // fit never returns an empty rectangle, so this forces the border to be painted into the
        // new buffer.
        drawn_ = {};
    }
    std::uint8_t* picture = packet_.data() + 5;
    const int stride = width * 4;
    const Rect rect = fit(frame.width, frame.height, width, height);
    if (!(rect == drawn_)) {
        // Opaque black around the picture; redrawn only when the picture's place changes.
        libyuv::ARGBRect(picture, stride, 0, 0, width, height, 0xff000000u);
        drawn_ = rect;
    }
    // The host converted its screen with BT.601 (limited range); the same matrix gives its colours back.
    const libyuv::YuvConstants* matrix = &libyuv::kYuvI601Constants;
    std::uint8_t* target = picture + std::size_t(rect.y) * stride + std::size_t(rect.x) * 4;
    const std::uint8_t* planes[3] = {frame.planes[0], frame.planes[1], frame.planes[2]};
    int strides[3] = {frame.strides[0], frame.strides[1], frame.strides[2]};
    if (rect.width != frame.width || rect.height != frame.height) {
        // Scale in 4:2:0 (a third of the bytes of BGRA), then convert once at the final size.
        const int cw = (rect.width + 1) / 2, ch = (rect.height + 1) / 2;
        // Chroma sizes round up so that odd widths and heights keep their last column and row.
        // Either format needs the same room: 1728 × 1080 takes 1866240 bytes of luma and 2 * 864 *
        // 540 = 933120 of chroma, interleaved for NV12 and as two planes for I420.
        scaled_.resize(std::size_t(rect.width) * rect.height + std::size_t(cw) * ch * 2);
        std::uint8_t* y = scaled_.data();
        std::uint8_t* uv = y + std::size_t(rect.width) * rect.height;
        if (frame.format == PixelFormat::NV12) {
            libyuv::NV12Scale(planes[0], strides[0], planes[1], strides[1], frame.width, frame.height, y,
                              rect.width, uv, cw * 2, rect.width, rect.height, libyuv::kFilterBilinear);
            planes[1] = uv;
            strides[1] = cw * 2;
        } else {
            libyuv::I420Scale(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], frame.width,
                              frame.height, y, rect.width, uv, cw, uv + std::size_t(cw) * ch, cw, rect.width,
                              rect.height, libyuv::kFilterBilinear);
            planes[1] = uv;
            strides[1] = cw;
            planes[2] = uv + std::size_t(cw) * ch;
            strides[2] = cw;
        }
        // From here on the planes describe the scaled copy, so the conversion below is the same
        // with and without scaling.
        planes[0] = y;
        strides[0] = rect.width;
    }
    if (frame.format == PixelFormat::NV12)
        return libyuv::NV12ToARGBMatrix(planes[0], strides[0], planes[1], strides[1], target, stride, matrix,
                                        rect.width, rect.height)
               == 0;
    return libyuv::I420ToARGBMatrix(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], target,
                                    stride, matrix, rect.width, rect.height)
           == 0;
}

} // namespace kestrow
