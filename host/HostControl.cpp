// The host's dispatch of what arrives on a session's "control" channel.
#include "HostModel.h"
#include "HostSession.h"
#include "core/Log.h"

#include <cmath>

namespace kestrow {
namespace {

// A missing or non-string "t" gives an empty type, which matches no branch in control() and so
// ends up in input().
QString typeOf(const QJsonObject& message)
{
    const QJsonValue t = message.value(QLatin1String("t"));
    return t.isString() ? t.toString() : QString();
}

// The display an input message is meant for: 0 when it names none, nothing when the value is
// no display index at all (the current display stays in use).
std::optional<int> displayIndex(const QJsonObject& message)
{
    const QJsonValue disp = message.value(QLatin1String("disp"));
    if (disp.isUndefined())
        return 0;
    const double value = disp.toDouble(-1);
    // The range is checked before the conversion, as casting a double that does not fit an int is
    // undefined. 2 gives 2, while 1.5, -1, 1001 and the string "2" give nothing.
    if (!disp.isDouble() || value < 0 || value > 1000 || std::trunc(value) != value)
        return std::nullopt;
    return int(value);
}

} // namespace

void HostSession::control(const QJsonObject& message)
{
    const QString t = typeOf(message);
    if (t == QLatin1String("update"))
        updateRequest();
    else if (t == QLatin1String("clip")) {
        const QJsonValue s = message.value(QLatin1String("s"));
        // The limit counts UTF-8 bytes, not characters: "é" counts as two. Text over it is dropped
        // without an answer.
        if (s.isString() && s.toString().toUtf8().size() <= maxClipBytes)
            clipFromViewer(s.toString());
    } else if (t == QLatin1String("ping")) {
        const QJsonValue ts = message.value(QLatin1String("ts"));
        // The viewer's "ts" goes back as it came, whatever its type, or as 0 when it was missing.
        sendControl(QJsonObject{{QStringLiteral("t"), QStringLiteral("pong")},
                                {QStringLiteral("ts"), ts.isUndefined() ? QJsonValue(0) : ts},
                                {QStringLiteral("n"), qint64(injector_->count)}});
    } else if (t == QLatin1String("caps")) {
        const QJsonValue local = message.value(QLatin1String("localCursor"));
        if (local.isBool() && local.toBool())
            startViewerDrawnPointer();
    } else if (t == QLatin1String("mout")) {
        viewerPointerInside_ = false;
        updatePointer();
    } else
        input(message);
}

void HostSession::input(const QJsonObject& message)
{
    // The bounds have to be in place before handle() runs. An index without a known geometry
    // leaves those of an earlier message in use.
    if (const std::optional<int> display = displayIndex(message))
        if (const auto known = geometries_.find(*display); known != geometries_.end())
            injector_->bounds = known->second.bounds;
    injector_->handle(message);
    const QString t = typeOf(message);
    // Only the step from outside to inside updates the pointer, not every move; "mout" in
    // control() arms it again.
    if ((t == QLatin1String("mm") || t == QLatin1String("mb")) && !viewerPointerInside_) {
        viewerPointerInside_ = true;
        updatePointer();
    }
}

void HostSession::updateRequest()
{
    HostModel* model = current();
    klog(QStringLiteral("host: ") + viewerName_ + QStringLiteral(" asked this computer to update Kestrow"));
    // The answer may come long after the request. The weak pointer does not keep the session alive
    // for it, and an answer for a session that is gone or no longer current is dropped.
    const auto reply = [weak = weak_from_this()](bool found) {
        if (auto self = weak.lock(); self && self->current())
            self->sendControl(QJsonObject{{QStringLiteral("t"), QStringLiteral("updating")}, {QStringLiteral("ok"), found}});
    };
    if (auto hook = model ? model->onUpdateRequest : nullptr)
        hook(reply);
    else
        reply(false);
}

} // namespace kestrow
