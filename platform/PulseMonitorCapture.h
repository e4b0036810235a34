#pragma once
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>

namespace kestrow::pulse {

// Records what the default output plays, from its monitor source, as interleaved 32-bit float
// samples, less our own remote-sound playback (see OtherProgramsMix). The samples arrive on the
// sound server connection's own thread ("kestrow.capture.audio").
class MonitorCapture {
public:
    using Handler = std::function<void(const float* interleaved, std::size_t frames, int sampleRate,
                                       int channels)>;

    MonitorCapture();
    ~MonitorCapture();
    MonitorCapture(const MonitorCapture&) = delete;
    MonitorCapture& operator=(const MonitorCapture&) = delete;

    // Connects and starts recording at 48,000 Hz stereo; an empty text on success, otherwise
    // what went wrong. Blocks until the sound server answered. Not on the sample thread.
    QString start(Handler handler);
    // After stop() returns, the handler is not called again. Not on the sample thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrow::pulse
