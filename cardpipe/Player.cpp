/*
 * Moves a fixed set of frames round between a free list and the card output. begin queues the
 * first ones; after that, while running_ is set, a completion puts its frame back and queues
 * another, filled with the latest picture. mutex_ guards latest_ and free_, while scheduling_ lets
 * one scheduling call run at a time and is taken before mutex_.
 */
#include "Player.h"

#include <cstring>

namespace kestrow::cardpipe {

Player::Player(CardPlayout& output, const DisplayTiming& timing)
    : output_(output), timing_(timing),
      frameBytes_(static_cast<std::size_t>(timing.width) * static_cast<std::size_t>(timing.height) * 4),
      latest_(frameBytes_, 0)
{
}

bool Player::allocateFrames()
{
    for (int i = 0; i < frameCount; ++i) {
        auto frame = output_.createFrame(timing_.width, timing_.height);
        if (!frame)
            return false;
        free_.push_back(frame.get());
        frames_.push_back(std::move(frame));
    }
    return true;
}

void Player::begin()
{
    // The handler and running_ are set before the first frame is queued, so no completion is
    // missed.
    output_.setCompletionHandler([this](CardFrame* frame, FrameResult result) { completed(frame, result); });
    running_ = true;
    for (int i = 0; i < prerollFrames; ++i)
        scheduleNext();
}

void Player::end()
{
    running_ = false;
}

void Player::takePicture(std::vector<std::uint8_t>& picture)
{
    std::lock_guard lock(mutex_);
    latest_.swap(picture);
}

void Player::scheduleNext()
{
    std::lock_guard scheduling(scheduling_);
    CardFrame* frame = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (free_.empty())
            return;
        frame = free_.back();
        free_.pop_back();
        std::memcpy(frame->bytes(), latest_.data(), frameBytes_);
    }
    // scheduled_ counts only accepted frames, so a refused one leaves no gap: with a frameDuration
    // of 1001 the third frame is due at 2 * 1001 = 2002.
    const std::int64_t displayTime = scheduled_ * timing_.frameDuration;
    if (output_.scheduleFrame(frame, displayTime, timing_.frameDuration, timing_.timeScale)) {
        ++scheduled_;
    } else {
        std::lock_guard lock(mutex_);
        free_.push_back(frame);
    }
}

void Player::completed(CardFrame* frame, FrameResult result)
{
    if (result == FrameResult::displayedLate || result == FrameResult::dropped)
        ++late_;
    {
        std::lock_guard lock(mutex_);
        free_.push_back(frame);
    }
    if (running_)
        scheduleNext();
}

} // namespace kestrow::cardpipe
