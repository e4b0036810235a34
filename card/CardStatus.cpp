/*
 * Turns the card program's text lines into typed values, and its error texts into sentences for
 * the user.
 */
#include "CardStatus.h"

#include <QStringList>

namespace kestrow {

CardStatus parseCardStatus(const QString& line)
{
    const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return {};
    bool widthOk = false, heightOk = false, countOk = false;
    if (parts[0] == QLatin1String("READY") && parts.size() >= 3) {
        const int width = parts[1].toInt(&widthOk);
        const int height = parts[2].toInt(&heightOk);
        // "READY 1920 1080" is enough and leaves the rate empty; "READY 1920 x" fails the number
        // check and falls through to the empty result.
        if (widthOk && heightOk)
            return CardReady{width, height, parts.value(3)};
    } else if (parts[0] == QLatin1String("LATE") && parts.size() >= 2) {
        const int count = parts[1].toInt(&countOk);
        if (countOk)
            return CardLate{count};
    } else if (parts[0] == QLatin1String("ERROR")) {
        // Cuts off "ERROR" and one space from the untouched line, so spacing inside the message
        // survives. A bare "ERROR" gives an empty message.
        return CardError{line.mid(6)};
    }
    return {};
}

// Matches are case-sensitive and tested in order, so the first phrase found decides. An unknown
// text is quoted inside the general sentence.
QString plainCardMessage(const QString& message)
{
    if (message.contains(QLatin1String("in use")))
        return QStringLiteral("That Blackmagic output is in use by another app. Quit that app or pick a different output.");
    if (message.contains(QLatin1String("does not support")))
        return QStringLiteral("That Blackmagic output does not support this format. Pick a different format.");
    if (message.contains(QLatin1String("drivers")))
        return QStringLiteral("Blackmagic Desktop Video drivers are missing or too old on this computer.");
    return QStringLiteral("The Blackmagic output could not start (") + message + QStringLiteral(").");
}

} // namespace kestrow
