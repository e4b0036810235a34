#pragma once
#include "CardLayer.h"
#include "WavWriter.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrow::cardpipe {

// What a simulated card is described as (see SimulatedCards.cpp for the file).
struct SimulatedCardDescription {
    std::string name;
    bool hasOutput = true;
    std::set<std::uint32_t> modes;
    std::set<std::uint32_t> keyingModes;
    bool hasKeyer = false;
    bool inUse = false;
    CardAttributes attributes;
    std::optional<std::vector<std::uint32_t>> profiles;
    std::string recordDir;   // "" records nothing
    int pictureLimit = 50;   // distinct pictures written as files at most
    int dropEvery = 0;       // > 0: every n-th frame is dropped, as by a struggling card
    std::string lockPath;    // held while the output is enabled, as a driver holds the device
};

// A simulated output: a real-time playout clock on its own thread shows the scheduled frames at
// their display times and plays the queued sound at 48 kHz. What it plays goes to files in the
// record folder: frames.txt (one line per shown or dropped frame, with its display time and the
// picture file), picture-NNNNN.bgra (each distinct picture, raw BGRA) and sound.wav.
class SimulatedPlayout final : public CardPlayout {
public:
    explicit SimulatedPlayout(SimulatedCardDescription card);
    ~SimulatedPlayout() override;

    bool supportsMode(std::uint32_t mode, bool keying) override;
    std::optional<DisplayTiming> displayTiming(std::uint32_t mode) override;
    bool enableVideo(std::uint32_t mode) override;
    void disableVideo() override;
    bool hasKeyer() override { return card_.hasKeyer; }
    bool enableKeyer(bool external) override;
    void setKeyerLevel(int) override {}
    void disableKeyer() override {}
    bool enableAudio() override;
    void disableAudio() override;
    void beginAudioPreroll() override {}
    void endAudioPreroll() override {}
    bool scheduleAudio(const std::uint8_t* samples, std::uint32_t frames) override;
    std::uint32_t bufferedAudioFrames() override;
    std::unique_ptr<CardFrame> createFrame(int width, int height) override;
    bool scheduleFrame(CardFrame* frame, std::int64_t displayTime, std::int64_t duration,
                       std::int64_t timeScale) override;
    void setCompletionHandler(Completion handler) override;
    bool startPlayback(std::int64_t startTime, std::int64_t timeScale) override;
    void stopPlayback() override;

private:
    struct Scheduled {
        CardFrame* frame;
        std::int64_t tick;
    };
    void run();
    void showFrame(CardFrame* frame, std::int64_t tick);
    void playSound(std::int64_t elapsedNs);
    void record(const std::string& line);

    SimulatedCardDescription card_;
    DisplayTiming timing_;
    int lockFd_ = -1;
    bool audioEnabled_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Scheduled> queue_;       // in display order
    std::vector<std::uint8_t> sound_;   // queued, not yet played
    Completion handler_;
    bool stopping_ = false;
    std::thread clock_;

    // Playout thread only.
    CardFrame* shown_ = nullptr;
    std::vector<std::uint8_t> shownPicture_;
    std::string shownFile_ = "-";
    int picturesWritten_ = 0;
    std::int64_t soundPlayed_ = 0;
    std::FILE* frames_ = nullptr;
    std::unique_ptr<WavWriter> wav_;
};

} // namespace kestrow::cardpipe
