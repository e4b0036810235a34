/*
 * Reads video from real PipeWire nodes and checks the pictures, the end of a stream and the
 * pointer metadata. A test first starts a source and waits for its node id, then opens a stream on
 * a fresh daemon connection and waits for callbacks to fill in local variables. Those callbacks
 * may run while the test's own thread is waiting, so what they share is atomic or under a mutex.
 */
#include "host/PictureConverter.h"
#include "TestSupport.h"
#include "PointerSource.h"
#include "WaylandDesktop.h"
#include "platform/PipeWireVideoStream.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>

namespace kestrow {
namespace {

// Written as red, green, blue. The source is started with it and the expected YUV value is
// computed from it, so the two cannot drift apart.
constexpr std::uint32_t colour = 0x3366cc;

// A PipeWire video source of one colour, as a screen-cast stream would be.
class TestSource {
public:
    TestSource()
    {
        // The colour is padded to six hex digits behind an opaque alpha, giving 0xff3366cc. With
        // mode=provide the sink offers a node that others can connect to, and the node.name set
        // here is what node() searches for.
        process_.start(QStringLiteral("gst-launch-1.0"),
                       {QStringLiteral("-q"), QStringLiteral("videotestsrc"), QStringLiteral("pattern=solid-color"),
                        QStringLiteral("foreground-color=0xff%1").arg(colour, 6, 16, QLatin1Char('0')),
                        QStringLiteral("is-live=true"), QStringLiteral("!"),
                        QStringLiteral("video/x-raw,format=BGRx,width=1920,height=1080,framerate=30/1"),
                        QStringLiteral("!"), QStringLiteral("pipewiresink"), QStringLiteral("mode=provide"),
                        QStringLiteral("stream-properties=props,node.name=kestrow-test-source,media.class=Video/Source")});
    }
    ~TestSource()
    {
        // A live source has no end of its own, so the process is killed and then waited for.
        process_.kill();
        process_.waitForFinished(5000);
    }
    // The node's id, once PipeWire lists it.
    std::optional<std::uint32_t> node()
    {
        std::optional<std::uint32_t> id;
        // The node appears some time after the process starts, so each try takes a new dump.
        // Output that is not valid JSON reads as an empty array and simply leads to another try; a
        // timeout gives nullopt.
        test::waitFor([&] {
            QProcess dump;
            dump.start(QStringLiteral("pw-dump"), QStringList());
            dump.waitForFinished(5000);
            for (const QJsonValue& object : QJsonDocument::fromJson(dump.readAllStandardOutput()).array()) {
                const QJsonObject props = object[QLatin1String("info")][QLatin1String("props")].toObject();
                if (props[QLatin1String("node.name")].toString() == QLatin1String("kestrow-test-source"))
                    id = std::uint32_t(object[QLatin1String("id")].toInt());
            }
            return id.has_value();
        });
        return id;
    }

private:
    QProcess process_;
};

// A connection to the PipeWire daemon, as the portal hands one out.
wayland::UniqueFd connectToPipeWire()
{
    // SOCK_CLOEXEC keeps the connection from being inherited by programs the tests start.
    wayland::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = qgetenv("XDG_RUNTIME_DIR") + "/pipewire-0";
    // The address was zeroed and one byte is held back, so the path stays terminated even if it
    // had to be cut.
    std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

TEST(PipeWireStreamTest, ReadsTheNodesPicturesAndConvertsThemLikeAnyCapture)
{
    KESTROW_REQUIRE_WAYLAND();
    TestSource source;
    const auto node = source.node();
    ASSERT_TRUE(node);

    std::mutex mutex;
    std::optional<QSize> format;
    VideoFrame last;
    std::atomic<int> pictures{0};
    // A width of 960 halves 1920 x 1080 to 960 x 540, the size checked at the end.
    PictureConverter converter(captureSize(1920, 1080, 960)); // scaled down on the way
    pipewire::VideoStream::Callbacks callbacks;
    callbacks.onFormat = [&](QSize size) {
        std::lock_guard lock(mutex);
        format = size;
    };
    callbacks.onPicture = [&](const pipewire::Picture& picture) {
        // Conversion happens inside the callback, before the lock is taken, so the test's thread
        // is not held up by it; just the finished frame is stored.
        const VideoFrame frame = converter.convert(picture.bgrx, picture.stride, picture.width, picture.height);
        std::lock_guard lock(mutex);
        last = frame;
        ++pictures;
    };
    QString error;
    // The stream is declared after everything its callbacks refer to, so it is destroyed before
    // those variables.
    auto stream = pipewire::VideoStream::open(connectToPipeWire(), *node, std::move(callbacks), error);
    ASSERT_TRUE(stream) << error.toStdString();
    ASSERT_TRUE(test::waitFor([&] { return pictures >= 3; }, std::chrono::seconds(20)));
    std::lock_guard lock(mutex);
    // onFormat reports the source's size before scaling, while the converted frame has the reduced
    // one. The sample is taken at the centre, 480, 270, and compared with a tolerance because YUV
    // values are rounded.
    EXPECT_EQ(format, QSize(1920, 1080));
    EXPECT_EQ(last.width, 960);
    EXPECT_EQ(last.height, 540);
    EXPECT_TRUE(test::near(test::yuvAt(last, 480, 270), test::expectedYuv(colour)));
}

TEST(PipeWireStreamTest, AMissingNodeEndsTheStream)
{
    KESTROW_REQUIRE_WAYLAND();
    std::atomic<bool> ended{false};
    pipewire::VideoStream::Callbacks callbacks;
    callbacks.onEnded = [&](const QString&) { ended = true; };
    QString error;
    // Opening succeeds even though no such node is expected to exist: its absence is reported
    // later, through onEnded.
    auto stream = pipewire::VideoStream::open(connectToPipeWire(), 0x7ffffff0u, std::move(callbacks), error);
    ASSERT_TRUE(stream) << error.toStdString();
    EXPECT_TRUE(test::waitFor([&] { return ended.load(); }, std::chrono::seconds(20)));
}

TEST(PipeWireStreamTest, ReadsThePointerFromTheCursorMetadata)
{
    KESTROW_REQUIRE_WAYLAND();
    test::PointerSource source(QPoint(30, 20));
    const auto node = source.node();
    ASSERT_TRUE(node);

    std::mutex mutex;
    std::optional<pipewire::PointerShape> shape;
    std::atomic<int> pictures{0};
    pipewire::VideoStream::Callbacks callbacks;
    callbacks.onPicture = [&](const pipewire::Picture&) { ++pictures; };
    callbacks.onPointer = [&](const pipewire::PointerShape& s) {
        std::lock_guard lock(mutex);
        shape = s;
    };
    QString error;
    auto stream = pipewire::VideoStream::open(connectToPipeWire(), *node, std::move(callbacks), error);
    ASSERT_TRUE(stream) << error.toStdString();
    // Both are awaited, since the pointer travels as metadata of the stream and pictures have to
    // keep arriving beside it.
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard lock(mutex);
        return shape.has_value() && pictures > 0;
    }, std::chrono::seconds(20)));
    // Closing the stream first ends the callbacks, so shape can be read below without the lock.
    stream.reset();
    EXPECT_EQ(shape->position, QPoint(30, 20));
    EXPECT_TRUE(shape->visible);
    EXPECT_EQ(shape->width, test::PointerSource::imageSide);
    EXPECT_EQ(shape->height, test::PointerSource::imageSide);
    EXPECT_EQ(shape->hotSpot, test::PointerSource::hotSpot);
    // This has to be an ASSERT, because front() and back() are undefined on an empty vector.
    // Checking the first and the last pixel for opaque red shows that the image was read over its
    // whole length.
    ASSERT_EQ(shape->argb.size(), std::size_t(test::PointerSource::imageSide * test::PointerSource::imageSide));
    EXPECT_EQ(shape->argb.front(), 0xffff0000u);
    EXPECT_EQ(shape->argb.back(), 0xffff0000u);
}

} // namespace
} // namespace kestrow
