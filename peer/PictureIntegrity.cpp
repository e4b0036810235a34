#include "PictureIntegrity.h"
#include "H264Payload.h"

#include <algorithm>

namespace kestrow {
namespace {

constexpr std::size_t remembered = 64;

template <typename T> void keepRecent(std::deque<T>& list)
{
    while (list.size() > remembered)
        list.pop_front();
}

} // namespace

bool PictureIntegrity::opensKeyFrame(const std::uint8_t* payload, std::size_t size)
{
    constexpr int sei = 6, sps = 7, delimiter = 9;
    // x264 starts every picture with a delimiter, and its first with supplemental information:
    // the payloader packs them with the parameter sets. Taking such a key frame for a picture
    // without its start kept every stream's first key frame from being shown.
    bool opens = false;
    forEachNalUnitType(payload, size, [&](int type) {
        if (type == delimiter || type == sei)
            return true;
        opens = type == sps;
        return false;
    });
    return opens;
}

void PictureIntegrity::packet(std::uint16_t sequence, std::int64_t timestamp, bool marker, bool startsKeyFrame)
{
    // A stream that starts in the middle of a picture has missed that picture's beginning.
    if (!havePacket_ && !startsKeyFrame)
        damage(timestamp);
    if (havePacket_ && sequence != std::uint16_t(lastSequence_ + 1)) {
        // The missing packets ended the previous picture, unless it was complete, and may have
        // begun this one, unless this packet is visibly the first of a key frame.
        if (!lastMarker_)
            damage(lastTimestamp_);
        if (timestamp == lastTimestamp_ || !startsKeyFrame)
            damage(timestamp);
    }
    havePacket_ = true;
    lastSequence_ = sequence;
    lastTimestamp_ = timestamp;
    lastMarker_ = marker;
}

bool PictureIntegrity::picture(std::int64_t timestamp, bool keyFrame)
{
    // A damaged picture the depayloader dropped breaks the pictures after it just the same, but
    // not a whole key frame, which refers to nothing before it. (Taking the key frame that answers
    // a loss for broken made every loss cost a second key frame, asked for when the first had
    // drained the encoder's rate budget: a blurred one.)
    const bool damage = std::any_of(damaged_.begin(), damaged_.end(), [&](std::int64_t t) {
        return t == timestamp || (!keyFrame && t > lastPicture_ && t < timestamp);
    });
    lastPicture_ = timestamp;
    if (damage)
        broken_ = true;
    else if (keyFrame)
        broken_ = false;
    good_.emplace_back(timestamp, !broken_);
    keepRecent(good_);
    return !broken_;
}

bool PictureIntegrity::showable(std::int64_t timestamp) const
{
    const auto it = std::find_if(good_.rbegin(), good_.rend(), [&](const auto& p) { return p.first == timestamp; });
    return it != good_.rend() && it->second;
}

void PictureIntegrity::damage(std::int64_t timestamp)
{
    if (!damaged(timestamp)) {
        damaged_.push_back(timestamp);
        keepRecent(damaged_);
    }
}

bool PictureIntegrity::damaged(std::int64_t timestamp) const
{
    return std::find(damaged_.begin(), damaged_.end(), timestamp) != damaged_.end();
}

} // namespace kestrow
