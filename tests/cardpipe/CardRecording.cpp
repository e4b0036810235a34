/*
 * Reads back what a simulated card left on disk: the text log becomes a CardRecording, the sound
 * file becomes samples or a frame count. Each call looks at the file afresh, so a test can poll
 * while the card is still playing.
 */
#include "CardRecording.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <chrono>
#include <cstring>

namespace kestrow::test {

std::int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::optional<CardRecording> CardRecording::read(const QString& dir)
{
    const QByteArray text = readFile(dir + "/frames.txt");
    // readFile() gives empty bytes for a file it cannot open, so a missing log and an empty one
    // both end here.
    if (text.isEmpty())
        return std::nullopt;
    CardRecording recording;
    for (const QByteArray& raw : text.split('\n')) {
        const QStringList parts = QString::fromUtf8(raw).split(' ', Qt::SkipEmptyParts);
        // The word count is tested before the words are used, so a short or blank line is passed
        // over instead of being indexed past its end.
        if (parts.size() == 5 && parts[0] == "start") {
            recording.width = parts[1].toInt();
            recording.height = parts[2].toInt();
            // "30000/1001" gives a time scale of 30000 and a frame duration of 1001; without the
            // slash the duration becomes 0.
            const QStringList rate = parts[3].split('/');
            recording.timeScale = rate.value(0).toLongLong();
            recording.frameDuration = rate.value(1).toLongLong();
            recording.startNs = parts[4].toLongLong();
        } else if (parts.size() == 4 && parts[0] == "frame") {
            recording.frames.push_back({parts[1].toLongLong(), parts[2], parts[3].toLongLong()});
        } else if (parts.size() == 2 && parts[0] == "dropped") {
            ++recording.dropped;
        }
    }
    return recording;
}

QVector<qint16> wavSamples(const QString& path)
{
    const QByteArray bytes = readFile(path);
    QVector<qint16> samples;
    if (bytes.size() < 44)
        return samples;
    // Integer division leaves out an odd last byte: 49 bytes hold 2 samples.
    samples.resize((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.constData() + 44, samples.size() * 2);
    return samples;
}

qint64 wavFrames(const QString& path)
{
    // A missing file has size 0, and 0 - 44 would be negative, hence the floor at 0.
    return std::max<qint64>(0, QFileInfo(path).size() - 44) / 4;
}

} // namespace kestrow::test
