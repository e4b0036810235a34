/*
 * Receives a screen cast: connects to PipeWire over a given descriptor, agrees on a raw 32-bit
 * format and passes sizes, pictures, pointer data and the end of the stream to the caller's
 * callbacks. open() builds loop, context, core and stream in that order and hooks Impl's static
 * functions onto the core and the stream, with the Impl as their data. From then on paramChanged
 * stores the agreed format, which process uses to measure pictures. Setup and teardown run on the
 * caller's thread, so both take the loop's lock before touching what the callbacks use.
 */
#include "PipeWireVideoStream.h"

#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/buffer/meta.h>

#include <mutex>

namespace kestrow::pipewire {
namespace {

struct LoopDeleter {
    void operator()(pw_thread_loop* loop) const
    {
        pw_thread_loop_stop(loop);
        pw_thread_loop_destroy(loop);
    }
};
struct ContextDeleter {
    void operator()(pw_context* context) const { pw_context_destroy(context); }
};
struct CoreDeleter {
    void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
struct StreamDeleter {
    void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};

// Holds the loop's lock: the stream and the connection are touched only under it or on its thread.
class LoopLock {
public:
    explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~LoopLock() { pw_thread_loop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pw_thread_loop* loop_;
};

// The largest pointer image read, in pixels per side (twice the 128 points a viewer shows).
constexpr int maxPointerSide = 256;

// Bytes of cursor metadata for a square image: two headers and four bytes a pixel, so a side of
// 256 takes 262144 bytes besides the headers.
constexpr int cursorMetaSize(int side)
{
    return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
}

void initialiseOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

} // namespace

// The two hooks are linked into PipeWire's listener lists by address and the Impl itself is the
// callbacks' data, so it must stay where it was allocated while they are registered.
struct VideoStream::Impl {
    Callbacks callbacks;
    std::unique_ptr<pw_thread_loop, LoopDeleter> loop;
    std::unique_ptr<pw_context, ContextDeleter> context;
    std::unique_ptr<pw_core, CoreDeleter> core;
    std::unique_ptr<pw_stream, StreamDeleter> stream;
    spa_hook coreListener{};
    spa_hook streamListener{};
    spa_video_info_raw format{};
    bool ended = false;

    // Reached from both stateChanged and coreError. A lost connection can trigger both, and the
    // flag, set before the call, lets onEnded run at most once.
    void end(const QString& why)
    {
        if (ended)
            return;
        ended = true;
        if (callbacks.onEnded)
            callbacks.onEnded(why);
    }

    // Destroying the stream can also bring it to UNCONNECTED, which is why the destructor empties
    // the callbacks first.
    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error)
    {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_ERROR)
            self->end(QStringLiteral("The screen-cast stream failed: %1").arg(QString::fromUtf8(error ? error : "")));
        else if (state == PW_STREAM_STATE_UNCONNECTED)
            self->end(QStringLiteral("The screen-cast stream ended."));
    }

    // Answers the format PipeWire settled on with the buffers and metadata wanted for it. A null
    // param means the format was cleared; that and other kinds of parameter leave the stored
    // format alone.
    static void paramChanged(void* data, std::uint32_t id, const spa_pod* param)
    {
        auto* self = static_cast<Impl*>(data);
        if (!param || id != SPA_PARAM_Format)
            return;
        spa_video_info_raw format{};
        std::uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video
            || mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &format) < 0)
            return;
        self->format = format;
        // Pictures in memory we can read: shared memory, mapped for us; and room for the pointer's
        // metadata, for a session that asked for it.
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[2];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64), cursorMetaSize(1), cursorMetaSize(maxPointerSide))));
        pw_stream_update_params(self->stream.get(), params, 2);
        if (self->callbacks.onFormat)
            self->callbacks.onFormat(QSize(int(format.size.width), int(format.size.height)));
    }

    // Each buffer dequeued has to be queued again, or the stream runs out of them. The newest goes
    // back only after the callbacks have read it, as its memory may be refilled from then on.
    static void process(void* data)
    {
        auto* self = static_cast<Impl*>(data);
        // Only the newest picture matters: older ones still queued are handed back unread.
        pw_buffer* newest = nullptr;
        while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream.get())) {
            if (newest)
                pw_stream_queue_buffer(self->stream.get(), newest);
            newest = next;
        }
        if (!newest)
            return;
        const spa_buffer* buffer = newest->buffer;
        // Done before the picture is checked, so a buffer with pointer metadata but an empty chunk
        // still moves the pointer.
        self->readPointer(buffer);
        if (buffer->n_datas > 0 && buffer->datas[0].data && buffer->datas[0].chunk
            && buffer->datas[0].chunk->size > 0 && !(buffer->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
            const spa_data& plane = buffer->datas[0];
            Picture picture;
            picture.width = int(self->format.size.width);
            picture.height = int(self->format.size.height);
            picture.stride = plane.chunk->stride > 0 ? plane.chunk->stride : picture.width * 4;
            picture.bgrx = static_cast<const std::uint8_t*>(plane.data) + plane.chunk->offset;
            // The whole picture has to fit the mapped memory: 1920 x 1080 at a stride of 7680
            // needs 8294400 bytes after the chunk's offset. A picture that fails this is skipped,
            // and the buffer still goes back.
            const std::size_t needed = std::size_t(picture.stride) * std::size_t(picture.height);
            if (picture.width > 0 && picture.height > 0 && plane.chunk->offset + needed <= plane.maxsize
                && self->callbacks.onPicture)
                self->callbacks.onPicture(picture);
        }
        pw_stream_queue_buffer(self->stream.get(), newest);
    }

    // Cursor metadata: a position, and now and then an image (which stays until the next).
    void readPointer(const spa_buffer* buffer)
    {
        const auto* cursor = static_cast<const spa_meta_cursor*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        if (!cursor || !spa_meta_cursor_is_valid(cursor) || !callbacks.onPointer)
            return;
        PointerShape shape;
        shape.position = QPoint(cursor->position.x, cursor->position.y);
        // An offset smaller than the cursor header means no bitmap came along: the shape goes out
        // with its position and width 0.
        if (cursor->bitmap_offset >= sizeof(spa_meta_cursor)) {
            const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
            const auto* bitmap = static_cast<const spa_meta_bitmap*>(SPA_PTROFF(cursor, cursor->bitmap_offset, void));
            const std::size_t room = meta->size;
            // The size is tested first, so the bitmap header is read only when it lies inside the
            // metadata.
            if (cursor->bitmap_offset + sizeof(spa_meta_bitmap) > room || !spa_meta_bitmap_is_valid(bitmap))
                return callbacks.onPointer(shape);
            if (bitmap->offset == 0) { // no image: the pointer is hidden
                shape.visible = false;
                return callbacks.onPointer(shape);
            }
            const int width = int(bitmap->size.width), height = int(bitmap->size.height);
            const int stride = bitmap->stride > 0 ? bitmap->stride : width * 4;
            // The pixels' offset counts from the bitmap header, and that header's from the
            // cursor's, so their sum is the place in the metadata that room bounds.
            const std::size_t start = std::size_t(cursor->bitmap_offset) + bitmap->offset;
            const bool known = bitmap->format == SPA_VIDEO_FORMAT_BGRA || bitmap->format == SPA_VIDEO_FORMAT_RGBA;
            // An image that fails one of these tests is left out; the pointer is still reported,
            // with width 0, which keeps the last image. The side limit also bounds what argb
            // allocates.
            if (known && width > 0 && height > 0 && width <= maxPointerSide && height <= maxPointerSide
                && stride >= width * 4 && start + std::size_t(stride) * std::size_t(height) <= room) {
                const auto* pixels = static_cast<const std::uint8_t*>(SPA_PTROFF(bitmap, bitmap->offset, void));
                shape.width = width;
                shape.height = height;
                shape.hotSpot = QPoint(cursor->hotspot.x, cursor->hotspot.y);
                shape.argb.resize(std::size_t(width) * std::size_t(height));
                const bool bgra = bitmap->format == SPA_VIDEO_FORMAT_BGRA;
                for (int y = 0; y < height; ++y) {
                    const std::uint8_t* row = pixels + std::size_t(y) * std::size_t(stride);
                    for (int x = 0; x < width; ++x) {
                        const std::uint8_t* p = row + 4 * x;
                        // The two formats differ only in where red and blue sit. With alpha 128, a
                        // red of 200 becomes 200 * 128 / 255 = 100.
                        const std::uint32_t r = bgra ? p[2] : p[0], g = p[1], b = bgra ? p[0] : p[2], a = p[3];
                        // Straight alpha in, premultiplied out.
                        shape.argb[std::size_t(y) * std::size_t(width) + std::size_t(x)] =
                            a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
                    }
                }
            }
        }
        callbacks.onPointer(shape);
    }

    // Only an error on the core itself ends the stream; those reported for other objects are
    // ignored here.
    static void coreError(void* data, std::uint32_t id, int, int, const char* message)
    {
        if (id == PW_ID_CORE)
            static_cast<Impl*>(data)->end(
                QStringLiteral("The PipeWire connection failed: %1").arg(QString::fromUtf8(message ? message : "")));
    }
};

// An early return destroys the half-built VideoStream, whose destructor copes with members not yet
// set. `stream` is declared before `lock`, so the lock is released first, and the destructor can
// take it again and then stop the thread without it held.
std::unique_ptr<VideoStream> VideoStream::open(wayland::UniqueFd pipewire, std::uint32_t node, Callbacks callbacks,
                                               QString& error)
{
    initialiseOnce();
    std::unique_ptr<VideoStream> stream(new VideoStream);
    auto& impl = *(stream->impl_ = std::make_unique<Impl>());
    impl.callbacks = std::move(callbacks);
    impl.loop.reset(pw_thread_loop_new("kestrow.capture", nullptr));
    if (!impl.loop) {
        error = QStringLiteral("Could not start PipeWire's thread.");
        return nullptr;
    }
    impl.context.reset(pw_context_new(pw_thread_loop_get_loop(impl.loop.get()), nullptr, 0));
    if (!impl.context || pw_thread_loop_start(impl.loop.get()) < 0) {
        error = QStringLiteral("Could not start PipeWire's thread.");
        return nullptr;
    }
    // The thread is already running, so the lock keeps it out of the callbacks until impl.stream
    // is set and connected.
    const LoopLock lock(impl.loop.get());
    // PipeWire owns the descriptor from here on.
    impl.core.reset(pw_context_connect_fd(impl.context.get(), pipewire.release(), nullptr, 0));
    if (!impl.core) {
        error = QStringLiteral("Could not connect to PipeWire.");
        return nullptr;
    }
    // Static because PipeWire keeps a pointer to the table, not a copy.
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.error = &Impl::coreError;
        return events;
    }();
    pw_core_add_listener(impl.core.get(), &impl.coreListener, &coreEvents, &impl);

    impl.stream.reset(pw_stream_new(impl.core.get(), "kestrow-screen",
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                      PW_KEY_MEDIA_ROLE, "Screen", nullptr)));
    if (!impl.stream) {
        error = QStringLiteral("Could not create a PipeWire stream.");
        return nullptr;
    }
    static const pw_stream_events streamEvents = [] {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = &Impl::stateChanged;
        events.param_changed = &Impl::paramChanged;
        events.process = &Impl::process;
        return events;
    }();
    pw_stream_add_listener(impl.stream.get(), &impl.streamListener, &streamEvents, &impl);

    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction rate{60, 1}, minRate{0, 1}, maxRate{1000, 1};
    // The first value of the choice is the preferred one, so BGRx stands there twice: as the
    // default and as one of the two alternatives. Both have the byte order Picture promises, with
    // BGRA's alpha in the X byte. The lowest rate, 0/1, also lets in a source without a fixed
    // rate.
    const auto* formats = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
    const int connected = pw_stream_connect(impl.stream.get(), PW_DIRECTION_INPUT, node,
                                            pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                            &formats, 1);
    if (connected < 0) {
        error = QStringLiteral("Could not connect to the screen-cast stream.");
        return nullptr;
    }
    return stream;
}

// Must not run on the capture thread, and so not from a callback, as it waits for that thread to
// end.
VideoStream::~VideoStream()
{
    if (!impl_ || !impl_->loop)
        return;
    {
        const LoopLock lock(impl_->loop.get());
        // Emptied before the stream goes, or the owner would get onEnded from its own teardown.
        impl_->callbacks = {};
        impl_->stream.reset();
        impl_->core.reset();
    }
    // The context lives on the loop: it goes once the thread has stopped, before the loop.
    pw_thread_loop_stop(impl_->loop.get());
    impl_->context.reset();
    impl_->loop.reset();
}

} // namespace kestrow::pipewire
