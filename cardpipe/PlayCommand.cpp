/*
 * Plays pictures and sound from an input descriptor on one card output. runPlay picks the mode and
 * the device, hands device and output to a Playout, and reports the timing once start has
 * succeeded. packetLoop then runs on the calling thread and gives pictures to the Player, which
 * queues frames by itself as the output returns them, while sound goes straight to the output.
 * Flags record which set-up steps succeeded and tell the destructor what to undo, so a failed
 * start and a normal end share one way out.
 */
#include "Commands.h"
#include "ModeTable.h"
#include "Player.h"
#include "StatusLines.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace kestrow::cardpipe {
namespace {

constexpr std::uint32_t maxAudioBytes = 0x400000;
// Just under two seconds: a stalled output never piles up more sound than that.
constexpr std::uint32_t maxBufferedAudioFrames = 95'999;

// Reads exactly `size` bytes; false at the end of input (also in the middle).
bool readFully(int fd, std::uint8_t* into, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, into + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything set up for one playout; the destructor is the orderly stop.
class Playout {
public:
    Playout(std::unique_ptr<CardDevice> device, std::unique_ptr<CardPlayout> output)
        : device_(std::move(device)), output_(std::move(output))
    {
    }
    ~Playout()
    {
        // Scheduling stops first: stopPlayback can hand back queued frames through the completion
        // handler, and a player still running would queue them again.
        if (player_)
            player_->end();
        if (playing_)
            output_->stopPlayback();
        if (keyer_)
            output_->disableKeyer();
        // The handler holds a pointer to the player, which is destroyed before output_, so it is
        // removed here while both still exist.
        output_->setCompletionHandler({});
        if (audio_)
            output_->disableAudio();
        if (video_)
            output_->disableVideo();
    }

    // Set-up in the order the failures are reported; returns the error text, or "".
    std::string start(const ModeInfo& mode, const Options& options)
    {
        const bool keying = options.keying();
        if (!output_->supportsMode(mode.code, keying))
            return "device does not support " + std::string(mode.name) + (keying ? " with keying" : "");
        const auto timing = output_->displayTiming(mode.code);
        if (!timing)
            return "could not read display mode";
        timing_ = *timing;
        player_ = std::make_unique<Player>(*output_, timing_);
        if (!output_->enableVideo(mode.code))
            return "could not enable video output (device in use by another app?)";
        video_ = true;
        if (keying) {
            if (!output_->hasKeyer())
                return "device has no keyer";
            // keying() has let through only "internal" and "external", so false means internal
            // here.
            if (!output_->enableKeyer(options.keyer == "external"))
                return "could not enable " + options.keyer + " keying";
            keyer_ = true;
            output_->setKeyerLevel(255);
        }
        if (options.audio) {
            if (!output_->enableAudio())
                return "could not enable audio output";
            audio_ = true;
            // One millisecond is 48 frames of 4 bytes, or 96 * 2 = 192 bytes: 100 ms gives 19200
            // bytes, queued as 4800 frames. This silence goes in ahead of the application's sound
            // and so delays it.
            const std::vector<std::uint8_t> silence(static_cast<std::size_t>(options.audioDelayMs) * 96 * 2, 0);
            output_->beginAudioPreroll();
            if (!silence.empty())
                output_->scheduleAudio(silence.data(), static_cast<std::uint32_t>(silence.size() / 4));
            output_->endAudioPreroll();
        }
        if (!player_->allocateFrames())
            return "could not allocate frames";
        // The preroll is queued before the clock starts; its first frame has display time 0, the
        // start time passed below.
        player_->begin();
        if (!output_->startPlayback(0, timing_.timeScale))
            return "could not start playback";
        playing_ = true;
        return {};
    }

    // Reads packets until the input ends (true) or a bad packet arrives (false).
    bool packetLoop(int fd)
    {
        std::vector<std::uint8_t> picture(player_->frameBytes());
        std::vector<std::uint8_t> sound;
        std::uint32_t printedLate = 0;
        for (;;) {
            std::uint8_t header[5];
            if (!readFully(fd, header, sizeof header))
                return true;
            // The top byte is cast before its shift because a uint8_t is promoted to int, where
            // 128 or more shifted by 24 would reach the sign bit.
            const std::uint32_t length = header[1] | (header[2] << 8) | (header[3] << 16)
                                         | (static_cast<std::uint32_t>(header[4]) << 24);
            if (header[0] == 'V') {
                if (length != player_->frameBytes())
                    return false;
                if (!readFully(fd, picture.data(), length))
                    return true;
                player_->takePicture(picture);
            } else if (header[0] == 'A' && length <= maxAudioBytes) {
                sound.resize(length);
                if (!readFully(fd, sound.data(), length))
                    return true;
                // The payload has been read even when it is not used, which keeps the stream at a
                // packet boundary. A packet is queued or dropped as one, and a remainder below 4
                // bytes is cut off: 4098 bytes are 1024 frames.
                if (audio_ && length >= 4 && output_->bufferedAudioFrames() <= maxBufferedAudioFrames)
                    output_->scheduleAudio(sound.data(), length / 4);
            } else {
                return false;
            }
            // Looked at once per packet, so several late frames between two packets lead to one
            // report with the new total.
            const std::uint32_t late = player_->lateCount();
            if (late != printedLate) {
                printLate(late);
                printedLate = late;
            }
        }
    }

    const DisplayTiming& timing() const { return timing_; }

private:
    // Members are destroyed from the bottom up: the player with its frames goes first, then the
    // output, then the device.
    std::unique_ptr<CardDevice> device_;
    std::unique_ptr<CardPlayout> output_;
    DisplayTiming timing_;
    std::unique_ptr<Player> player_;
    bool video_ = false;
    bool keyer_ = false;
    bool audio_ = false;
    bool playing_ = false;
};

} // namespace

int runPlay(CardSystem* cards, const Options& options, int inputFd)
{
    const ModeInfo* mode = findMode(options.mode);
    if (!mode) {
        printError("unknown mode " + options.mode);
        return 1;
    }
    if (!cards) {
        printError(driversMissingText);
        return 1;
    }
    auto devices = cards->devices();
    if (options.device < 0 || options.device >= static_cast<int>(devices.size())) {
        printError("device not found");
        return 1;
    }
    // Moved out of the list, so that clear() releases the other devices but not this one.
    std::unique_ptr<CardDevice> device = std::move(devices[options.device]);
    devices.clear();
    auto output = device->playout();
    if (!output) {
        printError("device has no output");
        return 1;
    }
    Playout playout(std::move(device), std::move(output));
    if (const std::string failure = playout.start(*mode, options); !failure.empty()) {
        printError(failure);
        return 1;
    }
    const DisplayTiming& timing = playout.timing();
    printReady(timing.width, timing.height, timing.timeScale, timing.frameDuration);
    if (!playout.packetLoop(inputFd)) {
        // A malformed packet ends the program at once, without the orderly stop.
        printError("bad packet from app");
        std::_Exit(1);
    }
    return 0;
}

} // namespace kestrow::cardpipe
