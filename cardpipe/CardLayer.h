#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrow::cardpipe {

// The small card layer cardpipe plays through. One back end drives real cards, another simulates
// them; both offer the same steps, in the order a playout sets them up.

struct DisplayTiming {
    int width = 0;
    int height = 0;
    std::int64_t frameDuration = 0;
    std::int64_t timeScale = 0;
};

// What a card reports about itself; zeros and false where it does not say.
struct CardAttributes {
    std::int64_t subDevice = 0;
    std::int64_t group = 0;
    std::uint32_t profile = 0;
    std::uint32_t duplex = 0;
    bool keyInternal = false;
    bool keyExternal = false;
};

// One picture buffer the output owns: BGRA, rows of width × 4 bytes.
class CardFrame {
public:
    virtual ~CardFrame() = default;
    virtual std::uint8_t* bytes() = 0;
};

// A frame in ordinary memory, for back ends that hand pictures on by copy or by reference.
class MemoryFrame final : public CardFrame {
public:
    explicit MemoryFrame(std::size_t size) : bytes_(size, 0) {}
    std::uint8_t* bytes() override { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

enum class FrameResult { completed, displayedLate, dropped, flushed };

// One card's output side.
class CardPlayout {
public:
    using Completion = std::function<void(CardFrame*, FrameResult)>;

    virtual ~CardPlayout() = default;
    // Whether the output can show this mode in BGRA without conversion (with keying if asked).
    virtual bool supportsMode(std::uint32_t mode, bool keying) = 0;
    virtual std::optional<DisplayTiming> displayTiming(std::uint32_t mode) = 0;
    virtual bool enableVideo(std::uint32_t mode) = 0;
    virtual void disableVideo() = 0;

    virtual bool hasKeyer() = 0;
    virtual bool enableKeyer(bool external) = 0;
    virtual void setKeyerLevel(int level) = 0;
    virtual void disableKeyer() = 0;

    // 48 kHz, 16-bit, 2 channels, one continuous stream.
    virtual bool enableAudio() = 0;
    virtual void disableAudio() = 0;
    virtual void beginAudioPreroll() = 0;
    virtual void endAudioPreroll() = 0;
    // Appends sample frames (4 bytes each) to the sound being played.
    virtual bool scheduleAudio(const std::uint8_t* samples, std::uint32_t frames) = 0;
    virtual std::uint32_t bufferedAudioFrames() = 0;

    virtual std::unique_ptr<CardFrame> createFrame(int width, int height) = 0;
    // The frame stays the output's until the completion handler gives it back.
    virtual bool scheduleFrame(CardFrame* frame, std::int64_t displayTime, std::int64_t duration,
                               std::int64_t timeScale) = 0;
    // Called on the output's own thread, once for each scheduled frame.
    virtual void setCompletionHandler(Completion handler) = 0;
    virtual bool startPlayback(std::int64_t startTime, std::int64_t timeScale) = 0;
    virtual void stopPlayback() = 0;
};

class CardDevice {
public:
    virtual ~CardDevice() = default;
    virtual std::string displayName() = 0;
    virtual CardAttributes attributes() = 0;
    // nullopt when the device has no selectable profiles.
    virtual std::optional<std::vector<std::uint32_t>> profiles() = 0;
    virtual bool activateProfile(std::uint32_t profile) = 0;
    // nullptr when the device has no output.
    virtual std::unique_ptr<CardPlayout> playout() = 0;
};

// Every card the drivers see, in enumeration order.
class CardSystem {
public:
    virtual ~CardSystem() = default;
    virtual std::vector<std::unique_ptr<CardDevice>> devices() = 0;
};

// The simulated cards when KESTROW_CARD_SIMULATION names a description file, else the real cards
// when the card maker's driver library is installed, else nullptr ("drivers missing").
std::unique_ptr<CardSystem> openCardSystem();

std::unique_ptr<CardSystem> openSimulatedCards(const std::string& descriptionPath);
// nullptr when the driver library is missing.
std::unique_ptr<CardSystem> openDriverCards();

} // namespace kestrow::cardpipe
