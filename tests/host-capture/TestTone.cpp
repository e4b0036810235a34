/*
 * Makes a test tone and recognises it again. TonePlayer writes a stereo sine to PulseAudio from
 * its own thread until its destructor sets `stop_` and joins. dominantFrequency() then finds the
 * pitch in recorded samples.
 */
#include "TestTone.h"

#include <cmath>
#include <cstdint>
#include <numbers>

#include <pulse/simple.h>

namespace kestrow::test {

TonePlayer::TonePlayer(double hz)
    : hz_(hz)
    , thread_([this] { play(); })
{
}

TonePlayer::~TonePlayer()
{
    stop_ = true;
    thread_.join();
}

void TonePlayer::play()
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int error = 0;
    pa_simple* out = pa_simple_new(nullptr, "Kestrow test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                   nullptr, &error);
    // Without a sound server the thread just ends and the player stays silent.
    if (!out)
        return;
    std::vector<float> block(480 * 2);
    // Counts frames across blocks, so the sine runs on without a jump every 480 frames (10 ms).
    std::int64_t n = 0;
    while (!stop_) {
        for (std::size_t i = 0; i < 480; ++i, ++n) {
            const float v = float(0.5 * std::sin(2 * std::numbers::pi * hz_ * double(n) / 48000));
            block[2 * i] = block[2 * i + 1] = v;
        }
        // The write blocks while the server's buffer is full, which paces this loop.
        if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0)
            break;
    }
    pa_simple_free(out);
}

double dominantFrequency(const std::vector<float>& mono, int rate)
{
    // Starting below zero lets the first candidate win even without sound, so silence or an empty
    // input gives 100.
    double best = 0, bestPower = -1;
    for (double f = 100; f <= 4000; f += 5) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < mono.size(); ++i) {
            const double phase = 2 * std::numbers::pi * f * double(i) / rate;
            // Summing against both cosine and sine makes the power independent of the tone's
            // starting phase.
            re += mono[i] * std::cos(phase);
            im += mono[i] * std::sin(phase);
        }
        if (re * re + im * im > bestPower) {
            bestPower = re * re + im * im;
            best = f;
        }
    }
    return best;
}

} // namespace kestrow::test
