// A computer that plays a remote computer's sound while its own screen sound is captured: the
// capture hears the desktop's other programs, never that playback.
#include "platform/PulseMonitorCapture.h"
#include "platform/PulsePlayback.h"

#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

namespace kestrow::test {
namespace {

using namespace std::chrono_literals;

constexpr double desktopHz = 440;
constexpr double remoteHz = 1320;

std::vector<float> sine(double hz, std::int64_t& n, std::size_t frames)
{
    std::vector<float> block(frames * 2);
    for (std::size_t i = 0; i < frames; ++i, ++n)
        block[2 * i] = block[2 * i + 1] = float(0.4 * std::sin(2 * std::numbers::pi * hz * double(n) / 48000));
    return block;
}

// Another program of the desktop playing a tone into the default sink.
class DesktopTone {
public:
    DesktopTone()
        : thread_([this] {
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
            pa_simple* out = pa_simple_new(nullptr, "Kestrow test", PA_STREAM_PLAYBACK, nullptr, "desktop tone", &spec,
                                           nullptr, nullptr, nullptr);
            std::int64_t n = 0;
            while (out && !stop_) {
                const std::vector<float> block = sine(desktopHz, n, 480);
                if (pa_simple_write(out, block.data(), block.size() * sizeof(float), nullptr) < 0)
                    break;
            }
            if (out)
                pa_simple_free(out);
        })
    {
    }
    ~DesktopTone()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Our own remote-sound playback, kept about 40 ms ahead.
class RemoteTone {
public:
    RemoteTone()
    {
        ok_ = playback_.start().isEmpty();
        thread_ = std::thread([this] {
            std::int64_t n = 0;
            while (ok_ && !stop_) {
                if (playback_.queuedFrames() < 1920) {
                    const std::vector<float> block = sine(remoteHz, n, 480);
                    playback_.write(block.data(), 480);
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~RemoteTone()
    {
        stop_ = true;
        thread_.join();
        playback_.stop();
    }
    bool ok() const { return ok_; }

private:
    pulse::Playback playback_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Heard {
public:
    Heard()
    {
        error_ = capture_.start([this](const float* samples, std::size_t frames, int, int channels) {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < frames; ++i)
                mono_.push_back(samples[i * std::size_t(channels)]);
        });
    }
    ~Heard() { capture_.stop(); }
    QString error() const { return error_; }
    // A sound server that was just started may take a moment before its sink runs.
    bool flowing()
    {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (!mono_.empty())
                    return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Forgets what came so far, waits `span` and answers what arrived meanwhile.
    std::vector<float> during(std::chrono::milliseconds span)
    {
        {
            std::lock_guard lock(mutex_);
            mono_.clear();
        }
        std::this_thread::sleep_for(span);
        std::lock_guard lock(mutex_);
        return mono_;
    }

private:
    pulse::MonitorCapture capture_;
    QString error_;
    std::mutex mutex_;
    std::vector<float> mono_;
};

// The amplitude of one frequency in the signal.
double level(const std::vector<float>& mono, double hz)
{
    double re = 0, im = 0;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        const double phase = 2 * std::numbers::pi * hz * double(i) / 48000;
        re += mono[i] * std::cos(phase);
        im += mono[i] * std::sin(phase);
    }
    return mono.empty() ? 0 : 2 * std::sqrt(re * re + im * im) / double(mono.size());
}

TEST(OwnSoundLeftOut, TheCaptureHearsTheDesktopButNotOurRemoteSound)
{
    if (!std::getenv("PULSE_SERVER") && !std::getenv("KESTROW_TEST_SERVICES"))
        GTEST_SKIP() << "needs the sound server: run under scripts/with-services.sh";
    Heard heard;
    ASSERT_TRUE(heard.error().isEmpty()) << heard.error().toStdString();
    ASSERT_TRUE(heard.flowing());
    std::optional<DesktopTone> desktop(std::in_place);

    {
        RemoteTone remote;
        ASSERT_TRUE(remote.ok());
        std::this_thread::sleep_for(300ms); // the capture notices the playback and re-plans
        const std::vector<float> both = heard.during(500ms);
        ASSERT_GT(both.size(), 48000u * 3 / 10);
        EXPECT_GT(level(both, desktopHz), 0.2);
        EXPECT_LT(level(both, remoteHz), 0.02);

        // With only our playback left, the capture hears nothing of it.
        desktop.reset();
        std::this_thread::sleep_for(200ms);
        const std::vector<float> remoteOnly = heard.during(400ms);
        EXPECT_LT(level(remoteOnly, remoteHz), 0.02);
    }

    // Without our playback the whole output is recorded as before.
    desktop.emplace();
    std::this_thread::sleep_for(300ms);
    const std::vector<float> desktopOnly = heard.during(400ms);
    EXPECT_GT(level(desktopOnly, desktopHz), 0.2);
}

} // namespace
} // namespace kestrow::test
