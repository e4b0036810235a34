#pragma once
#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kestrow::pulse {

// What a sink's monitor hears, less our own remote-sound playback (the streams whose role is
// Playback::role). A computer that views another while it is viewed itself would otherwise send
// the sound it plays back to where it came from. A monitor source mixes every stream of its sink
// and cannot leave one out, so while such a stream plays on the sink this records each other
// stream on its own (a monitor of one sink input) and mixes them, paced by the monitor itself.
// Without one, the monitor's own samples are used unchanged. Lives on the sound server connection's
// thread: every call with the loop locked or from its callbacks.
class OtherProgramsMix {
public:
    OtherProgramsMix(pa_context* context, pa_sample_spec spec);
    ~OtherProgramsMix();
    OtherProgramsMix(const OtherProgramsMix&) = delete;
    OtherProgramsMix& operator=(const OtherProgramsMix&) = delete;

    // Starts following the streams of the sink whose monitor `monitorIndex` is.
    void follow(std::uint32_t monitorIndex);
    // True while our own playback plays on that sink.
    bool excluding() const { return !own_.empty(); }
    // The other streams' next `frames` frames, mixed (silence where one has nothing yet).
    const float* mix(std::size_t frames);

private:
    struct Input {
        OtherProgramsMix* owner = nullptr;
        pa_stream* stream = nullptr;
        std::deque<float> samples;
    };

    static void onSource(pa_context*, const pa_source_info* info, int eol, void* data);
    static void onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data);
    static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data);
    static void onRead(pa_stream* stream, std::size_t, void* data);
    void list();
    void apply();
    void open(std::uint32_t sinkInput);
    static void close(Input& input);

    pa_context* context_;
    pa_sample_spec spec_;
    std::uint32_t sink_ = PA_INVALID_INDEX;
    std::string monitorName_;
    bool listing_ = false;
    bool listAgain_ = false;
    std::set<std::uint32_t> seenOwn_, seenOthers_;
    std::set<std::uint32_t> own_;
    std::map<std::uint32_t, std::unique_ptr<Input>> others_;
    std::vector<float> mixed_;
};

} // namespace kestrow::pulse
