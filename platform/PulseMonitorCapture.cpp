/*
 * Records what the default output plays and hands it to a handler as interleaved float samples.
 * start() connects the context and then the stream, waiting on the threaded main loop; the state
 * callbacks signal that loop, which ends each wait. After that, onRead runs on the loop's thread
 * and delivers either the recorded samples or, while OtherProgramsMix is excluding, its mix. The
 * loop's lock guards what the two threads share, and teardown undoes a full or a partial start.
 */
#include "PulseMonitorCapture.h"

#include "PulseOtherProgramsMix.h"
#include "core/Log.h"

#include <pulse/pulseaudio.h>

namespace kestrow::pulse {
namespace {

// At these values a fragment is 48000 / 100 = 480 frames of 2 floats, or 3840 bytes.
constexpr int sampleRate = 48000;
constexpr int channels = 2;
// Samples are handed over about every 10 ms.
constexpr std::uint32_t fragmentBytes = sampleRate / 100 * channels * sizeof(float);

} // namespace

struct MonitorCapture::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::unique_ptr<OtherProgramsMix> others;
    Handler handler;
    pa_sample_spec spec{};
    bool running = false; // recording had started
    bool failedLogged = false;

    QString contextError() const
    {
        return QString::fromUtf8(pa_strerror(context ? pa_context_errno(context) : PA_ERR_UNKNOWN));
    }

    static void onContextState(pa_context*, void* data)
    {
        pa_threaded_mainloop_signal(static_cast<Impl*>(data)->loop, 0);
    }

    // A failure during setup is returned by start(), so only one after recording began is logged,
    // and only once.
    static void onStreamState(pa_stream* stream, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        if (pa_stream_get_state(stream) == PA_STREAM_FAILED && self->running && !self->failedLogged) {
            self->failedLogged = true;
            klog("host: sound capture stopped: " + self->contextError());
        }
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    // The recorded stream also sets the pace for the mix, which is asked for as many frames as the
    // fragment holds: 3840 bytes at 8 bytes a frame make 480.
    static void onRead(pa_stream* stream, std::size_t, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        const void* samples = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &samples, &bytes) < 0)
                return;
            if (bytes == 0)
                return;
            const std::size_t frameBytes = pa_frame_size(&self->spec);
            // A hole (no data, a length) is skipped: the sender sees only real samples.
            if (samples && self->handler && frameBytes > 0 && self->spec.format == PA_SAMPLE_FLOAT32LE) {
                const std::size_t frames = bytes / frameBytes;
                const bool excluding = self->others && self->others->excluding();
                self->handler(excluding ? self->others->mix(frames) : static_cast<const float*>(samples), frames,
                              int(self->spec.rate), int(self->spec.channels));
            }
            // Needed for holes and unhandled formats too, or the next peek would return the same
            // fragment again.
            pa_stream_drop(stream);
        }
    }

    // Does nothing without a loop, so stop() may be repeated. It waits for the loop's thread to
    // end, so it must not run on that thread, which rules out calling stop() from the handler.
    void teardown()
    {
        if (!loop)
            return;
        pa_threaded_mainloop_lock(loop);
        // Built on the context, so it goes while the context is still connected.
        others.reset();
        if (stream) {
            // Cleared so that disconnecting does not call back into this object.
            pa_stream_set_read_callback(stream, nullptr, nullptr);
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
        // Released before the stop, as the thread needs the lock to finish.
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
        running = false;
        failedLogged = false;
    }
};

MonitorCapture::MonitorCapture()
    : impl_(std::make_unique<Impl>())
{
}

MonitorCapture::~MonitorCapture() { stop(); }

QString MonitorCapture::start(Handler handler)
{
    stop();
    Impl& d = *impl_;
    d.handler = std::move(handler);
    d.loop = pa_threaded_mainloop_new();
    if (!d.loop)
        return QStringLiteral("Cannot reach the sound server.");
    pa_threaded_mainloop_set_name(d.loop, "kestrow.capture.audio");
    d.context = pa_context_new(pa_threaded_mainloop_get_api(d.loop), "Kestrow");
    if (!d.context) {
        d.teardown();
        return QStringLiteral("Cannot reach the sound server.");
    }
    pa_context_set_state_callback(d.context, &Impl::onContextState, &d);
    // Taken before the thread starts, so no state change can slip by between reading the state and
    // waiting; the wait releases the lock while it sleeps.
    pa_threaded_mainloop_lock(d.loop);
    QString error;
    if (pa_context_connect(d.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0
        || pa_threaded_mainloop_start(d.loop) < 0) {
        error = d.contextError();
    } else {
        // A wake-up says only that something changed, so the state is read again each time.
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(d.context);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                error = d.contextError();
                break;
            }
            pa_threaded_mainloop_wait(d.loop);
        }
    }
    if (error.isEmpty()) {
        d.spec = {PA_SAMPLE_FLOAT32LE, std::uint32_t(sampleRate), std::uint8_t(channels)};
        d.stream = pa_stream_new(d.context, "Kestrow screen sound", &d.spec, nullptr);
        if (!d.stream) {
            error = d.contextError();
        } else {
            pa_stream_set_state_callback(d.stream, &Impl::onStreamState, &d);
            pa_stream_set_read_callback(d.stream, &Impl::onRead, &d);
            pa_buffer_attr attr{};
            attr.maxlength = std::uint32_t(-1);
            attr.fragsize = fragmentBytes;
            if (pa_stream_connect_record(d.stream, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
                error = d.contextError();
            } else {
                for (;;) {
                    const pa_stream_state_t state = pa_stream_get_state(d.stream);
                    if (state == PA_STREAM_READY)
                        break;
                    if (!PA_STREAM_IS_GOOD(state)) {
                        error = d.contextError();
                        break;
                    }
                    pa_threaded_mainloop_wait(d.loop);
                }
            }
        }
    }
    if (error.isEmpty()) {
        // The server may hand out another format than asked for; the samples say which.
        if (const pa_sample_spec* actual = pa_stream_get_sample_spec(d.stream))
            d.spec = *actual;
        // Made once spec holds the server's actual format, so the mix gets the same layout the
        // handler is told.
        d.others = std::make_unique<OtherProgramsMix>(d.context, d.spec);
        d.others->follow(pa_stream_get_device_index(d.stream));
        d.running = true;
    }
    pa_threaded_mainloop_unlock(d.loop);
    // Comes after the unlock, as teardown takes the lock itself; the error text was copied while
    // the context still existed.
    if (!error.isEmpty())
        d.teardown();
    return error;
}

void MonitorCapture::stop() { impl_->teardown(); }

} // namespace kestrow::pulse
