/*
 * Runs screen captures against a live sway compositor and checks what comes back: the geometry in
 * the start result, the pictures that reach the sink, the computer's sound, and how often the user
 * was asked. A test first sets up the outputs, the chooser's answer or the token store, then
 * starts its capturers and polls, because results and pictures arrive in their own time. Pictures
 * are judged by known colours at fixed points, dialogs by the chooser's call count, and session
 * switches by the requests in the back end's log. The answer, the tokens and the log live outside
 * the capturers, so they have to be arranged before the start that depends on them.
 */
#include "PortalCaptureFixture.h"
#include "TestTone.h"
#include "WaylandDesktop.h"

#include <QFile>
#include <QImage>
#include <QProcess>

#include <mutex>
#include <optional>
#include <tuple>

namespace kestrow {
namespace {

using test::RecordingSink;

struct Patch {
    // In pixels of the 1920×1080 output. The checks below use it without scaling, so the pattern
    // is recognised in a full-size picture, not in a reduced one.
    QPoint centre;
    // Red in the top byte of the three, then green and blue: 0xff0000 is pure red.
    std::uint32_t rgb;
};
// The middle of each patch the test client paints, and its gray around them.
const Patch pattern[] = {{{200, 200}, 0xff0000}, {{500, 200}, 0x00ff00}, {{800, 200}, 0x0000ff},
                         {{1100, 700}, 0xffffff}, {{1800, 1000}, 0x808080}};

// Text for a failed wait: the size, then the Y, U and V found at the patches in the order of
// `pattern`, as in "1920x1080: (82,90,240) ...". A wrong size, a shifted picture and wrong colours
// can thus be told apart.
std::string describe(const VideoFrame& frame)
{
    // A wait can run out before a first picture arrives, and then there are no pixels to read.
    if (!frame.isValid())
        return "no picture";
    std::string text = std::to_string(frame.width) + "x" + std::to_string(frame.height) + ":";
    for (const auto& patch : pattern) {
        const auto seen = test::yuvAt(frame, patch.centre.x(), patch.centre.y());
        text += " (" + std::to_string(seen.y) + "," + std::to_string(seen.u) + "," + std::to_string(seen.v) + ")";
    }
    return text;
}

// True when the patches match without exception. Red, green and blue are among them, so swapped
// colour channels fail, and the spread of the points catches a picture that is cut off or
// displaced.
bool showsPattern(const VideoFrame& frame)
{
    if (!frame.isValid())
        return false;
    for (const auto& patch : pattern) {
        // Compared with a tolerance, since the picture has been through a conversion to YUV.
        if (!test::near(test::yuvAt(frame, patch.centre.x(), patch.centre.y()), test::expectedYuv(patch.rgb)))
            return false;
    }
    return true;
}

// xdg-desktop-portal-wlr before 0.8 starts no stream from a compositor that renders without a GPU
// (sway's pixman renderer offers no DMA-BUF buffers): what a machine without a render node shows.
bool portalCannotCaptureThisCompositor(const CaptureResult& result)
{
    // Null when the start succeeded, so a working capture is never taken for one to skip.
    const auto* error = std::get_if<CaptureError>(&result);
    // Code 2 is the portal's answer for a request that failed other than by the user's refusal,
    // which is code 1. It covers many causes, hence the look into the log.
    if (!error || error->domain != QLatin1String("portal") || error->code != 2)
        return false;
    QFile log(qEnvironmentVariable("KESTROW_WAYLAND_LOGS") + QStringLiteral("/portal-wlr.log"));
    // Without a readable log the answer is false, and the failed start then counts as a test
    // failure instead of a skip.
    return log.open(QIODevice::ReadOnly)
        && log.readAll().contains("unable to receive a valid format from wlr_screencopy");
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself. An empty result is not skipped: it falls through to the test's own assertion.
#define SKIP_WHEN_THE_PORTAL_CANNOT_CAPTURE(result)                                                 \
    do {                                                                                            \
        if (result && portalCannotCaptureThisCompositor(*result))                                   \
            GTEST_SKIP() << "the screen-cast portal cannot capture a compositor without a GPU here"; \
    } while (false)

class WaylandCaptureTest : public test::PortalCaptureFixture {
protected:
    void SetUp() override
    {
        KESTROW_REQUIRE_WAYLAND();
        // Created here and not with the fixture, so that nothing connects to a compositor before
        // the Wayland requirement has been checked. The window has to be up before the base set-up
        // and before any capture, or there would be no pattern to find.
        client_.emplace();
        ASSERT_TRUE(client_->ready());
        PortalCaptureFixture::SetUp();
    }

    // Keeps the window open for the whole test; as a member of the derived class it is destroyed
    // before the base fixture's members.
    std::optional<test::TestClient> client_;
};

TEST_F(WaylandCaptureTest, SharesTheOutputChosenInThePortalAndDeliversItsPicture)
{
    ScreenCapturer capturer(sink_);
    const auto result = startAndWait(capturer);
    SKIP_WHEN_THE_PORTAL_CANNOT_CAPTURE(result);
    ASSERT_TRUE(result);
    const auto* geometry = std::get_if<ScreenGeometry>(&*result);
    ASSERT_TRUE(geometry) << std::get<CaptureError>(*result).description.toStdString();
    // The bounds are the output's place in the layout, the two numbers its size in pixels. At
    // scale 1 both sizes agree.
    EXPECT_EQ(*geometry, (ScreenGeometry{QRectF(0, 0, 1920, 1080), 1920, 1080}));
    ASSERT_TRUE(test::waitFor([&] { return showsPattern(sink_->last()); })) << describe(sink_->last());
    EXPECT_EQ(sink_->last().format, PixelFormat::NV12);
    EXPECT_EQ(test::chooserCalls(), 1);
    capturer.stop();
}

TEST_F(WaylandCaptureTest, ARestoreTokenSharesAgainWithoutAsking)
{
    {
        // The inner scope destroys the first capturer before the second starts, so the second
        // cannot lean on a session that is still open.
        ScreenCapturer first(sink_);
        const auto result = startAndWait(first);
        SKIP_WHEN_THE_PORTAL_CANNOT_CAPTURE(result);
        ASSERT_TRUE(result && std::holds_alternative<ScreenGeometry>(*result));
        first.stop();
    }
    ASSERT_EQ(test::chooserCalls(), 1);
    // Checked before the second start, so that a token that was never stored shows up here and not
    // as a refused request.
    ASSERT_TRUE(screenCastToken(std::nullopt).has_value());

    // Nobody is there to choose any more: only the token can start the second session.
    test::setChooserAnswer(QStringLiteral("refuse"));
    {
        ScreenCapturer second(sink_);
        const auto result = startAndWait(second);
        ASSERT_TRUE(result);
        ASSERT_TRUE(std::holds_alternative<ScreenGeometry>(*result))
            << std::get<CaptureError>(*result).description.toStdString();
        ASSERT_TRUE(test::waitFor([&] { return showsPattern(sink_->last()); })) << describe(sink_->last());
        second.stop();
    }
    // Still the one call from the first start: the token spared the dialog altogether.
    EXPECT_EQ(test::chooserCalls(), 1);
}

TEST_F(WaylandCaptureTest, ADeclinedRequestFailsTheStartAndReadsAsNoPermission)
{
    // With a stored token the portal could restore the output without running the chooser, and the
    // refusal would never be given.
    setScreenCastTokenStore(std::nullopt);
    test::setChooserAnswer(QStringLiteral("refuse"));
    // The starting point for the check further down: the permission reads as granted until the
    // refusal.
    ASSERT_TRUE(platform::currentPermissions().screen);
    ScreenCapturer capturer(sink_);
    const auto result = startAndWait(capturer);
    ASSERT_TRUE(result);
    const auto* error = std::get_if<CaptureError>(&*result);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QStringLiteral("portal"));
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(test::chooserCalls(), 1);
    EXPECT_FALSE(platform::currentPermissions().screen);
    EXPECT_EQ(sink_->count(), 0u);

    // Asked again, the user allows it: the next request reaches the portal.
    platform::requestScreenAccess();
    // The chooser is still set to refuse and no capture has started since, so this shows that the
    // request alone lifts the remembered refusal. The real answer comes with the next start.
    EXPECT_TRUE(platform::currentPermissions().screen);
}

TEST_F(WaylandCaptureTest, TheComputersSoundComesWithTheSharedScreen)
{
    constexpr double toneHz = 660;
    test::TonePlayer tone(toneHz);
    // Guards `mono` and `rate`, which the audio callback writes while the test polls them.
    std::mutex mutex;
    std::vector<float> mono;
    int rate = 0;
    ScreenCapturer capturer(sink_);
    capturer.onAudio = [&](const AudioSampleBuffer& buffer) {
        std::lock_guard lock(mutex);
        rate = buffer.sampleRate;
        // Takes the first channel out of interleaved samples and leaves out an incomplete last
        // group. With 2 channels and 5 samples it reads indices 0 and 2; index 4 would need a
        // sixth sample.
        for (std::size_t i = 0; i + std::size_t(buffer.channels) <= buffer.samples.size(); i += std::size_t(buffer.channels))
            mono.push_back(buffer.samples[i]);
    };
    const auto result = startAndWait(capturer);
    ASSERT_TRUE(result && std::holds_alternative<ScreenGeometry>(*result));
    // A second of sound, well after the tone reached the monitor.
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard lock(mutex);
        // 72000 samples are 1.5 seconds at 48000 Hz. The last 24000 are examined, so at least the
        // first second, where the tone may still be missing, is left out.
        return mono.size() >= 72000;
    }, std::chrono::seconds(20)));
    // Stopped before the mutex is taken, so that a callback waiting for the mutex cannot hold up
    // the stop.
    capturer.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(rate, 48000);
    // Half a second of sound, enough periods of 660 Hz (330 of them) to place the frequency well
    // within the 10 Hz allowed.
    const std::vector<float> tail(mono.end() - 24000, mono.end());
    EXPECT_NEAR(test::dominantFrequency(tail, rate), toneHz, 10);
}

// What the screen-cast back end was asked, one line a request ("select cursor_mode=2 asked").
QStringList portalRequests()
{
    // The log is read from its beginning at each call, so the list grows during a test and its
    // last entry is the newest request. A log that cannot be opened gives an empty list, which a
    // polling test takes as "not yet".
    QFile log(qEnvironmentVariable("KESTROW_WAYLAND_LOGS") + QStringLiteral("/portal-backend.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QStringList requests;
    for (const QByteArray& line : log.readAll().split('\n')) {
        // The back end prints other lines to the same output, such as those for devices and input
        // events; the prefix also drops the empty piece after the final line break.
        if (line.startsWith("select "))
            requests << QString::fromUtf8(line);
    }
    return requests;
}

TEST_F(WaylandCaptureTest, LeavingThePointerOutWhileSharingSwitchesSessionsWithoutAsking)
{
    ScreenCapturer capturer(sink_);
    const auto result = startAndWait(capturer);
    ASSERT_TRUE(result && std::holds_alternative<ScreenGeometry>(*result));
    // Compares the whole list, so the log may hold no requests from before this test. In the
    // portal's terms, cursor mode 2 draws the pointer into the picture and 4 sends it as metadata.
    ASSERT_EQ(portalRequests(), QStringList{QStringLiteral("select cursor_mode=2 asked")});

    // The viewer draws the pointer itself: a session that sends the pointer as metadata takes
    // over, from the token.
    test::setChooserAnswer(QStringLiteral("refuse"));
    capturer.setCursorInVideo(false);
    ASSERT_TRUE(test::waitFor([] { return portalRequests().size() == 2; }));
    EXPECT_EQ(portalRequests().last(), QStringLiteral("select cursor_mode=4 restored"));
    // The request is logged when the sources are selected, before the new stream starts, so the
    // old session may still be delivering. Asking for more than five further pictures keeps a
    // single leftover from passing.
    const std::size_t before = sink_->count();
    EXPECT_TRUE(test::waitFor([&] { return sink_->count() > before + 5 && showsPattern(sink_->last()); }));
    EXPECT_EQ(test::chooserCalls(), 1);

    // Back again, and once more before that switch is through: the last wish wins.
    capturer.setCursorInVideo(true);
    capturer.setCursorInVideo(false);
    capturer.setCursorInVideo(true);
    // At least three, not an exact number: how many of the quick changes become requests of their
    // own depends on how far the first switch has come.
    ASSERT_TRUE(test::waitFor([] { return portalRequests().size() >= 3; }));
    // The condition never holds, so this is a plain pause. It gives a late request time to reach
    // the log before the last one is read.
    test::waitFor([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(portalRequests().last(), QStringLiteral("select cursor_mode=2 restored"));
    EXPECT_TRUE(test::waitFor([&] { return showsPattern(sink_->last()); }));
    capturer.stop();
}

bool sway(const QStringList& arguments)
{
    QProcess swaymsg;
    swaymsg.start(QStringLiteral("swaymsg"), arguments);
    // The exit code means something only after a normal exit, so a crash or a timeout also counts
    // as failure.
    return swaymsg.waitForFinished(10000) && swaymsg.exitStatus() == QProcess::NormalExit && swaymsg.exitCode() == 0;
}

// The colour in the middle of an output, as the compositor shows it now.
std::optional<std::uint32_t> outputColour(const QString& output)
{
    // A file of its own, because the test back end writes its pictures to another name in the same
    // directory.
    const QString file = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/kestrow-test-look.png");
    if (QProcess::execute(QStringLiteral("grim"), {QStringLiteral("-o"), output, file}) != 0)
        return std::nullopt;
    const QImage image(file);
    if (image.isNull())
        return std::nullopt;
    // Drops the alpha byte that QImage puts on top: 0xff336699 becomes 0x336699, which compares
    // directly with the constant below.
    return image.pixel(image.width() / 2, image.height() / 2) & 0xffffff;
}

// Has to agree with the "#336699" given to sway below, or the wait for the output would never end
// well.
constexpr std::uint32_t secondOutputColour = 0x336699;

// A second headless output of 1280×720 right of the first, filled with `secondOutputColour`.
void addSecondOutput()
{
    // A failed ASSERT here leaves just this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    ASSERT_TRUE(sway({QStringLiteral("create_output")}));
    // The first output is 1920 wide, so x = 1920 sets the new one right beside it without a gap or
    // overlap.
    ASSERT_TRUE(sway({QStringLiteral("output"), QStringLiteral("HEADLESS-2"), QStringLiteral("mode"),
                      QStringLiteral("1280x720"), QStringLiteral("position"), QStringLiteral("1920"), QStringLiteral("0"),
                      QStringLiteral("bg"), QStringLiteral("#336699"), QStringLiteral("solid_color")}));
    // A failed screenshot yields no value, which equals no colour, so polling simply goes on until
    // the background is really painted.
    ASSERT_TRUE(test::waitFor([&] { return outputColour(QStringLiteral("HEADLESS-2")) == secondOutputColour; }));
}

TEST_F(WaylandCaptureTest, SharesASecondOutputAtItsPlaceAndSizeInTheLayout)
{
    constexpr std::uint32_t colour = secondOutputColour;
    ASSERT_NO_FATAL_FAILURE(addSecondOutput());
    test::setChooserAnswer(QStringLiteral("HEADLESS-2"));

    {
        ScreenCapturer capturer(sink_);
        const auto result = startAndWait(capturer);
        ASSERT_TRUE(result);
        const auto* geometry = std::get_if<ScreenGeometry>(&*result);
        ASSERT_TRUE(geometry) << std::get<CaptureError>(*result).description.toStdString();
        EXPECT_EQ(*geometry, (ScreenGeometry{QRectF(1920, 0, 1280, 720), 1280, 720}));
    }

    // Scaled twice, the same pixels take half the room in the layout.
    ASSERT_TRUE(sway({QStringLiteral("output"), QStringLiteral("HEADLESS-2"), QStringLiteral("scale"), QStringLiteral("2")}));
    setScreenCastTokenStore(std::nullopt); // asks for the output again
    ScreenCapturer capturer(sink_);
    const auto result = startAndWait(capturer);
    ASSERT_TRUE(result);
    const auto* geometry = std::get_if<ScreenGeometry>(&*result);
    ASSERT_TRUE(geometry) << std::get<CaptureError>(*result).description.toStdString();
    // The layout size is the pixel size divided by the scale: 1280 / 2 = 640 and 720 / 2 = 360.
    // The place at x = 1920 and the picture's 1280×720 pixels stay as they were.
    EXPECT_EQ(*geometry, (ScreenGeometry{QRectF(1920, 0, 640, 360), 1280, 720}));
    ASSERT_TRUE(test::waitFor([&] {
        // Pictures are addressed in pixels, not in layout points, so the middle is still (640,
        // 360) at scale 2.
        const VideoFrame last = sink_->last();
        return last.isValid() && test::near(test::yuvAt(last, 640, 360), test::expectedYuv(colour));
    })) << describe(sink_->last());
    capturer.stop();
}

// Without X, a session's further displays are the portal's further streams: one dialog shares
// them all, each further display reads its own, and they follow the main display's session.
TEST_F(WaylandCaptureTest, OneDialogSharesEveryDisplayAndTheFurtherOnesFollowTheMainSession)
{
    constexpr std::uint32_t colour = secondOutputColour;
    ASSERT_NO_FATAL_FAILURE(addSecondOutput());
    // One output a line, as the chooser prints them. The first becomes the main display here, the
    // second the further display 1.
    test::setChooserAnswer(QStringLiteral("HEADLESS-1\nHEADLESS-2"));

    // Two displays wanted beside the main one, one more shared.
    ScreenCapturer main(sink_);
    // One more than the two chosen outputs can serve, so that display 2 is left without a stream.
    main.furtherDisplays = 2;
    auto secondSink = std::make_shared<RecordingSink>();
    ScreenCapturer second(secondSink);
    second.displayID = 1;
    ScreenCapturer third(std::make_shared<RecordingSink>());
    third.displayID = 2;
    std::optional<CaptureResult> results[3];
    main.start([&](const CaptureResult& r) { results[0] = r; });
    second.start([&](const CaptureResult& r) { results[1] = r; });
    third.start([&](const CaptureResult& r) { results[2] = r; });
    // The third result is an error, but it has to arrive: a display without a stream must be told
    // so and not be left waiting.
    ASSERT_TRUE(test::waitFor([&] { return results[0] && results[1] && results[2]; }, std::chrono::seconds(20)))
        << "started: " << bool(results[0]) << bool(results[1]) << bool(results[2]);
    EXPECT_EQ(test::chooserCalls(), 1);
    ASSERT_TRUE(std::holds_alternative<ScreenGeometry>(*results[0]));
    EXPECT_EQ(std::get<ScreenGeometry>(*results[0]), (ScreenGeometry{QRectF(0, 0, 1920, 1080), 1920, 1080}));
    ASSERT_TRUE(std::holds_alternative<ScreenGeometry>(*results[1]))
        << std::get<CaptureError>(*results[1]).description.toStdString();
    EXPECT_EQ(std::get<ScreenGeometry>(*results[1]), (ScreenGeometry{QRectF(1920, 0, 1280, 720), 1280, 720}));
    EXPECT_TRUE(std::holds_alternative<CaptureError>(*results[2]));
    EXPECT_TRUE(test::waitFor([&] { return showsPattern(sink_->last()); })) << describe(sink_->last());
    const auto showsColour = [&] {
        const VideoFrame last = secondSink->last();
        return last.isValid() && test::near(test::yuvAt(last, 640, 360), test::expectedYuv(colour));
    };
    EXPECT_TRUE(test::waitFor(showsColour)) << describe(secondSink->last());

    // A new main session (the pointer left out) brings the further display along, unasked.
    bool secondStopped = false;
    // Set before the switch, so that an end of the further display during the change of sessions
    // is noticed too.
    second.onStopped = [&](const std::optional<CaptureError>&) { secondStopped = true; };
    main.setCursorInVideo(false);
    // Taking the last entry needs a list that isn't empty; the session running by now has already
    // logged its request.
    ASSERT_TRUE(test::waitFor([] { return portalRequests().last() == QStringLiteral("select cursor_mode=4 restored"); }));
    // Past the switch, once the old session is gone: pictures still arrive.
    test::waitFor([] { return false; }, std::chrono::milliseconds(500));
    // Counted after the pause, so that what follows comes from the new session and not from the
    // old one's last pictures.
    const std::size_t before = secondSink->count();
    EXPECT_TRUE(test::waitFor([&] { return secondSink->count() > before + 5; }));
    EXPECT_FALSE(secondStopped);
    EXPECT_EQ(test::chooserCalls(), 1);

    // The main display's end is the further one's.
    main.stop();
    EXPECT_TRUE(test::waitFor([&] { return secondStopped; }));
}

// Where the desktop names a primary display (GNOME's display configuration, which the test back
// end plays here), that one is the main display, wherever the portal lists it.
TEST_F(WaylandCaptureTest, TheDesktopsPrimaryDisplayIsTheMainOne)
{
    // No background is set this time, because only the places of the displays are compared.
    ASSERT_TRUE(sway({QStringLiteral("create_output")}));
    ASSERT_TRUE(sway({QStringLiteral("output"), QStringLiteral("HEADLESS-2"), QStringLiteral("mode"),
                      QStringLiteral("1280x720"), QStringLiteral("position"), QStringLiteral("1920"), QStringLiteral("0")}));
    test::setChooserAnswer(QStringLiteral("HEADLESS-1\nHEADLESS-2"));
    // Without a name the first output chosen is the main display. With HEADLESS-2 named, the two
    // rectangles change places although the chooser's order stays the same.
    for (const auto& [primary, main, further] :
         {std::tuple{QString(), QRectF(0, 0, 1920, 1080), QRectF(1920, 0, 1280, 720)},
          std::tuple{QStringLiteral("HEADLESS-2"), QRectF(1920, 0, 1280, 720), QRectF(0, 0, 1920, 1080)}}) {
        SCOPED_TRACE(primary.toStdString());
        QFile file(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/kestrow-test-primary"));
        if (primary.isEmpty()) {
            // The back end reads this file at each query and answers with an error when it is
            // missing, as on a desktop that names no primary display.
            file.remove();
        } else {
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(primary.toUtf8());
            file.close();
        }
        ScreenCapturer first(sink_);
        first.furtherDisplays = 1;
        ScreenCapturer second(std::make_shared<RecordingSink>());
        second.displayID = 1;
        std::optional<CaptureResult> results[2];
        first.start([&](const CaptureResult& r) { results[0] = r; });
        second.start([&](const CaptureResult& r) { results[1] = r; });
        ASSERT_TRUE(test::waitFor([&] { return results[0] && results[1]; }, std::chrono::seconds(20)));
        ASSERT_TRUE(std::holds_alternative<ScreenGeometry>(*results[0]));
        ASSERT_TRUE(std::holds_alternative<ScreenGeometry>(*results[1]));
        EXPECT_EQ(std::get<ScreenGeometry>(*results[0]).bounds, main);
        EXPECT_EQ(std::get<ScreenGeometry>(*results[1]).bounds, further);
        // The further display goes first, since the end of the main one would end it as well.
        second.stop();
        first.stop();
    }
}

TEST_F(WaylandCaptureTest, AnXSessionStillCapturesFromTheXServer)
{
    if (qgetenv("DISPLAY").isEmpty())
        GTEST_SKIP() << "needs an X server: run under scripts/with-services.sh";
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    const QByteArray type = qgetenv("XDG_SESSION_TYPE");
    // Both variables are changed before the capturer exists, so that it finds an X session from
    // its construction on.
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("XDG_SESSION_TYPE", "x11");
    std::optional<CaptureResult> result;
    {
        ScreenCapturer capturer(sink_);
        result = startAndWait(capturer);
        // Waits for a picture only after a successful start; otherwise the wait would just run out
        // before the error is reported.
        if (result && std::holds_alternative<ScreenGeometry>(*result))
            test::waitFor([&] { return sink_->count() > 0; });
        capturer.stop();
    }
    // Put back before the assertions: a failing ASSERT returns at once and would leave later tests
    // in this process with the X settings.
    qputenv("WAYLAND_DISPLAY", wayland);
    qputenv("XDG_SESSION_TYPE", type);
    ASSERT_TRUE(result);
    ASSERT_TRUE(std::holds_alternative<ScreenGeometry>(*result))
        << std::get<CaptureError>(*result).description.toStdString();
    EXPECT_GT(sink_->count(), 0u);
    // Pictures from the X server: the portal was never asked.
    EXPECT_EQ(test::chooserCalls(), 0);
}

} // namespace
} // namespace kestrow
