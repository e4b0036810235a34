/*
 * Translates ICE candidates between JSON objects and the program's own form; reading tolerates bad
 * optional fields and gives up only when the candidate string is missing.
 */
#include "Candidate.h"

#include <QJsonValue>
#include <cmath>
#include <limits>

namespace kestrow {

std::optional<IceCandidate> candidateFromObject(const QJsonObject& object)
{
    const QJsonValue candidate = object.value(QLatin1String("candidate"));
    if (!candidate.isString())
        return std::nullopt;
    IceCandidate out;
    out.candidate = candidate.toString();
    const QJsonValue line = object.value(QLatin1String("line"));
    if (line.isDouble()) {
        const double d = line.toDouble();
        // The range is tested while the value is still a double, because converting one beyond
        // int's range is undefined; 2 is taken, while 1.5 and 1e12 leave the line at 0.
        if (std::isfinite(d) && d == std::floor(d) && d >= std::numeric_limits<int>::min()
            && d <= std::numeric_limits<int>::max())
            out.line = int(d);
    }
    const QJsonValue mid = object.value(QLatin1String("mid"));
    if (mid.isString())
        out.mid = mid.toString();
    return out;
}

QJsonObject candidateObject(const QString& candidate, int line, const QString& mid)
{
    return QJsonObject{{QLatin1String("candidate"), candidate},
                       {QLatin1String("line"), line},
                       {QLatin1String("mid"), mid}};
}

} // namespace kestrow
