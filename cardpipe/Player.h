#pragma once
#include "CardLayer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrow::cardpipe {

// Keeps the card's playout queue full. Every frame it queues shows the picture that was latest
// at that moment, so the card's timeline never waits for the application: faster pictures are
// skipped, and without new ones the last is repeated.
class Player {
public:
    static constexpr int frameCount = 6;
    static constexpr int prerollFrames = 3;

    Player(CardPlayout& output, const DisplayTiming& timing);

    // Creates the free frames; false when the output could not give them.
    bool allocateFrames();
    // Installs the completion handler, starts scheduling and queues the preroll.
    void begin();
    void end();

    // Swaps a freshly read picture (frameBytes() long) with the latest one; `picture` then holds
    // the previous one, ready to be read into again.
    void takePicture(std::vector<std::uint8_t>& picture);
    std::size_t frameBytes() const { return frameBytes_; }
    std::uint32_t lateCount() const { return late_.load(); }

private:
    void scheduleNext();
    void completed(CardFrame* frame, FrameResult result);

    CardPlayout& output_;
    DisplayTiming timing_;
    std::size_t frameBytes_;
    std::mutex mutex_;
    std::vector<std::uint8_t> latest_;
    std::vector<CardFrame*> free_;
    std::vector<std::unique_ptr<CardFrame>> frames_;
    std::int64_t scheduled_ = 0; // touched by one scheduling call at a time: preroll, then completions
    std::mutex scheduling_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint32_t> late_{0};
};

} // namespace kestrow::cardpipe
