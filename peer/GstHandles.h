#pragma once
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <QString>
#include <utility>

namespace kestrow::gst {

// Owning handles for GStreamer and GLib objects: one reference (or one allocation) each, released
// exactly once, movable, never copied implicitly.
template <typename T, void (*Release)(T*)>
class Handle {
public:
    Handle() = default;
    // Takes over a reference the caller owns (a "transfer full" result).
    explicit Handle(T* owned) : p_(owned) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* release() { return std::exchange(p_, nullptr); }
    void reset(T* owned = nullptr)
    {
        if (p_)
            Release(p_);
        p_ = owned;
    }
    // For out-parameters such as GError** or a "transfer full" gchar**.
    T** out()
    {
        reset();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

namespace detail {
template <typename T> void unrefObject(T* p) { gst_object_unref(p); }
template <typename T> void unrefGObject(T* p) { g_object_unref(p); }
inline void freeString(gchar* p) { g_free(p); }
inline void freeError(GError* p) { g_error_free(p); }
inline void freeStructure(GstStructure* p) { gst_structure_free(p); }
inline void unrefCaps(GstCaps* p) { gst_caps_unref(p); }
inline void unrefBuffer(GstBuffer* p) { gst_buffer_unref(p); }
inline void unrefSample(GstSample* p) { gst_sample_unref(p); }
inline void unrefPromise(GstPromise* p) { gst_promise_unref(p); }
inline void freeSdp(GstSDPMessage* p) { gst_sdp_message_free(p); }
inline void freeDescription(GstWebRTCSessionDescription* p) { gst_webrtc_session_description_free(p); }
} // namespace detail

// A GstObject (element, pad, bin, transceiver, data channel…).
template <typename T> using ObjectRef = Handle<T, detail::unrefObject<T>>;
// A plain GObject.
template <typename T> using GObjectRef = Handle<T, detail::unrefGObject<T>>;
using ElementRef = ObjectRef<GstElement>;
using PadRef = ObjectRef<GstPad>;
using String = Handle<gchar, detail::freeString>;
using Error = Handle<GError, detail::freeError>;
using StructureRef = Handle<GstStructure, detail::freeStructure>;
using CapsRef = Handle<GstCaps, detail::unrefCaps>;
using BufferRef = Handle<GstBuffer, detail::unrefBuffer>;
using SampleRef = Handle<GstSample, detail::unrefSample>;
using PromiseRef = Handle<GstPromise, detail::unrefPromise>;
using SdpRef = Handle<GstSDPMessage, detail::freeSdp>;
using DescriptionRef = Handle<GstWebRTCSessionDescription, detail::freeDescription>;

// A new reference to an object the caller does not own ("transfer none").
template <typename T> ObjectRef<T> addRef(T* borrowed)
{
    return ObjectRef<T>(borrowed ? static_cast<T*>(gst_object_ref(borrowed)) : nullptr);
}

// A new reference to a plain GObject the caller does not own.
template <typename T> GObjectRef<T> addGRef(T* borrowed)
{
    return GObjectRef<T>(borrowed ? static_cast<T*>(g_object_ref(borrowed)) : nullptr);
}

// Creates an element; empty when the factory is not installed.
inline ElementRef makeElement(const char* factory, const char* name = nullptr)
{
    GstElement* e = gst_element_factory_make(factory, name);
    return ElementRef(e ? static_cast<GstElement*>(gst_object_ref_sink(e)) : nullptr);
}

inline bool hasFactory(const char* factory)
{
    GstElementFactory* f = gst_element_factory_find(factory);
    if (!f)
        return false;
    gst_object_unref(f);
    return true;
}

inline bool hasProperty(gpointer object, const char* name)
{
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

inline QString text(const gchar* s) { return s ? QString::fromUtf8(s) : QString(); }

// A signal connection whose closure holds `Data` (released when disconnected or when the object
// goes away). Handlers receive `Data*` as their user data.
template <typename Data>
gulong connect(gpointer instance, const char* signal, GCallback handler, Data data)
{
    return g_signal_connect_data(instance, signal, handler, new Data(std::move(data)),
                                 [](gpointer d, GClosure*) { delete static_cast<Data*>(d); },
                                 GConnectFlags(0));
}

} // namespace kestrow::gst
