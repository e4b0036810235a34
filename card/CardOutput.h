#pragma once
#include "CardPicture.h"
#include "CardProcess.h"
#include "core/SerialQueue.h"
#include "core/VideoFrame.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestrow {

// Plays one remote display's pictures and the session's sound out of a card output through the
// cardpipe program: it starts the program, draws each frame fitted into the mode's picture,
// writes pictures and sound into the program's input, keeps the sound delay, and turns the
// program's status lines into state and messages. Created for one start, never restarted.
//
// Threads: pushFrame on the video pipeline's thread, sendAudio on the sound player's thread,
// everything else on the main thread; onFailure is called on the main thread, at most once.
class CardOutput final : public VideoFrameSink {
public:
    // One output as the program lists it.
    struct Device {
        int index = 0;
        QString name;
        QStringList modes;
        bool operator==(const Device&) const = default;
    };

    // The formats offered to the user, in menu order: (mode name, label).
    static const std::vector<std::pair<QString, QString>>& formats();
    // KESTROW_CARDPIPE when set (used even if nothing is there), else the cardpipe beside the
    // application (the bundle's Contents/Resources, or the build tree's cardpipe folder).
    static std::optional<QString> helperPath();
    // Runs the program with --list and waits for it; empty on any failure.
    static std::vector<Device> devices();

    CardOutput(const Device& device, QString mode, int audioDelayMs);
    ~CardOutput() override;

    // None when the program started; else the message for the user.
    std::optional<QString> start();
    // Ends the program's input; it stops the card in order and exits.
    void stop();

    // Renders a frame for the card; frames arriving while one is in flight are dropped.
    void pushFrame(const VideoFrame& frame) override;
    // 48 kHz interleaved 16-bit stereo.
    void sendAudio(const QByteArray& pcm16);
    void setAudioDelay(int ms);
    // Every 10 seconds: re-targets the sound delay when it is off by more than 39 ms and logs
    // the counters; `display` is the session's display index.
    void periodicCorrection(int targetMs, int display);

    std::function<void(const QString& message)> onFailure;

    int device() const { return device_; }
    const QString& deviceName() const { return deviceName_; }
    const QString& mode() const { return mode_; }
    int audioDelayMs() const { return audioDelayMs_; }
    long framesSent() const { return framesSent_; }
    int lateFrames() const { return lateFrames_; }
    long audioBlocks() const { return audioBlocks_; }
    double renderMs() const { return renderMs_; }
    double writeMs() const { return writeMs_; }
    bool isReady() const;
    bool isStopped() const;
    // The child's process id while it may run, for tests; -1 before start.
    int processId() const { return process_.pid(); }
    // Waits until everything queued for the program so far was written (tests).
    void drain() { queue_.drain(); }

    static constexpr int maxAudioDelayMs = 1500;

private:
    void statusLine(const QString& line);
    void exited();
    void notifyFailure(const QString& message);
    void sendPicture(const VideoFrame& frame, int width, int height);
    void writeSound(QByteArray samples);

    const int device_;
    const QString deviceName_;
    const QString mode_;
    int audioDelayMs_;

    std::atomic<long> framesSent_{0};
    std::atomic<int> lateFrames_{0};
    std::atomic<long> audioBlocks_{0};
    long dropSamples_ = 0; // on the queue only
    // Written on the queue only, read for logging.
    std::atomic<double> renderMs_{0};
    std::atomic<double> writeMs_{0};

    mutable std::mutex lock_;
    int width_ = 0;
    int height_ = 0;
    bool ready_ = false;
    bool busy_ = false;
    bool stopped_ = false;
    bool started_ = false;

    // Released first on destruction; failures posted to the main thread check it through
    // aliveWatch_, which other threads only ever copy.
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
    const std::weak_ptr<void> aliveWatch_ = alive_;
    CardPicture picture_; // on the queue
    // Declared last but one and last: on destruction the queue finishes its writes first, then
    // the process's input closes and its reader thread ends, while the fields above still exist.
    CardProcess process_;
    SerialQueue queue_{"com.marlix.kestrow.card"};
};

} // namespace kestrow
