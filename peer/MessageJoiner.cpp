/*
 * Appends the pieces to one buffer while bracket depth and string state carry over between calls,
 * and parses the buffer once the depth is back to zero outside a string. The counting only finds
 * the end; the parser decides whether the text is valid.
 */
#include "MessageJoiner.h"

#include <QJsonDocument>

namespace kestrow {

void MessageJoiner::reset()
{
    pending_.clear();
    depth_ = 0;
    inString_ = false;
    escaped_ = false;
}

std::optional<QJsonObject> MessageJoiner::add(const QByteArray& piece)
{
    // With a limit of 10, 8 held bytes plus a 3-byte piece drop both.
    if (pending_.size() + piece.size() > limit_) {
        reset();
        return std::nullopt;
    }
    if (pending_.isEmpty() && !piece.trimmed().startsWith('{'))
        return std::nullopt; // no object: nothing to wait for
    pending_ += piece;
    // Only the braces outside strings count; a piece may end anywhere, even inside an escape.
    for (const char c : piece) {
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                inString_ = false;
        } else if (c == '"') {
            inString_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            --depth_;
        }
    }
    // After {"a":"} the depth is 1 and the string still open, so it waits.
    if (depth_ > 0 || inString_)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(pending_, &error);
    reset();
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

} // namespace kestrow
