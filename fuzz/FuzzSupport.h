#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QList>

#include <cstddef>
#include <cstdint>

// What every fuzz target shares: the process is set up as the program sets itself up (a Qt
// application object, a profile whose secrets are files), but in a private home, so the code
// under test never touches the user's own settings, secrets or log.
namespace kestrow::fuzz {

// Once, from LLVMFuzzerInitialize.
void start();

inline QByteArray bytes(const std::uint8_t* data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// The input cut into lines: a target that takes several messages reads one per line.
QList<QByteArray> lines(const std::uint8_t* data, std::size_t size);

// Runs what the code under test left on the event loop (queued calls, objects to delete), as the
// program's loop would, so nothing piles up from one input to the next.
void settle();

// The JSON object a line holds; empty when it holds none.
QJsonObject object(const QByteArray& json);

} // namespace kestrow::fuzz
