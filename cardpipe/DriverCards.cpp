// Real cards through GStreamer's decklink plugin, which loads the card maker's driver library at
// run time. The plugin is used only when that library is installed and new enough (it has the
// versioned entry point the plugin calls); otherwise the drivers count as missing.
#include "CardLayer.h"
#include "FourCC.h"
#include "ModeTable.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <mutex>

namespace kestrow::cardpipe {
namespace {

// Drops one reference when a GstPtr lets go, so a GstPtr must hold a reference of its own; a
// floating one goes through gst_object_ref_sink first.
template <typename T> struct GstUnref {
    void operator()(T* p) const { gst_object_unref(p); }
};
template <typename T> using GstPtr = std::unique_ptr<T, GstUnref<T>>;
struct CapsUnref {
    void operator()(GstCaps* p) const { gst_caps_unref(p); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

// The plugin's profile choices and the cards' four-character profile codes.
constexpr std::array<std::pair<const char*, const char*>, 5> profileNicks{{
    {"1dfd", "one-sub-device-full"},
    {"1dhd", "one-sub-device-half"},
    {"2dfd", "two-sub-devices-full"},
    {"2dhd", "two-sub-devices-half"},
    {"4dhd", "four-sub-devices-half"},
}};

// Only probes: looks up the entry point, keeps the answer and closes the library again. A missing
// library and one without the symbol both give false.
bool driverLibraryPresent()
{
    void* library = ::dlopen("libDeckLinkAPI.so", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return false;
    const bool recent = ::dlsym(library, "CreateDeckLinkIteratorInstance_0004") != nullptr;
    ::dlclose(library);
    return recent;
}

// Reads the scan type from the mode's name, so "1080i50" is interlaced and "1080p50" is not. A
// table entry with an "i" anywhere else in its name would be taken for interlaced.
bool isInterlaced(const ModeInfo& mode) { return mode.name.find('i') != std::string_view::npos; }

// Whether the output's caps (one structure per display mode it offers) include this mode.
bool capsOffer(GstCaps* caps, const ModeInfo& mode)
{
    for (guint i = 0; caps && i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        int width = 0, height = 0, num = 0, den = 0;
        if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height)
            || !gst_structure_get_fraction(s, "framerate", &num, &den))
            continue;
        const char* interlace = gst_structure_get_string(s, "interlace-mode");
        const bool interlaced = interlace && std::strcmp(interlace, "progressive") != 0;
        // Rates are compared by cross-multiplying, because one rate can be written several ways:
        // 25/1 in the caps against 25000/1000 in the table gives 25 × 1000 = 1 × 25000, a match.
        if (width == mode.width && height == mode.height && interlaced == isInterlaced(mode)
            && std::int64_t(num) * mode.frameDuration == std::int64_t(den) * mode.timeScale)
            return true;
    }
    return false;
}

// One output as a pipeline: pictures through appsrc into decklinkvideosink, sound through a
// second appsrc into decklinkaudiosink. A frame counts as completed when the sink lets go of it;
// frames the sink dropped as too late show in its statistics.
class DriverPlayout final : public CardPlayout {
public:
    DriverPlayout(int deviceNumber, CapsPtr caps) : deviceNumber_(deviceNumber), caps_(std::move(caps)) {}
    ~DriverPlayout() override
    {
        // The pipeline has to go here, in the destructor body. Members are destroyed in reverse
        // order, so handler_ and handlerMutex_ would be gone before pipeline_, and buffers it let
        // go of then would still call completed().
        stopPlayback();
        disableVideo();
    }

    bool supportsMode(std::uint32_t mode, bool) override
    {
        const ModeInfo* info = findModeByCode(mode);
        return info && capsOffer(caps_.get(), *info);
    }

    std::optional<DisplayTiming> displayTiming(std::uint32_t mode) override
    {
        const ModeInfo* info = findModeByCode(mode);
        if (!info)
            return std::nullopt;
        return DisplayTiming{info->width, info->height, info->frameDuration, info->timeScale};
    }

    bool enableVideo(std::uint32_t mode) override
    {
        const ModeInfo* info = findModeByCode(mode);
        if (!info)
            return false;
        // A new pipeline has a floating reference; sinking it makes pipeline_ the owner. The
        // elements below are handed to the bin by gst_bin_add_many, which is why their fields stay
        // raw pointers.
        pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("card"))));
        videoSrc_ = gst_element_factory_make("appsrc", nullptr);
        videoSink_ = gst_element_factory_make("decklinkvideosink", nullptr);
        if (!videoSrc_ || !videoSink_)
            return false;
        CapsPtr caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                                         info->width, "height", G_TYPE_INT, info->height, "framerate",
                                         GST_TYPE_FRACTION, int(info->timeScale), int(info->frameDuration),
                                         "interlace-mode", G_TYPE_STRING,
                                         isInterlaced(*info) ? "interleaved" : "progressive", nullptr));
        g_object_set(videoSrc_, "caps", caps.get(), "format", GST_FORMAT_TIME, nullptr);
        // gst_util_set_object_arg converts text to the property's own type, so the table's mode
        // names double as the sink's mode names; renaming one in the table would break the choice
        // here.
        gst_util_set_object_arg(G_OBJECT(videoSink_), "mode", std::string(info->name).c_str());
        gst_util_set_object_arg(G_OBJECT(videoSink_), "video-format", "8bit-bgra");
        g_object_set(videoSink_, "device-number", deviceNumber_, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_.get()), videoSrc_, videoSink_, nullptr);
        if (!gst_element_link(videoSrc_, videoSink_))
            return false;
        // Opening the sink takes the output; another program holding it makes this fail.
        return gst_element_set_state(pipeline_.get(), GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    }

    void disableVideo() override
    {
        if (pipeline_)
            gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        pipeline_.reset();
    }

    // True once enableVideo has made the sink; it says nothing about what the card can key. The
    // keyer calls set properties on that sink, so they must come after enableVideo.
    bool hasKeyer() override { return videoSink_ != nullptr; }
    bool enableKeyer(bool external) override
    {
        gst_util_set_object_arg(G_OBJECT(videoSink_), "keyer-mode", external ? "external" : "internal");
        return true;
    }
    void setKeyerLevel(int level) override { g_object_set(videoSink_, "keyer-level", level, nullptr); }
    void disableKeyer() override {}

    bool enableAudio() override
    {
        audioSrc_ = gst_element_factory_make("appsrc", nullptr);
        GstElement* sink = gst_element_factory_make("decklinkaudiosink", nullptr);
        if (!audioSrc_ || !sink)
            return false;
        CapsPtr caps(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT, 48000,
                                         "channels", G_TYPE_INT, 2, "layout", G_TYPE_STRING, "interleaved", nullptr));
        // Without timestamps each block follows the previous one: one continuous stream.
        g_object_set(audioSrc_, "caps", caps.get(), "format", GST_FORMAT_TIME, nullptr);
        g_object_set(sink, "device-number", deviceNumber_, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_.get()), audioSrc_, sink, nullptr);
        // The pipeline has already left the NULL state while the new elements are still in it, so
        // they are brought up to its state by hand.
        return gst_element_link(audioSrc_, sink) && gst_element_sync_state_with_parent(audioSrc_)
               && gst_element_sync_state_with_parent(sink);
    }
    // Nothing to undo here: the sound elements belong to the pipeline and stop with it in
    // stopPlayback or disableVideo.
    void disableAudio() override {}
    void beginAudioPreroll() override {}
    // The sound sink, like the picture sink, waits for data before playback can start.
    void endAudioPreroll() override
    {
        // With no sound scheduled the sink would keep the pipeline from reaching PLAYING, and
        // startPlayback would time out. 48 frames of 4 bytes are 1 ms of silence, counted as
        // pushed sound like any other block.
        if (pushedFrames_ == 0) {
            const std::array<std::uint8_t, 4 * 48> silence{};
            scheduleAudio(silence.data(), 48);
        }
    }

    bool scheduleAudio(const std::uint8_t* samples, std::uint32_t frames) override
    {
        if (!audioSrc_)
            return false;
        GstBuffer* buffer = gst_buffer_new_memdup(samples, std::size_t(frames) * 4);
        if (gst_app_src_push_buffer(GST_APP_SRC(audioSrc_), buffer) != GST_FLOW_OK)
            return false;
        std::lock_guard lock(soundMutex_);
        // Brings the played count up to date before the new frames are added; otherwise time that
        // passed with nothing queued would be charged against them. With 480 frames pushed and 20
        // ms gone, played stops at 480, and a new block of 480 counts as wholly buffered.
        advanceSound();
        pushedFrames_ += frames;
        return true;
    }

    std::uint32_t bufferedAudioFrames() override
    {
        // An estimate from the clock, not a reading from the sink: frames pushed less those that
        // should have played by now. Before startPlayback nothing counts as played, so this is the
        // whole preroll.
        std::lock_guard lock(soundMutex_);
        advanceSound();
        return std::uint32_t(pushedFrames_ - playedFrames_);
    }

    std::unique_ptr<CardFrame> createFrame(int width, int height) override
    {
        return std::make_unique<MemoryFrame>(std::size_t(width) * height * 4);
    }

    bool scheduleFrame(CardFrame* frame, std::int64_t displayTime, std::int64_t duration,
                       std::int64_t timeScale) override
    {
        auto* driverFrame = static_cast<MemoryFrame*>(frame);
        auto* hold = new Held{this, frame};
        // Wraps the frame's own memory instead of copying it, so the pixels must stay untouched
        // until the frame is handed back. READONLY keeps downstream elements from writing into
        // them. When the memory is freed, released() gets hold.
        GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, driverFrame->bytes(),
                                                        driverFrame->size(), 0, driverFrame->size(), hold,
                                                        &DriverPlayout::released);
        // Stream units become nanoseconds: at time scale 60000, display time 3003 is 3003 × 10^9 /
        // 60000 = 50,050,000 ns. The helper keeps the large intermediate product from overflowing.
        GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(guint64(displayTime), GST_SECOND, guint64(timeScale));
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(guint64(duration), GST_SECOND, guint64(timeScale));
        return gst_app_src_push_buffer(GST_APP_SRC(videoSrc_), buffer) == GST_FLOW_OK;
    }

    void setCompletionHandler(Completion handler) override
    {
        std::lock_guard lock(handlerMutex_);
        handler_ = std::move(handler);
    }

    // The start time is not used; each picture buffer carries its own timestamp. Pictures, and
    // sound if enabled, must have been queued first, since the sinks need data before reaching
    // PLAYING.
    bool startPlayback(std::int64_t, std::int64_t) override
    {
        if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return false;
        GstState state = GST_STATE_NULL;
        // The state change is asynchronous, so this waits up to 5 seconds for it. A timeout is not
        // reported as a failure, hence the extra check on the state reached.
        if (gst_element_get_state(pipeline_.get(), &state, nullptr, 5 * GST_SECOND) == GST_STATE_CHANGE_FAILURE
            || state != GST_STATE_PLAYING)
            return false;
        std::lock_guard lock(soundMutex_);
        soundClock_ = std::chrono::steady_clock::now();
        playing_ = true;
        return true;
    }

    void stopPlayback() override
    {
        // Cleared before the state change, so that frames the pipeline gives up while shutting
        // down reach the handler as flushed.
        playing_ = false;
        if (pipeline_)
            gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    }

private:
    struct Held {
        DriverPlayout* playout;
        CardFrame* frame;
    };

    static void released(gpointer data)
    {
        // Runs on whichever thread drops the last reference to the buffer's memory. The unique_ptr
        // takes over what scheduleFrame allocated and frees it on return.
        std::unique_ptr<Held> held(static_cast<Held*>(data));
        held->playout->completed(held->frame);
    }

    void completed(CardFrame* frame)
    {
        FrameResult result = FrameResult::completed;
        if (GstStructure* stats = nullptr; videoSink_) {
            g_object_get(videoSink_, "stats", &stats, nullptr);
            guint64 dropped = 0;
            // The sink's counter is a running total, so a rise since the last look marks this
            // frame as dropped. It tells that a drop happened, not which frame it was: a jump from
            // 3 to 5 yields one dropped result.
            if (stats && gst_structure_get_uint64(stats, "dropped", &dropped) && dropped > dropped_) {
                dropped_ = dropped;
                result = FrameResult::dropped;
            }
            if (stats)
                gst_structure_free(stats);
        }
        Completion handler;
        {
            // Copied under the lock and called outside it, so a handler may itself call
            // setCompletionHandler without deadlock.
            std::lock_guard lock(handlerMutex_);
            handler = handler_;
        }
        if (handler)
            handler(frame, playing_ ? result : FrameResult::flushed);
    }

    // Sound plays at 48 kHz from the start of playback, and never more than was given.
    void advanceSound()
    {
        if (!playing_)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Whole frames are taken and the clock moves on only by the time they stand for, so the
        // remainder counts next time: 10,010 µs give 480 frames, soundClock_ advances 10,000 µs
        // and 10 µs are left.
        const auto elapsedFrames = std::chrono::duration_cast<std::chrono::microseconds>(now - soundClock_).count()
                                   * 48 / 1000;
        soundClock_ += std::chrono::microseconds(elapsedFrames * 1000 / 48);
        playedFrames_ = std::min(pushedFrames_, playedFrames_ + elapsedFrames);
    }

    const int deviceNumber_;
    CapsPtr caps_;
    GstPtr<GstElement> pipeline_;
    GstElement* videoSrc_ = nullptr;  // owned by the pipeline
    GstElement* videoSink_ = nullptr; // owned by the pipeline
    GstElement* audioSrc_ = nullptr;  // owned by the pipeline
    std::mutex handlerMutex_;
    Completion handler_;
    guint64 dropped_ = 0;
    std::atomic<bool> playing_{false};
    std::mutex soundMutex_;
    std::chrono::steady_clock::time_point soundClock_;
    std::int64_t pushedFrames_ = 0;
    std::int64_t playedFrames_ = 0;
};

class DriverDevice final : public CardDevice {
public:
    DriverDevice(int number, std::string name, CapsPtr caps, bool hasOutput)
        : number_(number), name_(std::move(name)), caps_(std::move(caps)), hasOutput_(hasOutput)
    {
    }

    std::string displayName() override { return name_; }
    // The plugin does not pass the card's attributes on.
    CardAttributes attributes() override { return {}; }
    // Nor which profiles it offers: the list is unknown, but a profile can still be chosen.
    std::optional<std::vector<std::uint32_t>> profiles() override { return std::vector<std::uint32_t>{}; }

    bool activateProfile(std::uint32_t profile) override
    {
        const char* nick = nullptr;
        // A code that is not in profileNicks leaves nick null, and the method returns false
        // without touching the card.
        for (const auto& [code, name] : profileNicks)
            if (fourCC(code) == profile)
                nick = name;
        GstElement* sink = nick ? gst_element_factory_make("decklinkvideosink", nullptr) : nullptr;
        if (!sink)
            return false;
        GstPtr<GstElement> owned(GST_ELEMENT(gst_object_ref_sink(sink)));
        g_object_set(sink, "device-number", number_, nullptr);
        gst_util_set_object_arg(G_OBJECT(sink), "profile", nick);
        // Opening the output applies the profile.
        const bool applied = gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
        // An element must be back in NULL before its last reference goes; this also gives the
        // output back for a later playout to open.
        gst_element_set_state(sink, GST_STATE_NULL);
        return applied;
    }

    std::unique_ptr<CardPlayout> playout() override
    {
        if (!hasOutput_)
            return nullptr;
        return std::make_unique<DriverPlayout>(number_, CapsPtr(caps_ ? gst_caps_ref(caps_.get()) : nullptr));
    }

private:
    int number_;
    std::string name_;
    CapsPtr caps_;
    bool hasOutput_;
};

class DriverCards final : public CardSystem {
public:
    std::vector<std::unique_ptr<CardDevice>> devices() override
    {
        // Index by the plugin's device number, which counts every card, with output or not.
        std::vector<std::unique_ptr<CardDevice>> devices;
        GstPtr<GstDeviceProvider> provider(gst_device_provider_factory_get_by_name("decklinkdeviceprovider"));
        if (!provider)
            return devices;
        GList* list = gst_device_provider_get_devices(provider.get());
        struct Seen {
            std::string name;
            CapsPtr caps;
            bool output = false;
        };
        std::vector<Seen> seen;
        for (GList* item = list; item; item = item->next) {
            auto* device = GST_DEVICE(item->data);
            GstStructure* properties = gst_device_get_properties(device);
            guint number = 0;
            if (properties && gst_structure_get_uint(properties, "device-number", &number)) {
                // Numbers may come in any order and with gaps: 0 and 2 alone give three slots, and
                // slot 1 stays nameless and without output. The slot's position thus remains the
                // device number, which runList prints as the index.
                if (seen.size() <= number)
                    seen.resize(number + 1);
                const char* name = gst_structure_get_string(properties, "display-name");
                seen[number].name = name ? name : "";
                gchar* deviceClass = gst_device_get_device_class(device);
                if (deviceClass && std::strcmp(deviceClass, "Video/Sink/Hardware") == 0) {
                    seen[number].output = true;
                    seen[number].caps.reset(gst_device_get_caps(device));
                }
                g_free(deviceClass);
            }
            if (properties)
                gst_structure_free(properties);
        }
        g_list_free_full(list, gst_object_unref);
        for (std::size_t i = 0; i < seen.size(); ++i)
            devices.push_back(std::make_unique<DriverDevice>(int(i), seen[i].name, std::move(seen[i].caps),
                                                             seen[i].output));
        return devices;
    }
};

} // namespace

std::unique_ptr<CardSystem> openDriverCards()
{
    // The driver library is checked before GStreamer is started, so a machine without drivers is
    // answered without it. The factory lookup then covers an installation that lacks the plugin.
    if (!driverLibraryPresent())
        return nullptr;
    gst_init(nullptr, nullptr);
    GstPtr<GstElementFactory> sink(gst_element_factory_find("decklinkvideosink"));
    if (!sink)
        return nullptr;
    return std::make_unique<DriverCards>();
}

} // namespace kestrow::cardpipe
