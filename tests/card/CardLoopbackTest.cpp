// A host's pattern through a real peer link (encoded, sent, decoded) into CardOutput, cardpipe
// and a simulated card: the card shows it fitted and centred on black.
#include "CardRecording.h"
#include "CardpipeRun.h"
#include "TempHome.h"
#include "TestPictures.h"
#include "../peer/LoopbackPair.h"
#include "card/CardOutput.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrow {
namespace {

using test::Yuv;

const std::array<Yuv, 4> colours{{{200, 90, 160}, {60, 200, 100}, {120, 60, 60}, {30, 140, 200}}};

TEST(CardLoopback, AHostsPatternIsFittedAndCentredOnTheCard)
{
    QTemporaryDir record;
    const test::CardBench bench("[{\"name\": \"Sim\", \"record\": \"" + record.path().toUtf8()
                                + "\", \"pictureLimit\": 400}]");
    test::ScopedEnv simulation("KESTROW_CARD_SIMULATION", bench.descriptionPath().toUtf8());
    test::ScopedEnv helper("KESTROW_CARDPIPE", test::cardpipePath().toUtf8());

    test::LoopbackPair pair;
    ASSERT_TRUE(pair.host && pair.viewer);
    auto screen = pair.host->addScreenTrack();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(pair.connect());

    auto output = std::make_shared<CardOutput>(CardOutput::Device{0, "Sim", {}}, "1080p2997", 100);
    QStringList failures;
    output->onFailure = [&](const QString& message) { failures << message; };
    ASSERT_EQ(output->start(), std::nullopt);
    ASSERT_TRUE(test::waitFor([&] { return output->isReady(); }));

    // A 4:3 screen: on the 16:9 card it is pillarboxed, 1440 wide from x = 240.
    const VideoFrame sent = test::quadrants(PixelFormat::NV12, 1024, 768, colours);
    std::atomic<bool> pushing{true};
    std::thread pusher([&] {
        while (pushing) {
            screen->pushFrame(sent);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    const bool trackCame = test::waitFor([&] { return !pair.tracks.empty(); });
    if (trackCame)
        pair.tracks.front()->addRenderer(output);
    const bool shown = trackCame && test::waitFor([&] { return output->framesSent() >= 30; });
    pushing = false;
    pusher.join();
    if (trackCame)
        pair.tracks.front()->removeRenderer(output);
    ASSERT_TRUE(shown);
    output->stop();
    ASSERT_TRUE(test::waitFor([&] { return ::kill(output->processId(), 0) != 0 && errno == ESRCH; }));
    EXPECT_TRUE(failures.isEmpty());

    // What the card should show: the sent picture rendered without the link in between.
    CardPicture expected;
    ASSERT_TRUE(expected.render(sent, 1920, 1080));
    const auto recording = test::CardRecording::read(record.path());
    ASSERT_TRUE(recording);
    ASSERT_FALSE(recording->frames.isEmpty());
    const QString last = recording->frames.back().picture;
    ASSERT_NE(last, "-");
    const QByteArray picture = test::readFile(record.path() + "/" + last);
    ASSERT_EQ(picture.size(), 1920 * 1080 * 4);
    const auto* shownBgra = reinterpret_cast<const std::uint8_t*>(picture.constData());
    const std::uint8_t* expectedBgra = expected.data() + 5;
    const std::vector<std::pair<int, int>> points = {
        {240 + 360, 270}, {240 + 1080, 270}, {240 + 360, 810}, {240 + 1080, 810}, // the quadrants
        {100, 540},       {1820, 540},       {239, 10},        {1680, 1070},     // the black bars
    };
    for (const auto& [x, y] : points) {
        const auto want = test::pixelAt(expectedBgra, 1920, x, y);
        const auto got = test::pixelAt(shownBgra, 1920, x, y);
        // Lossy coding moves colours a little; black stays black.
        EXPECT_NEAR(got.b, want.b, 24) << x << "," << y;
        EXPECT_NEAR(got.g, want.g, 24) << x << "," << y;
        EXPECT_NEAR(got.r, want.r, 24) << x << "," << y;
        EXPECT_EQ(got.a, 255) << x << "," << y;
    }
    for (int i = 1; i < recording->frames.size(); ++i)
        EXPECT_EQ(recording->frames[i].displayTime - recording->frames[i - 1].displayTime, 1001);
}

} // namespace
} // namespace kestrow
