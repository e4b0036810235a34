#pragma once
#include <QByteArray>
#include <QJsonObject>

#include <optional>

namespace kestrow {

// Puts control messages back together. The library's SCTP hands a message larger than its
// partial-delivery point (about 64 KiB) to the data channel in several pieces, in order, with
// nothing saying where the message ends; every control message is one JSON object, so the
// message is whole once its outermost braces close. Pieces of one channel, one thread at a time.
class MessageJoiner {
public:
    explicit MessageJoiner(qsizetype limit)
        : limit_(limit)
    {
    }

    // Takes one piece as it arrived; returns the message it completes, if it completes one that
    // is a JSON object. Anything else (no object, broken, longer than the limit) is dropped.
    std::optional<QJsonObject> add(const QByteArray& piece);

    // Whether part of a message is held, waiting for the rest.
    bool waiting() const { return !pending_.isEmpty(); }

private:
    void reset();

    const qsizetype limit_;
    QByteArray pending_;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};

} // namespace kestrow
