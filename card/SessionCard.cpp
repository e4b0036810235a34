/*
 * Ties at most one card output to a session: starts and stops it, connects it to a display's
 * pictures and the session's sound through hooks, and remembers the choice per host. startCard
 * stops the old output before making a new one, and restoreCard repeats a remembered choice. The
 * sound delay is worked out from the measured or last stored hold-back, both at the start and at
 * each periodic correction.
 */
#include "SessionCard.h"

#include "core/KestrowEnv.h"
#include "core/Log.h"

#include <QVariantMap>

namespace kestrow {
namespace {

constexpr double defaultHeldMs = 275;
constexpr int defaultTrimMs = 100;
// What the card path adds to the picture's hold-back before the picture leaves the card.
constexpr int fixedCardDelayMs = 65;

QString memoryKey(const QString& hostId) { return QStringLiteral("cardOut.") + hostId; }

bool isInteger(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// A number the store holds on its own line comes back from the file as text ("150"), whatever
// type it was written with; only a whole decimal number counts.
std::optional<int> storedInteger(const QVariant& value)
{
    if (isInteger(value))
        return value.toInt();
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    bool ok = false;
    const int parsed = value.toString().toInt(&ok);
    return ok ? std::optional<int>(parsed) : std::nullopt;
}

} // namespace

SessionCard::SessionCard(QString hostId, Hooks hooks) : hostId_(std::move(hostId)), hooks_(std::move(hooks)) {}

// Runs the detach and sound hooks if a card is playing, so what they refer to must still exist at
// this point.
SessionCard::~SessionCard()
{
    stopCard();
}

// The first display has no number: 0 gives "screen" and 1 gives "screen1".
QString SessionCard::trackId(int display)
{
    return display == 0 ? QStringLiteral("screen") : QStringLiteral("screen") + QString::number(display);
}

int SessionCard::cardSoundTrimMs()
{
    return storedInteger(standardDefaults()->value(QStringLiteral("cardSoundTrimMs"))).value_or(defaultTrimMs);
}

// Prefers a fresh measurement, then the stored one, then the default. With nothing stored or
// measured and the default trim this is 275 + 65 + 100 = 440 ms; a measured 300.5 gives 465, as
// the fraction is cut off.
int SessionCard::cardSoundTarget(int display)
{
    auto store = standardDefaults();
    const QVariant stored = store->value(QStringLiteral("cardHeldMs"));
    bool isNumber = false;
    const double storedMs = stored.toDouble(&isNumber);
    const double held = isNumber ? storedMs : defaultHeldMs;
    double e = held;
    if (hooks_.holdBackMs)
        if (const auto measured = hooks_.holdBackMs(trackId(display)))
            e = *measured;
    // The latest measurement is what the next start uses.
    if (e != held)
        store->setValue(QStringLiteral("cardHeldMs"), e);
    return int(e + fixedCardDelayMs + cardSoundTrimMs());
}

// The old card is gone even if the new one fails to start; card_ is then empty and the remembered
// choice unchanged.
std::optional<QString> SessionCard::startCard(int display, const CardOutput::Device& device, const QString& mode)
{
    stopCard();
    auto card = std::make_shared<CardOutput>(device, mode, cardSoundTarget(display));
    std::weak_ptr<CardOutput> weakCard = card;
    std::weak_ptr<char> alive = alive_;
    // Set before start, since the program can fail right away. The weak pointers keep the card
    // from owning itself, and the comparison with card_ stops a late failure of a replaced card
    // from ending its successor.
    card->onFailure = [this, alive, weakCard](const QString& message) {
        if (!alive.lock() || !weakCard.lock() || weakCard.lock() != card_)
            return;
        stopCard();
        if (hooks_.alert)
            hooks_.alert(QStringLiteral("Blackmagic output"), message);
    };
    if (auto error = card->start())
        return error;
    card_ = card;
    cardDisplay_ = display;
    standardDefaults()->setValue(memoryKey(hostId_),
                                 QVariantMap{{"display", display}, {"device", device.name}, {"mode", mode}});
    if (hooks_.attach)
        hooks_.attach(display, card_);
    if (hooks_.routeSound)
        hooks_.routeSound([weakCard](const QByteArray& pcm16) {
            if (auto output = weakCard.lock())
                output->sendAudio(pcm16);
        });
    return std::nullopt;
}

// Pictures and sound are disconnected before the card stops. The remembered choice stays, so
// restoreCard can bring it back; only forgetCard removes it.
void SessionCard::stopCard()
{
    if (!card_)
        return;
    if (hooks_.detach)
        hooks_.detach(cardDisplay_, card_);
    if (hooks_.routeSound)
        hooks_.routeSound({});
    card_->stop();
    card_.reset();
    cardDisplay_ = -1;
}

// Takes the card off its display but leaves it running with its sound; restoreCard attaches it
// again.
void SessionCard::detachCard()
{
    if (card_ && hooks_.detach)
        hooks_.detach(cardDisplay_, card_);
}

void SessionCard::forgetCard()
{
    standardDefaults()->remove(memoryKey(hostId_));
}

// A card that is still running is only attached again, and only for its own display.
void SessionCard::restoreCard(int display)
{
    if (card_) {
        if (display == cardDisplay_ && hooks_.attach)
            hooks_.attach(display, card_);
        return;
    }
    const QVariantMap choice = standardDefaults()->value(memoryKey(hostId_)).toMap();
    const QVariant storedDisplay = choice.value("display");
    const QVariant device = choice.value("device");
    const QVariant mode = choice.value("mode");
    if (!isInteger(storedDisplay) || storedDisplay.toInt() != display || device.typeId() != QMetaType::QString
        || mode.typeId() != QMetaType::QString)
        return;
    // Runs the helper program and waits for it, so the cheap checks on the stored choice come
    // first. The output is found by name and its index taken from this new list; the first of
    // equal names wins.
    const auto devices = CardOutput::devices();
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&](const CardOutput::Device& d) { return d.name == device.toString(); });
    if (found == devices.end())
        return;
    // Another window already plays there: this one does not take it over.
    if (hooks_.outputBusyElsewhere && hooks_.outputBusyElsewhere(found->index))
        return;
    klog(QStringLiteral("card: restoring ") + found->name + QStringLiteral(" for display ")
         + QString::number(display + 1));
    if (const auto error = startCard(display, *found, mode.toString()))
        klog(QStringLiteral("card: could not restore: ") + *error);
}

void SessionCard::periodicCorrection()
{
    // Working out the target also stores a changed measurement for the next start.
    if (card_)
        card_->periodicCorrection(cardSoundTarget(cardDisplay_), cardDisplay_);
}

} // namespace kestrow
