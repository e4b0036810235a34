/*
 * Plays through a PulseAudio stream served by a threaded main loop. Impl::open() builds loop,
 * context and stream in that order and sleeps until the state callbacks wake it; Impl::close()
 * takes them down in reverse. Once the loop runs, calls on the stream hold its lock, since the
 * loop's thread works on the same objects. A start that fails halfway is cleared up by the same
 * stop() that ends a good one.
 */
#include "PulsePlayback.h"

#include <pulse/pulseaudio.h>

#include <cstdint>

namespace kestrow::pulse {
namespace {

constexpr std::uint32_t sampleRate = 48000;
constexpr std::uint8_t channels = 2;
constexpr std::uint32_t frameBytes = sizeof(float) * channels;
// The server keeps about 40 ms; playing starts (and resumes after running dry) at 20 ms.
constexpr std::uint32_t targetBytes = sampleRate / 25 * frameBytes;
// A frame is 8 bytes, so this is 960 frames or 7,680 bytes, and the target above 1,920 frames or
// 15,360 bytes.
constexpr std::uint32_t startBytes = sampleRate / 50 * frameBytes;

} // namespace

struct Playback::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;

    // Without a context there is no error number to ask for, hence the general one.
    QString error() const { return QString::fromUtf8(pa_strerror(context ? pa_context_errno(context) : PA_ERR_UNKNOWN)); }

    static void wake(void* data) { pa_threaded_mainloop_signal(static_cast<Impl*>(data)->loop, 0); }
    static void onContext(pa_context*, void* data) { wake(data); }
    static void onStream(pa_stream*, void* data) { wake(data); }

    // Waits, with the loop locked, until `state()` is ready (true) or has failed (false).
    template <class Ready, class Good>
    bool waitUntil(Ready ready, Good good)
    {
        // Checked again after each wake-up, because any state change of the context or the stream
        // signals the same loop, including steps short of ready.
        while (!ready()) {
            if (!good())
                return false;
            // Gives up the lock while sleeping, which lets the loop's thread run the callback that
            // signals.
            pa_threaded_mainloop_wait(loop);
        }
        return true;
    }

    // On failure this leaves behind what it has built so far; start() calls stop() to free it.
    QString open()
    {
        loop = pa_threaded_mainloop_new();
        if (!loop)
            return QStringLiteral("Cannot reach the sound server.");
        pa_threaded_mainloop_set_name(loop, "kestrow.sound.out");
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Kestrow");
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, role);
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Kestrow", props);
        if (!context) {
            pa_proplist_free(props);
            return QStringLiteral("Cannot reach the sound server.");
        }
        pa_context_set_state_callback(context, &onContext, this);
        // Held from before the thread starts until waitUntil() sleeps, so no state change can be
        // signalled unnoticed in between.
        pa_threaded_mainloop_lock(loop);
        QString failure;
        const bool ready = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0
                           && pa_threaded_mainloop_start(loop) >= 0
                           && waitUntil([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; },
                                        [&] { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); });
        if (ready) {
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, channels};
            stream = pa_stream_new_with_proplist(context, "Kestrow remote sound", &spec, nullptr, props);
        }
        // Still null when the connection failed as well as when the stream could not be made; the
        // context knows the error in both cases.
        if (!stream) {
            failure = error();
        } else {
            pa_stream_set_state_callback(stream, &onStream, this);
            pa_buffer_attr attr{};
            // The largest value leaves a field to the server; only the target and the starting
            // level are chosen here.
            attr.maxlength = std::uint32_t(-1);
            attr.tlength = targetBytes;
            attr.prebuf = startBytes;
            attr.minreq = std::uint32_t(-1);
            attr.fragsize = std::uint32_t(-1);
            // The timing flags keep the latency up to date and interpolated, so queuedFrames() can
            // read it without asking the server.
            const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING
                                                 | PA_STREAM_AUTO_TIMING_UPDATE);
            if (pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) < 0
                || !waitUntil([&] { return pa_stream_get_state(stream) == PA_STREAM_READY; },
                              [&] { return PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); }))
                failure = error();
        }
        pa_threaded_mainloop_unlock(loop);
        pa_proplist_free(props);
        return failure;
    }

    void close()
    {
        // Makes repeated calls harmless: start() closes first, and the destructor closes again.
        if (!loop)
            return;
        pa_threaded_mainloop_lock(loop);
        if (stream) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        // Must come before stopping, which waits for the loop's thread; that thread needs the lock
        // to finish.
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
    }
};

Playback::Playback() : impl_(std::make_unique<Impl>()) {}
Playback::~Playback() { stop(); }

QString Playback::start()
{
    stop();
    QString error = impl_->open();
    if (!error.isEmpty())
        stop();
    return error;
}

void Playback::stop() { impl_->close(); }

// Tells that a stream exists, not that it still works; a connection lost later shows in write()
// returning false.
bool Playback::running() const { return impl_->stream != nullptr; }

bool Playback::write(const float* interleaved, std::size_t frames)
{
    if (!impl_->stream)
        return false;
    pa_threaded_mainloop_lock(impl_->loop);
    // With no free callback the library copies the samples, so the caller may reuse its buffer at
    // once.
    const bool ok = pa_stream_get_state(impl_->stream) == PA_STREAM_READY
                    && pa_stream_write(impl_->stream, interleaved, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) == 0;
    pa_threaded_mainloop_unlock(impl_->loop);
    return ok;
}

std::size_t Playback::queuedFrames() const
{
    if (!impl_->stream)
        return 0;
    pa_threaded_mainloop_lock(impl_->loop);
    pa_usec_t latency = 0;
    int negative = 0;
    // An unknown or negative latency counts as nothing queued.
    const bool known = pa_stream_get_latency(impl_->stream, &latency, &negative) == 0 && !negative;
    pa_threaded_mainloop_unlock(impl_->loop);
    // Microseconds to frames: 40,000 gives 1,920. The product is computed in 64 bits.
    return known ? std::size_t(latency * sampleRate / 1'000'000) : 0;
}

} // namespace kestrow::pulse
