/*
 * Holds an XImage whose pixels lie in a System V shared memory segment, so the server writes a
 * capture straight into memory this process can read. create() builds image, segment and
 * attachment in that order and returns nothing at the first step that fails, leaving the clean-up
 * to the destructor. grab() and grabRows() refill the same memory, so pixels last only until they
 * are next overwritten.
 */
#include "X11Handles.h"
#include "X11ShmImage.h"

#include <cstddef>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace kestrow::x11 {

bool ShmImage::pixelsAreBgrx(Display* display)
{
    const int screen = DefaultScreen(display);
    const Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if ((depth != 24 && depth != 32) || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00
        || visual->blue_mask != 0xff)
        return false;
    int formats = 0;
    XPtr<XPixmapFormatValues> list(XListPixmapFormats(display, &formats));
    for (int i = 0; i < formats; ++i) {
        // Depth is not storage size: depth 24 may also be packed into 24 bits. Stored as 32 bits,
        // low byte first, 0x112233 lies in memory as 33 22 11 and a spare byte.
        if (list.get()[i].depth == depth)
            return list.get()[i].bits_per_pixel == 32 && ImageByteOrder(display) == LSBFirst;
    }
    return false;
}

std::unique_ptr<ShmImage> ShmImage::create(Display* display, int width, int height)
{
    if (width <= 0 || height <= 0 || !XShmQueryExtension(display) || !pixelsAreBgrx(display))
        return nullptr;
    const int screen = DefaultScreen(display);
    std::unique_ptr<ShmImage> shm(new ShmImage);
    shm->display_ = display;
    // Both -1 values mean not yet obtained; the destructor reads them after an early return.
    shm->segment_.shmid = -1;
    shm->segment_.shmaddr = reinterpret_cast<char*>(-1);
    shm->image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                                  ZPixmap, nullptr, &shm->segment_, width, height);
    if (!shm->image_ || shm->image_->bits_per_pixel != 32)
        return nullptr;
    const std::size_t bytes = std::size_t(shm->image_->bytes_per_line) * std::size_t(height);
    shm->segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm->segment_.shmid < 0)
        return nullptr;
    shm->segment_.shmaddr = static_cast<char*>(shmat(shm->segment_.shmid, nullptr, 0));
    if (shm->segment_.shmaddr == reinterpret_cast<char*>(-1))
        return nullptr;
    shm->image_->data = shm->segment_.shmaddr;
    shm->segment_.readOnly = False;
    {
        ErrorTrap trap(display);
        XShmAttach(display, &shm->segment_);
        // A refused attach arrives as an X error, not in the return value. The answer must be in
        // before the removal mark below, since some systems refuse new attachments to a marked
        // segment.
        shm->attached_ = trap.ok();
    }
    // Marked for removal now, so the segment goes away with the last detach, even after a crash.
    shmctl(shm->segment_.shmid, IPC_RMID, nullptr);
    if (!shm->attached_)
        return nullptr;
    return shm;
}

ShmImage::~ShmImage()
{
    if (attached_) {
        XShmDetach(display_, &segment_);
        XSync(display_, False);
    }
    if (image_) {
        image_->data = nullptr; // the segment is not Xlib's to free
        XDestroyImage(image_);
    }
    if (segment_.shmaddr != reinterpret_cast<char*>(-1) && segment_.shmaddr)
        shmdt(segment_.shmaddr);
    // Covers a create() that stopped between shmget and the removal mark; the segment would
    // otherwise outlive the process.
    if (segment_.shmid >= 0 && !attached_)
        shmctl(segment_.shmid, IPC_RMID, nullptr);
}

bool ShmImage::grab(int x, int y)
{
    ErrorTrap trap(display_);
    const Bool done = XShmGetImage(display_, DefaultRootWindow(display_), image_, x, y, AllPlanes);
    return done && trap.ok();
}

bool ShmImage::grabRows(int x, int y, int top, int rows)
{
    if (top < 0 || rows <= 0 || top + rows > image_->height)
        return false;
    // Whole-width rows share the image's stride, so the server can write them in place: the
    // request's offset in the segment comes from the data pointer.
    char* const data = image_->data;
    const int height = image_->height;
    // With 7680 bytes per line, top 100 moves the pointer 768000 bytes on, and the server is asked
    // for rows from y + 100.
    image_->data = data + std::ptrdiff_t(top) * image_->bytes_per_line;
    image_->height = rows;
    ErrorTrap trap(display_);
    const Bool done = XShmGetImage(display_, DefaultRootWindow(display_), image_, x, y + top, AllPlanes);
    const bool ok = done && trap.ok();
    // Put back on failure too: data(), height() and the range check at the top rely on the full
    // image.
    image_->data = data;
    image_->height = height;
    return ok;
}

} // namespace kestrow::x11
