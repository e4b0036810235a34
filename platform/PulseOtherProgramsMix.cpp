/*
 * Holds, while a stream with Playback::role plays on the followed sink, one recording stream for
 * each other program there, and sums their samples on request. follow() finds the sink behind a
 * monitor source; from then on a sink-input event leads to a new listing, which fills the two seen
 * sets, and apply() opens and closes recordings until they match. onRead() queues what each
 * recording delivers and mix() takes it out again. Nothing here locks, so the queues and sets rely
 * on the loop's lock.
 */
#include "PulseOtherProgramsMix.h"

#include "PulsePlayback.h"
#include "core/Log.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrow::pulse {

namespace {

// A stream that ran ahead of the monitor by more than this loses its oldest samples.
constexpr std::size_t maxAheadMs = 100;

// Our callbacks are all we need of an operation; none is started when the connection failed.
void release(pa_operation* operation)
{
    if (operation)
        pa_operation_unref(operation);
}

} // namespace

OtherProgramsMix::OtherProgramsMix(pa_context* context, pa_sample_spec spec)
    : context_(context)
    , spec_(spec)
{
}

OtherProgramsMix::~OtherProgramsMix()
{
    // The context is not owned here and its subscription would otherwise go on calling onEvent
    // with a pointer to this object.
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    for (auto& [index, input] : others_)
        close(*input);
}

void OtherProgramsMix::follow(std::uint32_t monitorIndex)
{
    release(pa_context_get_source_info_by_index(context_, monitorIndex, &onSource, this));
}

void OtherProgramsMix::onSource(pa_context* context, const pa_source_info* info, int eol, void* data)
{
    auto* self = static_cast<OtherProgramsMix*>(data);
    // The closing call carries no info, and a source that is no monitor names no sink. In both
    // cases nothing is subscribed.
    if (eol != 0 || !info || info->monitor_of_sink == PA_INVALID_INDEX)
        return;
    self->sink_ = info->monitor_of_sink;
    self->monitorName_ = info->name;
    // Subscribing comes before the first listing, so a stream that starts in between still causes
    // an event. The listing is needed for streams that already play, as they send none.
    pa_context_set_subscribe_callback(context, &onEvent, self);
    release(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
    self->list();
}

void OtherProgramsMix::onEvent(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data)
{
    static_cast<OtherProgramsMix*>(data)->list();
}

void OtherProgramsMix::list()
{
    // One listing at a time; changes meanwhile ask for one more.
    if (listing_) {
        listAgain_ = true;
        return;
    }
    // Only the seen sets are emptied; own_ keeps the last full result, so excluding() does not
    // flip while a listing is under way.
    seenOwn_.clear();
    seenOthers_.clear();
    pa_operation* operation = pa_context_get_sink_input_info_list(context_, &onSinkInput, this);
    // Without an operation no closing call would come to clear the flag, and later events could
    // never list again.
    listing_ = operation != nullptr;
    release(operation);
}

void OtherProgramsMix::onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data)
{
    auto* self = static_cast<OtherProgramsMix*>(data);
    if (eol == 0 && info) {
        // A stream moved to another sink is missing from the sets too, and apply() then closes its
        // recording.
        if (info->sink != self->sink_)
            return;
        const char* role = pa_proplist_gets(info->proplist, PA_PROP_MEDIA_ROLE);
        const bool ours = role && std::strcmp(role, Playback::role) == 0;
        (ours ? self->seenOwn_ : self->seenOthers_).insert(info->index);
        return;
    }
    // Cleared before list() can run again, which would otherwise only set listAgain_. However many
    // events came during one listing, a single further one follows.
    self->listing_ = false;
    self->apply();
    if (std::exchange(self->listAgain_, false))
        self->list();
}

void OtherProgramsMix::apply()
{
    const bool wasExcluding = excluding();
    own_ = seenOwn_;
    if (excluding() != wasExcluding)
        klog(excluding() ? QStringLiteral("host: sound capture leaves out this computer's remote sound")
                         : QStringLiteral("host: sound capture records the whole output again"));
    // With recordings of 5 and 7 and a listing of 7 and 9, 5 is closed, 7 keeps its queued samples
    // and 9 is opened below. When nothing of ours plays, all are closed.
    for (auto it = others_.begin(); it != others_.end();) {
        if (excluding() && seenOthers_.count(it->first)) {
            ++it;
            continue;
        }
        close(*it->second);
        it = others_.erase(it);
    }
    if (!excluding())
        return;
    // An index whose open() failed is not in others_, so the next listing tries it again.
    for (std::uint32_t index : seenOthers_)
        if (!others_.count(index))
            open(index);
}

void OtherProgramsMix::open(std::uint32_t sinkInput)
{
    // On the heap, because onRead keeps this address and it must not change when the pointer moves
    // into the map.
    auto input = std::make_unique<Input>();
    input->owner = this;
    input->stream = pa_stream_new(context_, "Kestrow screen sound (one program)", &spec_, nullptr);
    if (!input->stream)
        return;
    pa_stream_set_monitor_stream(input->stream, sinkInput);
    pa_stream_set_read_callback(input->stream, &onRead, input.get());
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    // Fragments of 10 ms: at 48,000 Hz stereo that is 480 frames or 3,840 bytes.
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(10'000, &spec_));
    if (pa_stream_connect_record(input->stream, monitorName_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        close(*input);
        return;
    }
    others_[sinkInput] = std::move(input);
}

void OtherProgramsMix::close(Input& input)
{
    if (!input.stream)
        return;
    // Detached first, so that no read reaches an Input about to be destroyed.
    pa_stream_set_read_callback(input.stream, nullptr, nullptr);
    pa_stream_disconnect(input.stream);
    pa_stream_unref(input.stream);
    input.stream = nullptr;
}

void OtherProgramsMix::onRead(pa_stream* stream, std::size_t, void* data)
{
    auto* input = static_cast<Input*>(data);
    const void* samples = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0)
            return;
        const auto* first = static_cast<const float*>(samples);
        if (first)
            input->samples.insert(input->samples.end(), first, first + bytes / sizeof(float));
        else // a hole is silence
            input->samples.insert(input->samples.end(), bytes / sizeof(float), 0.0f);
        pa_stream_drop(stream);
    }
    // Counted in samples, not frames: 48,000 Hz stereo gives 9,600. A queue of 9,700 is cut to its
    // newest 4,800 (50 ms), so that the next read does not have to trim again.
    const std::size_t limit = input->owner->spec_.rate * input->owner->spec_.channels * maxAheadMs / 1000;
    if (input->samples.size() > limit)
        input->samples.erase(input->samples.begin(),
                             input->samples.begin() + std::ptrdiff_t(input->samples.size() - limit / 2));
}

const float* OtherProgramsMix::mix(std::size_t frames)
{
    const std::size_t count = frames * spec_.channels;
    mixed_.assign(count, 0.0f);
    for (auto& [index, input] : others_) {
        // For 480 stereo frames, a stream with only 600 of the 960 samples adds those and leaves
        // the rest as it was. The returned buffer is overwritten by the next call.
        const std::size_t n = std::min(count, input->samples.size());
        for (std::size_t i = 0; i < n; ++i)
            mixed_[i] += input->samples[i];
        input->samples.erase(input->samples.begin(), input->samples.begin() + std::ptrdiff_t(n));
    }
    return mixed_.data();
}

} // namespace kestrow::pulse
