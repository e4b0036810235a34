// cardpipe playing into a simulated card: what the card showed and played, and when.
#include "CardRecording.h"
#include "CardpipeRun.h"

#include <QThread>
#include <gtest/gtest.h>

namespace kestrow::test {
namespace {

QByteArray recordingCard(const QString& dir)
{
    return "[{\"name\": \"Sim\", \"record\": \"" + dir.toUtf8() + "\"}]";
}

// Polls until `condition` holds; the card plays in real time, so this waits on its clock.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (condition())
            return true;
        QThread::msleep(10);
    }
    return condition();
}

void writeAll(QProcess& process, const QByteArray& bytes)
{
    process.write(bytes);
    while (process.bytesToWrite() > 0 && process.state() == QProcess::Running)
        process.waitForBytesWritten(1000);
}

int finish(QProcess& process)
{
    process.closeWriteChannel();
    process.waitForFinished(30000);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString lastPicture(const QString& dir)
{
    const auto recording = CardRecording::read(dir);
    return recording && !recording->frames.isEmpty() ? recording->frames.back().picture : QString();
}

TEST(CardpipePlayback, PicturesKeepTheirDisplayTimesAndTheLatestIsShown)
{
    QTemporaryDir record;
    const CardBench bench(recordingCard(record.path()));
    auto process = bench.start({"--mode", "720p50"});
    ASSERT_EQ(waitForLine(*process, "READY"), "READY 1280 720 50000/1000");
    // Three pictures at once: the card may skip some, but never shows an older after a newer.
    for (char fill : {char(0x10), char(0x20), char(0x30)})
        writeAll(*process, videoPacket(1280, 720, fill));
    ASSERT_TRUE(waitUntil([&] {
        const QString file = lastPicture(record.path());
        return file != "-" && !file.isEmpty() && readFile(record.path() + "/" + file).startsWith(char(0x30));
    }));
    // Let the last picture repeat for a while: without new ones the card shows it again.
    const auto before = CardRecording::read(record.path());
    const qsizetype wanted = std::max<qsizetype>(before->frames.size() + 25, 30);
    ASSERT_TRUE(waitUntil([&] { return CardRecording::read(record.path())->frames.size() >= wanted; }));
    EXPECT_EQ(finish(*process), 0);

    const auto recording = CardRecording::read(record.path());
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->width, 1280);
    EXPECT_EQ(recording->height, 720);
    ASSERT_GE(recording->frames.size(), 30);
    // Before the first picture arrives the card shows black (all zero bytes).
    const QByteArray first = readFile(record.path() + "/" + recording->frames.front().picture);
    EXPECT_EQ(first, QByteArray(1280 * 720 * 4, '\0'));
    EXPECT_EQ(recording->frames.front().displayTime, 0);
    int previousFill = -1;
    QString previousFile;
    for (int i = 0; i < recording->frames.size(); ++i) {
        const ShownFrame& frame = recording->frames[i];
        EXPECT_EQ(frame.displayTime % 1000, 0);
        if (i > 0) {
            EXPECT_GT(frame.displayTime, recording->frames[i - 1].displayTime);
        }
        if (frame.picture == previousFile)
            continue;
        const QByteArray picture = readFile(record.path() + "/" + frame.picture);
        ASSERT_EQ(picture.size(), 1280 * 720 * 4);
        EXPECT_EQ(picture, QByteArray(picture.size(), picture[0]));
        EXPECT_GT(picture[0], previousFill);
        previousFill = picture[0];
        previousFile = frame.picture;
    }
    EXPECT_EQ(previousFill, 0x30);
    // Display times are the mode's frame times, and the card's clock shows them in real time.
    const ShownFrame& a = recording->frames[1];
    const ShownFrame& b = recording->frames.back();
    const double ticks = double(b.displayTime - a.displayTime) / 1000.0;
    const double msPerTick = double(b.shownNs - a.shownNs) / 1e6 / ticks;
    EXPECT_NEAR(msPerTick, 20.0, 4.0);
}

TEST(CardpipePlayback, SoundStartsBehindThePictureByTheDelay)
{
    QTemporaryDir record;
    const CardBench bench(recordingCard(record.path()));
    auto process = bench.start({"--mode", "1080p25", "--audio", "--audio-delay", "1000"});
    ASSERT_FALSE(waitForLine(*process, "READY").isEmpty());
    QByteArray tone;
    for (int i = 0; i < 4800 * 2; ++i)
        tone.append("\xe8\x03", 2); // 1000
    writeAll(*process, audioPacket(tone));
    const QString wav = record.path() + "/sound.wav";
    ASSERT_TRUE(waitUntil([&] { return wavFrames(wav) > 48000 + 4800 + 2400; }));
    EXPECT_EQ(finish(*process), 0);

    const QVector<qint16> samples = wavSamples(wav);
    qsizetype firstSound = samples.indexOf(1000);
    // A second of silence first, then the whole block without a gap.
    EXPECT_EQ(firstSound, 48000 * 2);
    EXPECT_EQ(samples.mid(firstSound, 4800 * 2), QVector<qint16>(4800 * 2, 1000));
    EXPECT_EQ(samples.value(firstSound + 4800 * 2), 0);
}

TEST(CardpipePlayback, SoundBeyondTwoSecondsOfBufferIsDropped)
{
    QTemporaryDir record;
    const CardBench bench(recordingCard(record.path()));
    // Three seconds of lead-in silence: more than the card may hold, for about a second.
    auto process = bench.start({"--audio", "--audio-delay", "3000"});
    ASSERT_FALSE(waitForLine(*process, "READY").isEmpty());
    writeAll(*process, audioPacket(QByteArray(4800 * 4, 7)));
    const QString wav = record.path() + "/sound.wav";
    ASSERT_TRUE(waitUntil([&] { return wavFrames(wav) > 48000 * 1.2; }));
    writeAll(*process, audioPacket(QByteArray(4800 * 4, 9)));
    ASSERT_TRUE(waitUntil([&] { return wavFrames(wav) > 48000 * 3.2; }));
    EXPECT_EQ(finish(*process), 0);

    const QVector<qint16> samples = wavSamples(wav);
    EXPECT_EQ(samples.indexOf(0x0707), -1);
    EXPECT_EQ(samples.indexOf(0x0909), 144000 * 2);
}

TEST(CardpipePlayback, LateFramesAreCountedAfterPackets)
{
    const CardBench bench(R"j([{"name": "Struggling", "dropEvery": 4}])j");
    auto process = bench.start({"--mode", "720p60", "--audio"});
    ASSERT_FALSE(waitForLine(*process, "READY").isEmpty());
    // Late counts are reported only after a packet, and only when they changed.
    QStringList late;
    while (late.size() < 3) {
        writeAll(*process, audioPacket({}));
        process->waitForReadyRead(100);
        while (process->canReadLine())
            late << QString::fromUtf8(process->readLine()).trimmed();
        ASSERT_EQ(process->state(), QProcess::Running);
    }
    EXPECT_EQ(finish(*process), 0);
    int previous = 0;
    for (const QString& line : late) {
        ASSERT_TRUE(line.startsWith("LATE ")) << line.toStdString();
        const int count = line.mid(5).toInt();
        EXPECT_GT(count, previous);
        previous = count;
    }
}

TEST(CardpipePlayback, AnOutputPlaysForOneProgramAtATime)
{
    QTemporaryDir record;
    const CardBench bench(recordingCard(record.path()));
    auto first = bench.start({});
    ASSERT_FALSE(waitForLine(*first, "READY").isEmpty());
    const CardpipeResult second = bench.run({});
    EXPECT_EQ(second.lines, QStringList{"ERROR could not enable video output (device in use by another app?)"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(finish(*first), 0);
    // Once the first has stopped in order, the output is free again.
    EXPECT_EQ(bench.run({}).exitCode, 0);
}

} // namespace
} // namespace kestrow::test
