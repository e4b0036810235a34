// Control messages put back together from the pieces the library's SCTP delivers.
#include "peer/MessageJoiner.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace kestrow {
namespace {

QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Cuts a message into pieces of `size` bytes, as partial delivery does.
std::vector<QByteArray> cut(const QByteArray& message, qsizetype size)
{
    std::vector<QByteArray> pieces;
    for (qsizetype at = 0; at < message.size(); at += size)
        pieces.push_back(message.mid(at, size));
    return pieces;
}

TEST(MessageJoiner, AMessageInPiecesComesOutWholeOnceWhateverItsTextHolds)
{
    // Braces, quotes and backslashes inside the text, and a cut inside an escape and inside a
    // multi-byte character.
    const QString tricky = QStringLiteral("{ } [ \" \\ \\\" ü · ✓ }}}") + QString(200'000, QLatin1Char('x'));
    const QJsonObject clip{{QStringLiteral("t"), QStringLiteral("clip")}, {QStringLiteral("s"), tricky}};
    const QByteArray whole = json(clip);
    for (const qsizetype size : {qsizetype(66'304), qsizetype(7), qsizetype(1)}) {
        MessageJoiner joiner(1'000'000);
        const auto pieces = cut(whole, size);
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
            ASSERT_FALSE(joiner.add(pieces[i])) << "piece " << i << " of size " << size;
        EXPECT_TRUE(joiner.waiting());
        EXPECT_EQ(joiner.add(pieces.back()), clip) << size;
        EXPECT_FALSE(joiner.waiting());
        // The next small message is its own.
        EXPECT_EQ(joiner.add(R"({"t":"ping","ts":1})"), (QJsonObject{{"t", "ping"}, {"ts", 1}}));
    }
}

TEST(MessageJoiner, WhatIsNoObjectOrTooLongIsDroppedAndTheNextMessageStillArrives)
{
    const QByteArray ping = R"({"t":"ping"})";
    const QJsonObject pingObject{{"t", "ping"}};
    struct Case {
        const char* what;
        std::vector<QByteArray> before;
    };
    const std::vector<Case> cases = {
        {"an array", {"[1,2]"}},
        {"a bare text", {"hello"}},
        {"an empty message", {""}},
        {"braces that close too often", {"{}}"}},
        {"broken inside balanced braces", {R"({"t":})"}},
        {"longer than the limit in pieces", {R"({"s":")" + QByteArray(60, 'x'), QByteArray(60, 'x') + R"("})"}},
        {"longer than the limit at once", {R"({"s":")" + QByteArray(200, 'x') + R"("})"}},
    };
    for (const Case& c : cases) {
        MessageJoiner joiner(100);
        for (const QByteArray& piece : c.before)
            EXPECT_FALSE(joiner.add(piece)) << c.what;
        EXPECT_FALSE(joiner.waiting()) << c.what;
        EXPECT_EQ(joiner.add(ping), pingObject) << c.what;
    }
}

} // namespace
} // namespace kestrow
