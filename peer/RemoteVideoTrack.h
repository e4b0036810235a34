#pragma once
#include "core/VideoFrame.h"

#include <QString>
#include <memory>

namespace kestrow {

struct ReceiveChain;

// A video track arriving from the other side. Each decoded picture (I420, wrapping the decoder's
// buffer without a copy) goes to every renderer on the pipeline's thread; renderers must not block.
class RemoteVideoTrack {
public:
    explicit RemoteVideoTrack(std::shared_ptr<ReceiveChain> chain);
    ~RemoteVideoTrack();

    // The sender's track id ("screen", "screen1", …).
    QString id() const;
    void addRenderer(std::shared_ptr<VideoFrameSink> renderer);
    // Once this returns, the renderer receives no further picture.
    void removeRenderer(const std::shared_ptr<VideoFrameSink>& renderer);

    ReceiveChain& chain() const { return *chain_; }

private:
    std::shared_ptr<ReceiveChain> chain_;
};

} // namespace kestrow
