/*
 * Plays out queued frames and sound in real time on a clock thread and records the result. Callers
 * add to queue_ and sound_ under mutex_; run wakes for each tick, takes the frames that are due,
 * shows or drops them, plays the sound up to that moment and gives frames back through the
 * completion handler. The handler is called without mutex_ held, because it may schedule again and
 * that takes the same mutex. enableVideo has to come before startPlayback, and so does enableAudio
 * if the sound is to be recorded.
 */
#include "SimulatedPlayout.h"

#include "ModeTable.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestrow::cardpipe {
namespace {

constexpr std::int64_t soundRate = 48000;

std::int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

SimulatedPlayout::SimulatedPlayout(SimulatedCardDescription card) : card_(std::move(card)) {}

SimulatedPlayout::~SimulatedPlayout()
{
    stopPlayback();
    disableVideo();
}

bool SimulatedPlayout::supportsMode(std::uint32_t mode, bool keying)
{
    return findModeByCode(mode) && (keying ? card_.keyingModes.count(mode) : card_.modes.count(mode));
}

std::optional<DisplayTiming> SimulatedPlayout::displayTiming(std::uint32_t mode)
{
    const ModeInfo* info = findModeByCode(mode);
    if (!info)
        return std::nullopt;
    return DisplayTiming{info->width, info->height, info->frameDuration, info->timeScale};
}

bool SimulatedPlayout::enableVideo(std::uint32_t mode)
{
    const auto timing = displayTiming(mode);
    if (!timing || card_.inUse)
        return false;
    // One process at a time owns an output, as with the real drivers.
    lockFd_ = ::open(card_.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes a held lock fail at once instead of waiting. The lock belongs to the open
    // descriptor, so closing it in disableVideo releases it, while the file itself stays.
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (lockFd_ >= 0)
            ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    timing_ = *timing;
    return true;
}

void SimulatedPlayout::disableVideo()
{
    if (lockFd_ >= 0)
        ::close(lockFd_);
    lockFd_ = -1;
}

bool SimulatedPlayout::enableKeyer(bool external)
{
    return external ? card_.attributes.keyExternal : card_.attributes.keyInternal;
}

bool SimulatedPlayout::enableAudio()
{
    audioEnabled_ = true;
    return true;
}

void SimulatedPlayout::disableAudio()
{
    audioEnabled_ = false;
}

bool SimulatedPlayout::scheduleAudio(const std::uint8_t* samples, std::uint32_t frames)
{
    if (!audioEnabled_)
        return false;
    std::lock_guard lock(mutex_);
    sound_.insert(sound_.end(), samples, samples + static_cast<std::size_t>(frames) * 4);
    return true;
}

std::uint32_t SimulatedPlayout::bufferedAudioFrames()
{
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(sound_.size() / 4);
}

std::unique_ptr<CardFrame> SimulatedPlayout::createFrame(int width, int height)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    return std::make_unique<MemoryFrame>(static_cast<std::size_t>(width) * height * 4);
}

bool SimulatedPlayout::scheduleFrame(CardFrame* frame, std::int64_t displayTime, std::int64_t duration,
                                     std::int64_t timeScale)
{
    // Only whole multiples of duration fit the clock: with 1001, time 2002 becomes tick 2 and 2000
    // is refused.
    if (!frame || duration <= 0 || displayTime % duration != 0)
        return false;
    std::lock_guard lock(mutex_);
    queue_.push_back({frame, displayTime / duration});
    return true;
}

void SimulatedPlayout::setCompletionHandler(Completion handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

bool SimulatedPlayout::startPlayback(std::int64_t startTime, std::int64_t timeScale)
{
    if (clock_.joinable() || timing_.width == 0)
        return false;
    if (!card_.recordDir.empty()) {
        frames_ = std::fopen((card_.recordDir + "/frames.txt").c_str(), "w");
        if (audioEnabled_)
            wav_ = std::make_unique<WavWriter>(card_.recordDir + "/sound.wav");
    }
    stopping_ = false;
    clock_ = std::thread([this] { run(); });
    return true;
}

void SimulatedPlayout::stopPlayback()
{
    {
        // Set under the mutex, so the change cannot slip in between the clock's test of stopping_
        // and its sleep and go unnoticed.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The join comes before the playout thread's own fields are touched below. It also means that
    // a completion handler running on the clock thread must not call this, as the thread would be
    // joining itself.
    if (clock_.joinable())
        clock_.join();
    // What was still queued or on screen comes back as flushed.
    std::deque<Scheduled> left;
    Completion handler;
    {
        std::lock_guard lock(mutex_);
        left.swap(queue_);
        handler = handler_;
    }
    if (handler) {
        for (const Scheduled& item : left)
            handler(item.frame, FrameResult::flushed);
        if (shown_)
            handler(shown_, FrameResult::flushed);
    }
    shown_ = nullptr;
    if (frames_)
        std::fclose(frames_);
    frames_ = nullptr;
    wav_.reset();
}

void SimulatedPlayout::record(const std::string& line)
{
    if (!frames_)
        return;
    std::fputs(line.c_str(), frames_);
    std::fputc('\n', frames_);
    // Flushed line by line, so the log is up to date for a reader during playback.
    std::fflush(frames_);
}

void SimulatedPlayout::run()
{
    const std::int64_t startNs = monotonicNs();
    // A frameDuration of 1001 at timeScale 30000 gives about 33,366,667 ns. Due times are counted
    // from the start, not from the last tick, so rounding does not add up.
    const double tickNs = 1e9 * static_cast<double>(timing_.frameDuration) / static_cast<double>(timing_.timeScale);
    record("start " + std::to_string(timing_.width) + " " + std::to_string(timing_.height) + " "
           + std::to_string(timing_.timeScale) + "/" + std::to_string(timing_.frameDuration) + " "
           + std::to_string(startNs));
    std::int64_t nextTick = 0;
    for (;;) {
        const auto due = std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(startNs + static_cast<std::int64_t>(nextTick * tickNs)));
        std::vector<Scheduled> dropped;
        std::optional<Scheduled> show;
        Completion handler;
        std::int64_t tick = 0;
        std::int64_t elapsedNs = 0;
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, due, [this] { return stopping_; }))
                return;
            // due is rounded down, so the division below can come out one tick short; the maximum
            // keeps a tick from being played twice. Waking at 7.4 ticks with nextTick 5 gives tick
            // 7.
            elapsedNs = monotonicNs() - startNs;
            // A clock thread that wakes late skips ticks, as a card that missed them would.
            tick = std::max(nextTick, static_cast<std::int64_t>(elapsedNs / tickNs));
            // The newest due frame wins: at tick 7 a queue of 5, 6, 7 shows 7 and drops 5 and 6,
            // while a queue of 5, 6 drops both and the old picture stays.
            while (!queue_.empty() && queue_.front().tick <= tick) {
                if (show)
                    dropped.push_back(*show);
                show = queue_.front();
                queue_.pop_front();
            }
            // Missed its slot, or a card told to drop every n-th frame.
            const bool toldToDrop =
                show && card_.dropEvery > 0 && show->tick % card_.dropEvery == card_.dropEvery - 1;
            // With dropEvery 4 the frames of ticks 3, 7 and 11 are dropped even when they are on
            // time.
            if (show && (show->tick < tick || toldToDrop)) {
                dropped.push_back(*show);
                show.reset();
            }
            handler = handler_;
        }
        for (const Scheduled& item : dropped)
            record("dropped " + std::to_string(item.tick * timing_.frameDuration));
        if (show)
            showFrame(show->frame, tick);
        playSound(elapsedNs);
        if (handler) {
            for (const Scheduled& item : dropped)
                handler(item.frame, FrameResult::dropped);
        }
        nextTick = tick + 1;
    }
}

void SimulatedPlayout::showFrame(CardFrame* frame, std::int64_t tick)
{
    // createFrame makes MemoryFrame objects, so the cast holds for frames that came from it.
    auto* picture = static_cast<MemoryFrame*>(frame);
    const std::int64_t shownNs = monotonicNs();
    if (frames_) {
        // Compared with the last picture only: a repeat keeps its file name. Past pictureLimit, or
        // when the file cannot be opened, the name is "-".
        if (shownPicture_.size() != picture->size()
            || std::memcmp(shownPicture_.data(), picture->bytes(), picture->size()) != 0) {
            shownPicture_.assign(picture->bytes(), picture->bytes() + picture->size());
            shownFile_ = "-";
            if (picturesWritten_ < card_.pictureLimit) {
                char name[32];
                std::snprintf(name, sizeof name, "picture-%05d.bgra", ++picturesWritten_);
                if (std::FILE* file = std::fopen((card_.recordDir + "/" + name).c_str(), "wb")) {
                    std::fwrite(picture->bytes(), 1, picture->size(), file);
                    std::fclose(file);
                    shownFile_ = name;
                }
            }
        }
        record("frame " + std::to_string(tick * timing_.frameDuration) + " " + shownFile_ + " "
               + std::to_string(shownNs));
    }
    // A frame stays with the output while it is on screen and is reported completed only when the
    // next one replaces it.
    CardFrame* previous = shown_;
    shown_ = frame;
    Completion handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (previous && handler)
        handler(previous, FrameResult::completed);
}

void SimulatedPlayout::playSound(std::int64_t elapsedNs)
{
    if (!audioEnabled_)
        return;
    // The target is the total since the start, so fractions are not lost: 33,366,667 ns give 1601
    // frames, and a full second gives 48000.
    const std::int64_t target = elapsedNs * soundRate / 1'000'000'000;
    const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(0, target - soundPlayed_)) * 4;
    std::vector<std::uint8_t> out(wanted, 0);
    {
        std::lock_guard lock(mutex_);
        // What the queue lacks is played as silence: the stream does not wait.
        const std::size_t available = std::min(wanted, sound_.size());
        std::memcpy(out.data(), sound_.data(), available);
        sound_.erase(sound_.begin(), sound_.begin() + static_cast<std::ptrdiff_t>(available));
    }
    // Silence counts as played too, so sound that arrives late is played later, not skipped.
    soundPlayed_ = std::max(soundPlayed_, target);
    if (wav_)
        wav_->append(out.data(), out.size());
}

} // namespace kestrow::cardpipe
