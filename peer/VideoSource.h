#pragma once
#include "core/VideoFrame.h"

#include <QString>
#include <memory>

namespace kestrow {

struct SendChain;

// The video source of one display track: pictures pushed here (NV12 or I420, from any thread) go
// to the track's encoder without being copied. A size or format change is followed as it comes.
// Pictures pushed after the link closed are dropped.
class VideoSource final : public VideoFrameSink {
public:
    explicit VideoSource(std::shared_ptr<SendChain> chain);
    ~VideoSource() override;

    void pushFrame(const VideoFrame& frame) override;
    QString trackId() const;

    SendChain& chain() const { return *chain_; }

private:
    std::shared_ptr<SendChain> chain_;
};

} // namespace kestrow
