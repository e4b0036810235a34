#pragma once
#include <QJsonObject>
#include <QString>
#include <optional>

namespace kestrow {

// A remote ICE candidate as read from a candidate object ("candidate", "line", "mid").
struct IceCandidate {
    QString candidate;
    int line = 0;
    std::optional<QString> mid;
};

// Nothing unless "candidate" is a string; "line" is 0 unless it is an integer; "mid" is none
// unless it is a string.
std::optional<IceCandidate> candidateFromObject(const QJsonObject& object);

// The object a local candidate leaves in: "mid" is "" when the library gives none.
QJsonObject candidateObject(const QString& candidate, int line, const QString& mid);

} // namespace kestrow
