// The host's audio packets as the viewer's sound player takes them off the "audio" channel:
// each a 4-byte sequence number and one Opus packet, from a peer that may send anything. The
// input is a run of packets, each behind its length (2 bytes, little-endian); the decoded sound
// goes to a stand-in output that keeps count, and to the card's 16-bit tap.
#include "FuzzSupport.h"
#include "viewer/SoundPlayer.h"

#include <cstdlib>

namespace {

class CountingOutput : public kestrow::SoundOutput {
public:
    QString start() override { return {}; }
    void stop() override {}
    void write(const float*, std::size_t frames) override { queued_ += frames; }
    // Plays as fast as it is given, so the backlog bound is reached only by what one input sends.
    std::size_t queuedFrames() const override { return 0; }

private:
    std::size_t queued_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kestrow::fuzz::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrow;
    SoundPlayer player(std::make_unique<CountingOutput>());
    player.setTap([](const QByteArray& pcm16) {
        if (pcm16.size() % 4 != 0)
            std::abort(); // whole stereo frames only
    });
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length = data[at] | (std::size_t(data[at + 1]) << 8);
        at += 2;
        const std::size_t take = std::min(length, size - at);
        player.receive(fuzz::bytes(data + at, take));
        at += take;
    }
    player.drain();
    return 0;
}
