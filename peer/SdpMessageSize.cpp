/*
 * Rewrites a session description in one pass, copying its lines and putting this side's message
 * size limit into each data-channel section.
 */
#include "SdpMessageSize.h"

#include <QStringList>

namespace kestrow {

QString withMaxMessageSize(const QString& sdp)
{
    const QString attribute = QStringLiteral("a=max-message-size:%1").arg(maxDataChannelMessage);
    const QStringList lines = sdp.split(QStringLiteral("\r\n"));
    QStringList out;
    bool inApplication = false;
    bool written = false;
    // Runs wherever a section can end: at the next "m=" line, at an empty line and after the loop.
    auto closeSection = [&] {
        if (inApplication && !written)
            out << attribute;
    };
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("m="))) {
            closeSection();
            inApplication = line.startsWith(QLatin1String("m=application"));
            written = false;
        } else if (line.isEmpty()) {
            // The text's last line break: the attribute goes before it.
            closeSection();
            // Without this reset the call after the loop would add the attribute again, behind the
            // last line break.
            inApplication = false;
            out << line;
            continue;
        }
        if (inApplication && line.startsWith(QLatin1String("a=max-message-size:"))) {
            // Repeated attributes collapse into one.
            if (!written)
                out << attribute;
            written = true;
            continue;
        }
        out << line;
    }
    closeSection();
    return out.join(QStringLiteral("\r\n"));
}

} // namespace kestrow
