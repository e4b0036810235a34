#include "Injector.h"

#include "UsKeyTable.h"
#include "core/Clock.h"
#include "platform/DesktopSession.h"
#include "platform/MacKeyCodes.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace kestrow {
namespace {

// A field read as a whole number: its default when missing or not a number, nothing when the
// number lies outside [low, high] or has a fraction (such a message is not injected at all, so
// it can never become another key or button).
struct WholeNumber {
    bool valid = true;
    double value = 0;
};

WholeNumber whole(const QJsonObject& message, const char* key, double fallback, double low, double high)
{
    const QJsonValue field = message.value(QLatin1String(key));
    if (!field.isDouble())
        return {true, fallback};
    const double value = field.toDouble();
    if (!(value >= low && value <= high) || std::trunc(value) != value)
        return {false, 0};
    return {true, value};
}

double number(const QJsonObject& message, const char* key)
{
    const QJsonValue field = message.value(QLatin1String(key));
    return field.isDouble() ? field.toDouble() : 0;
}

bool isTrue(const QJsonObject& message, const char* key)
{
    const QJsonValue field = message.value(QLatin1String(key));
    return field.isBool() && field.toBool();
}

// The flag set of "f": a number from 0 below 2^64, its fraction dropped.
std::optional<std::uint64_t> flagsOf(const QJsonObject& message)
{
    const double value = number(message, "f");
    if (!(value >= 0 && value < 18446744073709551616.0))
        return std::nullopt;
    return std::uint64_t(value);
}

// A scroll amount, truncated towards zero, when it fits 32 signed bits.
std::optional<std::int32_t> scrollAmount(const QJsonObject& message, const char* key)
{
    const double value = std::trunc(number(message, key));
    if (!(value >= -2147483648.0 && value <= 2147483647.0))
        return std::nullopt;
    return std::int32_t(value);
}

// The first character of `text` when it is a single Unicode scalar (not "e" + combining accent).
std::optional<char32_t> firstCharacter(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = graphemes.toNextBoundary();
    const std::u32string first = text.left(end < 0 ? text.size() : end).toStdU32String();
    if (first.size() != 1)
        return std::nullopt;
    return first.front();
}

// Text goes with a key unless a shortcut modifier is held or the key is a special one (control
// characters, the private range of function and arrow keys).
bool attachesText(const QString& text, std::uint64_t flags)
{
    if (flags & (macflag::control | macflag::command) || text.isEmpty())
        return false;
    const char32_t first = text.toStdU32String().front();
    return !(first < 0x20 || first == 0x7f || (first >= 0xF700 && first <= 0xF8FF));
}

} // namespace

std::unique_ptr<wayland::InputInjector> waylandInjector()
{
    if (platform::currentDesktopSession() != platform::DesktopSession::wayland)
        return nullptr;
    return std::make_unique<wayland::InputInjector>();
}

Injector::Injector()
    : wayland_(waylandInjector())
    , bounds(input([](auto& in) { return in.mainBounds(); }))
{
}

void Injector::handle(const QJsonObject& message)
{
    const QString type = message.value(QLatin1String("t")).toString();
    if (type == QLatin1String("mm"))
        mouseMove(message);
    else if (type == QLatin1String("mb"))
        mouseButton(message);
    else if (type == QLatin1String("sc"))
        scroll(message);
    else if (type == QLatin1String("k"))
        key(message);
    else if (type == QLatin1String("fl"))
        modifier(message);
    else
        return;
    // Counted also when nothing could be injected.
    ++count;
}

QPointF Injector::point(const QJsonObject& message)
{
    const double x = std::clamp(number(message, "x"), 0.0, 1.0);
    const double y = std::clamp(number(message, "y"), 0.0, 1.0);
    // x = 1 lands on the last column, not beyond the display.
    const QPointF p(bounds.left() + x * (bounds.width() - 1), bounds.top() + y * (bounds.height() - 1));
    lastPoint = p;
    lastPointAt = Clock::current().monotonicMs();
    return p;
}

void Injector::mouseMove(const QJsonObject& message)
{
    // With a button held the X server makes the motion a drag by itself.
    const QPointF p = point(message);
    input([&](auto& in) { in.moveTo(p); });
}

void Injector::mouseButton(const QJsonObject& message)
{
    const QPointF p = point(message);
    const WholeNumber b = whole(message, "b", 0, 0, 4294967295.0);
    if (!b.valid)
        return;
    const auto button = std::uint32_t(b.value);
    const bool down = isTrue(message, "d");
    // The click count ("c") needs no passing on: X clients count clicks from the event times.
    input([&](auto& in) { in.moveTo(p); });
    if (wayland_ ? !wayland::InputInjector::evdevButton(button) : !x11::InputInjector::xButton(button))
        return;
    if (down)
        buttons_.insert(button);
    else
        buttons_.erase(button);
    input([&](auto& in) { in.button(button, down); });
}

void Injector::scroll(const QJsonObject& message)
{
    const auto dx = scrollAmount(message, "dx");
    const auto dy = scrollAmount(message, "dy");
    if (!dx || !dy)
        return;
    input([&](auto& in) { in.scroll(*dx, *dy); });
}

void Injector::key(const QJsonObject& message)
{
    const WholeNumber c = whole(message, "c", 0, 0, 65535);
    auto f = flagsOf(message);
    if (!c.valid || !f)
        return;
    auto code = std::uint16_t(c.value);
    const bool down = isTrue(message, "d");
    const QJsonValue text = message.value(QLatin1String("s"));
    const QString s = text.isString() ? text.toString() : QString();

    if (isTrue(message, "syn") && !s.isEmpty()) {
        if (const auto character = firstCharacter(s)) {
            if (const auto us = usKey(*character)) {
                code = us->code;
                if (us->shift)
                    *f |= macflag::shift;
            }
        }
    }
    if (down)
        keysDown_.insert(code);
    else
        keysDown_.erase(code);

    // The viewer's text is typed as it is, whatever this computer's layout; shortcuts and
    // special keys follow the key position. A key that gives the same text here is held like any
    // other, so that keys held to act (space to pan, a game's movement keys) work.
    if (down && attachesText(s, *f)) {
        if (!input([&](auto& in) { return in.pressIfItTypes(code, s, *f); }))
            input([&](auto& in) { in.type(s); });
    } else {
        input([&](auto& in) { in.key(code, down, *f); });
    }
}

void Injector::modifier(const QJsonObject& message)
{
    const WholeNumber c = whole(message, "c", 0, 0, 65535);
    const auto f = flagsOf(message);
    if (!c.valid || !f)
        return;
    const auto code = std::uint16_t(c.value);
    const bool down = isTrue(message, "d");
    flags_ = *f;
    if (down)
        keysDown_.insert(code);
    else
        keysDown_.erase(code);
    input([&](auto& in) { in.modifier(code, down); });
}

void Injector::releaseAll()
{
    for (std::uint16_t code : keysDown_)
        input([&](auto& in) { in.key(code, false, 0); });
    keysDown_.clear();
    // A button is released wherever the pointer is now.
    for (std::uint32_t button : buttons_)
        input([&](auto& in) { in.button(button, false); });
    buttons_.clear();
    // Letting go of the modifier keys above cleared the X modifier state too.
    flags_ = 0;
}

} // namespace kestrow
