/*
 * Runs a tiny PipeWire video source on a thread of its own, so a test can receive pictures with
 * cursor metadata without a compositor. The constructor sets up stream and timer, then starts the
 * thread. From there the timer's tick triggers a cycle, and PipeWire answers with process, which
 * fills one buffer and queues it. Buffer sizes and metadata space are settled earlier, in
 * paramChanged, once a format is agreed. The node id travels the other way: stateChanged stores it
 * on the loop thread and node() waits for it on the caller's.
 */
#include "PointerSource.h"

#include "TestSupport.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <atomic>
#include <cstring>

namespace kestrow::test {
namespace {

constexpr int width = 64, height = 48;
// Room for the two headers and the RGBA image behind them; the image alone takes 16 * 16 * 4 =
// 1024 bytes.
constexpr std::size_t metaSize = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)
    + std::size_t(PointerSource::imageSide) * PointerSource::imageSide * 4;

} // namespace

struct PointerSource::Impl {
    QPoint position;
    pw_thread_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_source* timer = nullptr;
    spa_hook listener{};
    // Atomic because the loop thread writes it while node() polls from another thread;
    // SPA_ID_INVALID means not known yet.
    std::atomic<std::uint32_t> node{SPA_ID_INVALID};

    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
    {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
            self->node = pw_stream_get_node_id(self->stream);
    }

    static void paramChanged(void* data, std::uint32_t id, const spa_pod* param)
    {
        auto* self = static_cast<Impl*>(data);
        // A null param means the format was cleared, which leaves nothing to size buffers for.
        if (!param || id != SPA_PARAM_Format)
            return;
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[2];
        // One block of 64 * 48 * 4 = 12288 bytes with 256 bytes a row, in four buffers if the
        // other side has no wish between 2 and 8.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(width * height * 4), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(width * 4),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
        // Cursor metadata has to be asked for here: without it process finds none in the buffer
        // and sends bare pictures.
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size, SPA_POD_Int(int(metaSize))));
        pw_stream_update_params(self->stream, params, 2);
    }

    static void process(void* data)
    {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* next = pw_stream_dequeue_buffer(self->stream);
        // With no buffer free, this tick's picture is dropped and the next tick tries again.
        if (!next)
            return;
        spa_buffer* buffer = next->buffer;
        spa_data& plane = buffer->datas[0];
        const std::uint32_t bytes = width * height * 4;
        // An unmapped or too small plane stays unpainted, but the buffer is still queued below so
        // that the stream gets it back.
        if (plane.data && plane.maxsize >= bytes) {
            std::memset(plane.data, 0x40, bytes);
            plane.chunk->offset = 0;
            plane.chunk->size = bytes;
            plane.chunk->stride = width * 4;
        }
        if (auto* cursor = static_cast<spa_meta_cursor*>(
                spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)))) {
            // An id of 0 would tell the reader that there is no cursor.
            cursor->id = 1;
            cursor->flags = 0;
            cursor->position = {self->position.x(), self->position.y()};
            cursor->hotspot = {PointerSource::hotSpot.x(), PointerSource::hotSpot.y()};
            // Each offset counts from the start of its own struct: the bitmap header follows the
            // cursor header, and the pixels follow the bitmap header.
            cursor->bitmap_offset = sizeof(spa_meta_cursor);
            auto* bitmap = static_cast<spa_meta_bitmap*>(SPA_PTROFF(cursor, cursor->bitmap_offset, void));
            bitmap->format = SPA_VIDEO_FORMAT_RGBA;
            bitmap->size = {PointerSource::imageSide, PointerSource::imageSide};
            bitmap->stride = PointerSource::imageSide * 4;
            bitmap->offset = sizeof(spa_meta_bitmap);
            auto* pixels = static_cast<std::uint8_t*>(SPA_PTROFF(bitmap, bitmap->offset, void));
            for (int i = 0; i < PointerSource::imageSide * PointerSource::imageSide; ++i) {
                pixels[4 * i] = 0xff;     // R
                pixels[4 * i + 1] = 0x00; // G
                pixels[4 * i + 2] = 0x00; // B
                pixels[4 * i + 3] = 0xff; // A
            }
        }
        pw_stream_queue_buffer(self->stream, next);
    }

    static void tick(void* data, std::uint64_t)
    {
        pw_stream_trigger_process(static_cast<Impl*>(data)->stream);
    }
};

PointerSource::PointerSource(QPoint position)
    : impl_(std::make_unique<Impl>())
{
    pw_init(nullptr, nullptr);
    // Set before the thread starts, because process reads it without a lock.
    impl_->position = position;
    impl_->loop = pw_thread_loop_new("kestrow-test-pointer", nullptr);
    // Static because the stream keeps a pointer to this table; instances can share it, since each
    // passes its own Impl as data.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Impl::stateChanged;
        e.param_changed = &Impl::paramChanged;
        e.process = &Impl::process;
        return e;
    }();
    pw_thread_loop_lock(impl_->loop);
    impl_->stream = pw_stream_new_simple(
        pw_thread_loop_get_loop(impl_->loop), "kestrow-test-pointer",
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, "kestrow-test-pointer", nullptr),
        &events, impl_.get());
    std::uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size{width, height};
    spa_fraction rate{30, 1};
    const auto* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    // As the driver, the stream sets the pace itself through tick; mapped buffers give process a
    // plain pointer in plane.data.
    pw_stream_connect(impl_->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                      &format, 1);
    // Thirty pictures a second, each with the pointer.
    impl_->timer = pw_loop_add_timer(pw_thread_loop_get_loop(impl_->loop), &Impl::tick, impl_.get());
    // The first delay is 1 ns because a zero would disarm the timer.
    timespec first{0, 1}, interval{0, 33'333'333};
    pw_loop_update_timer(pw_thread_loop_get_loop(impl_->loop), impl_->timer, &first, &interval, false);
    pw_thread_loop_unlock(impl_->loop);
    pw_thread_loop_start(impl_->loop);
}

PointerSource::~PointerSource()
{
    // The lock keeps callbacks from running while timer and stream go away. It must be released
    // before the stop, which waits for the thread to end.
    pw_thread_loop_lock(impl_->loop);
    pw_loop_destroy_source(pw_thread_loop_get_loop(impl_->loop), impl_->timer);
    pw_stream_destroy(impl_->stream);
    pw_thread_loop_unlock(impl_->loop);
    pw_thread_loop_stop(impl_->loop);
    pw_thread_loop_destroy(impl_->loop);
}

std::optional<std::uint32_t> PointerSource::node()
{
    // The wait may run out, so the id is checked again and a missing one becomes nullopt.
    waitFor([&] { return impl_->node != SPA_ID_INVALID; });
    if (impl_->node == SPA_ID_INVALID)
        return std::nullopt;
    return impl_->node.load();
}

} // namespace kestrow::test
