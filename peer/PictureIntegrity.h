#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace kestrow {

// Decides which decoded pictures of one received track may be shown. A picture is whole when none
// of its packets went missing; once a picture is not whole, the ones after it refer to what never
// arrived, so nothing is shown again until a whole key frame. Pictures are told apart by their
// timestamp, which all packets of a picture share and its decoded picture keeps. Called on the
// track's streaming thread only.
class PictureIntegrity {
public:
    // An RTP packet as the depayloader gets it, in sequence order. `marker`: it ends its picture;
    // `startsKeyFrame`: it opens a key frame (parameter sets come first).
    void packet(std::uint16_t sequence, std::int64_t timestamp, bool marker, bool startsKeyFrame);
    // A whole coded picture out of the depayloader. Returns whether it is good to show.
    bool picture(std::int64_t timestamp, bool keyFrame);
    // A decoded picture: whether it may be handed to a renderer.
    bool showable(std::int64_t timestamp) const;
    // Whether an H.264 RTP payload opens a key frame: the parameter sets come first, after an
    // access unit delimiter or supplemental information that may lead the packet.
    static bool opensKeyFrame(const std::uint8_t* payload, std::size_t size);
    // Whether the picture is broken and waits for a key frame.
    bool waitingForKeyFrame() const { return broken_; }

private:
    void damage(std::int64_t timestamp);
    bool damaged(std::int64_t timestamp) const;

    bool havePacket_ = false;
    std::uint16_t lastSequence_ = 0;
    std::int64_t lastTimestamp_ = 0;
    bool lastMarker_ = true;
    bool broken_ = false;
    std::int64_t lastPicture_ = -1;
    std::deque<std::int64_t> damaged_;              // recent pictures with packets missing
    std::deque<std::pair<std::int64_t, bool>> good_; // recent coded pictures, whether showable
};

} // namespace kestrow
