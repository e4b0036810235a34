#pragma once
// Include last: Xlib's macros clash with Qt.
#include <cstdint>
#include <memory>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace kestrow::x11 {

// A 32-bit BGRX picture in memory shared with the X server, filled by XShmGetImage.
class ShmImage {
public:
    // Nothing when the server cannot share memory with this process or its pixels are not
    // 32-bit BGRX.
    static std::unique_ptr<ShmImage> create(Display* display, int width, int height);
    ~ShmImage();
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    // Copies the root window's pixels at (x, y) into the image.
    bool grab(int x, int y);
    // Copies only image rows [top, top + rows) from the root window's rows y + top onwards; the
    // other rows keep what they held.
    bool grabRows(int x, int y, int top, int rows);

    std::uint8_t* data() const { return reinterpret_cast<std::uint8_t*>(image_->data); }
    int stride() const { return image_->bytes_per_line; }
    int width() const { return image_->width; }
    int height() const { return image_->height; }

    // The server's pixels can be read as 32-bit BGRX (little-endian, 8 bits per colour).
    static bool pixelsAreBgrx(Display* display);

private:
    ShmImage() = default;

    Display* display_ = nullptr;
    XImage* image_ = nullptr;
    XShmSegmentInfo segment_{};
    bool attached_ = false;
};

} // namespace kestrow::x11
