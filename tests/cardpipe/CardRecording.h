#pragma once
#include <QByteArray>
#include <QString>
#include <QVector>
#include <cstdint>
#include <optional>

namespace kestrow::test {

// What a simulated card wrote while it played: frames.txt, its pictures and sound.wav.
struct ShownFrame {
    qint64 displayTime = 0;
    QString picture; // file name, "-" when not kept
    qint64 shownNs = 0;
};

struct CardRecording {
    int width = 0;
    int height = 0;
    qint64 timeScale = 0;
    qint64 frameDuration = 0;
    qint64 startNs = 0;
    QVector<ShownFrame> frames;
    int dropped = 0;

    static std::optional<CardRecording> read(const QString& dir);
};

QByteArray readFile(const QString& path);
// Now on the clock the simulated card records with (the system's monotonic clock).
std::int64_t monotonicNs();
// The interleaved 16-bit samples of a WAV file written by the simulated card (after its header).
QVector<qint16> wavSamples(const QString& path);
// Sample frames (4 bytes) the WAV file holds so far.
qint64 wavFrames(const QString& path);

} // namespace kestrow::test
