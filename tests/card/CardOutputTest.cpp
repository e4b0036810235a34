// CardOutput driving the real cardpipe into a simulated card: what reaches the card, how the
// sound delay moves, and that no child process outlives a stop, a failure or a dying program.
#include "CardRecording.h"
#include "CardpipeRun.h"
#include "TempHome.h"
#include "TestPictures.h"
#include "Waiting.h"
#include "card/CardOutput.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <thread>

namespace kestrow {
namespace {

using test::monotonicNs;
using test::processGone;
using test::waitFor;

// Simulated cards for CardOutput's child, which inherits the environment.
class CardOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QByteArray devices = "[{\"name\": \"Sim Out\", \"record\": \"" + record.path().toUtf8()
                                   + "\", \"pictureLimit\": 20}, {\"name\": \"Sim Busy\", \"inUse\": true}]";
        bench = std::make_unique<test::CardBench>(devices);
        simulation.emplace("KESTROW_CARD_SIMULATION", bench->descriptionPath().toUtf8());
    }

    std::shared_ptr<CardOutput> startedOutput(int device, const QString& mode, int delayMs)
    {
        auto output = std::make_shared<CardOutput>(CardOutput::Device{device, "Sim", {}}, mode, delayMs);
        output->onFailure = [this](const QString& message) { failures << message; };
        EXPECT_EQ(output->start(), std::nullopt);
        return output;
    }

    QTemporaryDir record;
    std::unique_ptr<test::CardBench> bench;
    test::ScopedEnv helper{"KESTROW_CARDPIPE", test::cardpipePath().toUtf8()};
    std::optional<test::ScopedEnv> simulation;
    QStringList failures;
};

TEST_F(CardOutputTest, FindingTheProgramAndListing)
{
    const auto devices = CardOutput::devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].index, 0);
    EXPECT_EQ(devices[0].name, "Sim Out");
    EXPECT_EQ(devices[0].modes.size(), 22);
    EXPECT_EQ(devices[1].name, "Sim Busy");

    test::ScopedEnv nothing("KESTROW_CARDPIPE", QByteArray(record.path().toUtf8() + "/no-such-program"));
    EXPECT_TRUE(CardOutput::devices().empty());
    CardOutput output(devices[0], "1080p2997", 100);
    EXPECT_EQ(output.start(), QString("Could not start the Blackmagic output helper."));

    // Not set and nothing beside the test program: no helper.
    test::ScopedEnv unset("KESTROW_CARDPIPE", std::nullopt);
    EXPECT_EQ(CardOutput::helperPath(), std::nullopt);
    CardOutput missing(devices[0], "1080p2997", 100);
    EXPECT_EQ(missing.start(), QString("The Blackmagic output helper is missing from this copy of Kestrow."));
}

TEST_F(CardOutputTest, DelayIsClamped)
{
    EXPECT_EQ(CardOutput({0, "Sim", {}}, "1080p2997", -20).audioDelayMs(), 0);
    EXPECT_EQ(CardOutput({0, "Sim", {}}, "1080p2997", 2000).audioDelayMs(), 1500);
    EXPECT_EQ(CardOutput({0, "Sim", {}}, "1080p2997", 1500).audioDelayMs(), 1500);
}

// A pattern and a burst of sound enter at the same instant; the card shows the pattern fitted
// and centred on black at the mode's frame times, and plays the burst the target delay later.
TEST_F(CardOutputTest, PictureAndSoundReachTheCardInStep)
{
    constexpr int delayMs = 300;
    auto output = startedOutput(0, "1080p2997", delayMs);
    ASSERT_TRUE(waitFor([&] { return output->isReady(); }));

    std::atomic<std::int64_t> eventNs{0};
    std::atomic<bool> running{true};
    // The sound player and the video pipeline: 10 ms blocks and 30 pictures a second, in real time.
    std::thread feeder([&] {
        const auto dark = test::flatFrame(PixelFormat::I420, 1024, 768, 60);
        const auto bright = test::flatFrame(PixelFormat::I420, 1024, 768, 200);
        const QByteArray silence(480 * 4, '\0');
        QByteArray burst;
        for (int i = 0; i < 480 * 2; ++i)
            burst.append("\x88\x13", 2); // 5000
        const auto begin = std::chrono::steady_clock::now();
        for (int block = 0; running; ++block) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * block));
            // One second in, the event: the bright picture and ten blocks of sound.
            const bool event = block >= 100;
            if (block == 100)
                eventNs = monotonicNs();
            if (block % 3 == 0)
                output->pushFrame(event ? bright : dark);
            output->sendAudio(event && block < 110 ? burst : silence);
        }
    });
    const QString wav = record.path() + "/sound.wav";
    // Until the whole burst and a little after it were played.
    const bool played = waitFor([&] {
        const QVector<qint16> samples = test::wavSamples(wav);
        const qsizetype at = samples.indexOf(5000);
        return at >= 0 && samples.size() > at + 2 * 4800 * 2;
    }, 30000);
    running = false;
    feeder.join();
    ASSERT_TRUE(played);
    output->stop();
    ASSERT_TRUE(waitFor([&] { return processGone(output->processId()); }));
    EXPECT_TRUE(failures.isEmpty());

    const auto recording = test::CardRecording::read(record.path());
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->timeScale, 30000);
    EXPECT_EQ(recording->frameDuration, 1001);
    // Display times keep the mode's frame grid, and the clock shows them in real time.
    ASSERT_GE(recording->frames.size(), 40);
    for (int i = 1; i < recording->frames.size(); ++i) {
        EXPECT_EQ(recording->frames[i].displayTime % 1001, 0);
        EXPECT_GT(recording->frames[i].displayTime, recording->frames[i - 1].displayTime);
    }
    const auto& first = recording->frames.front();
    const auto& last = recording->frames.back();
    const double msPerFrame = double(last.shownNs - first.shownNs) / 1e6
                              / (double(last.displayTime - first.displayTime) / 1001.0);
    EXPECT_NEAR(msPerFrame, 1001.0 / 30.0, 5.0);

    // The first frame that shows the bright pattern: fitted (1024×768 → 1440×1080) and centred.
    const int bright = test::greyOf(200);
    const test::ShownFrame* shown = nullptr;
    for (const auto& frame : recording->frames) {
        if (frame.picture == "-")
            continue;
        const QByteArray picture = test::readFile(record.path() + "/" + frame.picture);
        const auto* bgra = reinterpret_cast<const std::uint8_t*>(picture.constData());
        if (picture.size() == 1920 * 1080 * 4 && std::abs(test::pixelAt(bgra, 1920, 960, 540).g - bright) <= 2) {
            shown = &frame;
            for (auto [x, y, grey] : {std::tuple{239, 540, 0}, {240, 540, bright}, {1679, 0, bright},
                                      {1680, 1079, 0}, {0, 0, 0}, {1919, 1079, 0}}) {
                const auto pixel = test::pixelAt(bgra, 1920, x, y);
                EXPECT_NEAR(pixel.r, grey, 2) << x << "," << y;
                EXPECT_EQ(pixel.a, 255) << x << "," << y;
            }
            break;
        }
    }
    ASSERT_NE(shown, nullptr);
    const double frameMs = 1001.0 / 30.0;
    // The picture leaves the card after its preroll of three frames (more on a loaded machine).
    const double pictureMs = double(shown->shownNs - eventNs) / 1e6;
    EXPECT_LE(pictureMs, 8 * frameMs);
    // The sound leaves it the target delay after it went in, within one frame; it can only be
    // earlier by the time the first block took to reach the card after playback began, which a
    // loaded machine makes longer.
    const QVector<qint16> samples = test::wavSamples(wav);
    const qsizetype burstAt = samples.indexOf(5000);
    ASSERT_GE(burstAt, 0);
    const double soundNs = double(recording->startNs) + double(burstAt / 2) * 1e9 / 48000.0;
    const double soundMs = (soundNs - double(eventNs)) / 1e6;
    EXPECT_LE(soundMs, delayMs + frameMs);
    EXPECT_GE(soundMs, delayMs - 3 * frameMs);
    std::printf("picture after %.1f ms, sound after %.1f ms: sound %.1f ms behind the picture\n", pictureMs,
                soundMs, soundMs - pictureMs);
    EXPECT_GT(output->framesSent(), 0);
}

TEST_F(CardOutputTest, ChangingTheDelayCutsOrInsertsSound)
{
    auto output = startedOutput(0, "1080p25", 400);
    ASSERT_TRUE(waitFor([&] { return output->isReady(); }));
    // Each sample frame carries its own number, so cuts and insertions show in the recording.
    auto numbered = [](int from, int count) {
        QByteArray block;
        for (int i = 0; i < count; ++i) {
            const qint16 value = qint16((from + i) % 30000 + 1);
            block.append(reinterpret_cast<const char*>(&value), 2).append(reinterpret_cast<const char*>(&value), 2);
        }
        return block;
    };
    output->sendAudio(numbered(0, 3000));
    output->setAudioDelay(300); // 100 ms earlier: 4,800 frames cut, over the next blocks
    output->sendAudio(numbered(3000, 3000));
    output->sendAudio(numbered(6000, 3000));
    output->setAudioDelay(400); // 100 ms later: 4,800 frames of silence
    output->sendAudio(numbered(9000, 1000));
    output->setAudioDelay(2500); // clamped to 1500
    EXPECT_EQ(output->audioDelayMs(), 1500);
    output->drain();
    // The second block was cut whole; the last change wrote 1,100 ms of silence.
    EXPECT_EQ(output->audioBlocks(), 5);
    const QString wav = record.path() + "/sound.wav";
    ASSERT_TRUE(waitFor([&] { return test::wavFrames(wav) > 48000 * 2; }));
    output->stop();
    ASSERT_TRUE(waitFor([&] { return processGone(output->processId()); }));

    QVector<qint16> played;
    const QVector<qint16> samples = test::wavSamples(wav);
    for (qsizetype i = 0; i < samples.size(); i += 2)
        played.push_back(samples[i]);
    const qsizetype start = played.indexOf(1);
    ASSERT_EQ(start, 400 * 48);
    QVector<qint16> expected;
    for (int i = 0; i < 3000; ++i)
        expected.push_back(qint16(i + 1));
    for (int i = 3000 + 3000 + 1800; i < 9000; ++i) // 3,000 of the second block and 1,800 of the third cut
        expected.push_back(qint16(i + 1));
    expected += QVector<qint16>(4800, 0);
    for (int i = 9000; i < 10000; ++i)
        expected.push_back(qint16(i + 1));
    EXPECT_EQ(played.mid(start, expected.size()), expected);
}

TEST_F(CardOutputTest, StoppingLeavesNoChild)
{
    auto output = startedOutput(0, "1080p2997", 100);
    ASSERT_TRUE(waitFor([&] { return output->isReady(); }));
    const int pid = output->processId();
    output->pushFrame(test::flatFrame(PixelFormat::NV12, 640, 360, 100));
    output->stop();
    EXPECT_FALSE(output->isReady());
    ASSERT_TRUE(waitFor([&] { return processGone(pid); }));
    // Once stopped nothing more is sent.
    output->pushFrame(test::flatFrame(PixelFormat::NV12, 640, 360, 100));
    output->sendAudio(QByteArray(400, 1));
    output->drain();
    EXPECT_LE(output->framesSent(), 1);
    EXPECT_EQ(output->audioBlocks(), 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(CardOutputTest, FramesArrivingWhileOneIsInFlightAreDropped)
{
    auto output = startedOutput(0, "1080p2997", 100);
    ASSERT_TRUE(waitFor([&] { return output->isReady(); }));
    // Far faster than a 1080p picture can be drawn and written: the output never falls behind.
    const auto frame = test::flatFrame(PixelFormat::I420, 1280, 720, 100);
    for (int i = 0; i < 50; ++i)
        output->pushFrame(frame);
    output->drain();
    EXPECT_GE(output->framesSent(), 1);
    EXPECT_LT(output->framesSent(), 50);
    output->stop();
    ASSERT_TRUE(waitFor([&] { return processGone(output->processId()); }));
}

TEST_F(CardOutputTest, DroppingAPlayingOutputLeavesNoChild)
{
    auto output = startedOutput(0, "1080p2997", 100);
    ASSERT_TRUE(waitFor([&] { return output->isReady(); }));
    const int pid = output->processId();
    output.reset();
    EXPECT_TRUE(processGone(pid));
}

TEST_F(CardOutputTest, AProgramThatDiesIsReportedOnce)
{
    auto output = startedOutput(0, "1080p2997", 100);
    ASSERT_TRUE(waitFor([&] { return output->isReady(); }));
    const int pid = output->processId();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !failures.isEmpty(); }));
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(failures, QStringList{"The Blackmagic output stopped."});
    EXPECT_FALSE(output->isReady());
    output->stop();
    QCoreApplication::processEvents();
    EXPECT_EQ(failures.size(), 1);
}

TEST_F(CardOutputTest, AnErrorLineFailsWithTheUsersMessage)
{
    auto output = startedOutput(1, "1080p2997", 100);
    ASSERT_TRUE(waitFor([&] { return !failures.isEmpty(); }));
    ASSERT_TRUE(waitFor([&] { return processGone(output->processId()); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(failures,
              QStringList{"That Blackmagic output is in use by another app. Quit that app or pick a different output."});
    EXPECT_TRUE(output->isStopped());
}

} // namespace
} // namespace kestrow
