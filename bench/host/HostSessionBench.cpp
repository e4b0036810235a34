// A full host session as a user has it: the real program as host, held to two cores, sharing a
// 1920 × 1080 screen on which a window keeps moving (so every picture at up to 60 per second
// differs), to a scripted viewer that decodes it, through the real signaling server. Prints the
// time from "connect" to the first decoded picture, then the host process's CPU time per second
// of wall time and the pictures per second the viewer decoded.
#include "HostProgram.h"
#include "PrivateXvfb.h"
#include "ScriptedViewer.h"
#include "TempHome.h"
#include "Waiting.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QUuid>

#include <cstdio>
#include <optional>

#include <unistd.h>

using namespace kestrow;
using namespace kestrow::test;

namespace {

// User and system CPU time the process used so far, in seconds.
std::optional<double> cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

int fail(const char* what, const QString& log = {})
{
    std::fprintf(stderr, "session bench: %s\n%s\n", what, qPrintable(log));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Arguments: the seconds to measure, and the X display number to use (else a free one).
    const int seconds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 10;
    const int displayNumber = argc > 2 ? QByteArray(argv[2]).toInt() : -1;
    const QSize screen(1920, 1080);

    TempHome home;
    bench::PrivateXvfb xvfb(screen, displayNumber);
    if (!xvfb.ok())
        return fail("Xvfb did not start");
    SignalingServer server;
    if (server.url().isEmpty())
        return fail("the signaling server did not start", server.log());
    const QString password = QStringLiteral("correct horse battery");
    ScriptedViewer viewer(server.url(), server.accessKey(), password);
    HostProgram host(QStringLiteral("benchhost"), server.url(), server.accessKey(), password,
                     PairedViewer{viewer.identity().id(), viewer.identity().pub(), QStringLiteral("Field Laptop")});
    if (!host.start({QStringLiteral("taskset"), QStringLiteral("-c"), QStringLiteral("0,1")}))
        return fail("the host program did not start");
    if (!waitFor([&] { return viewer.online() && viewer.sees(host.id()); }, 30'000))
        return fail("the viewer never saw the host online", host.log());

    bench::MovingWindow moving(screen);
    QElapsedTimer setup;
    setup.start();
    viewer.connectTo(host.id(), QUuid::createUuid().toString(QUuid::WithoutBraces));
    auto decoded = [&] {
        const auto probe = viewer.probes.value(QStringLiteral("screen"));
        return probe ? probe->frames() : 0;
    };
    if (!waitFor([&] { return decoded() > 0; }, 30'000))
        return fail("no picture was decoded", host.log());
    const qint64 setupMs = setup.elapsed();

    waitFor([] { return false; }, 3000); // the encoder's rate settles
    const std::optional<double> cpuBefore = cpuSeconds(host.pid());
    const int framesBefore = decoded();
    QElapsedTimer wall;
    wall.start();
    waitFor([] { return false; }, seconds * 1000);
    const std::optional<double> cpuAfter = cpuSeconds(host.pid());
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const int frames = decoded() - framesBefore;
    viewer.bye();
    if (!cpuBefore || !cpuAfter)
        return fail("the host's CPU time could not be read");

    std::printf("host session, %dx%d with a moving window, host on 2 cores, %.1f s measured\n", screen.width(),
                screen.height(), elapsed);
    std::printf("  set-up from \"connect\" to the first decoded picture: %lld ms\n", static_cast<long long>(setupMs));
    std::printf("  host CPU per second: %.3f s (%.0f%% of one core)\n", (*cpuAfter - *cpuBefore) / elapsed,
                100.0 * (*cpuAfter - *cpuBefore) / elapsed);
    const QSize picture = viewer.probes.value(QStringLiteral("screen"))->size();
    std::printf("  pictures decoded by the viewer: %.1f per second at %dx%d\n", frames / elapsed, picture.width(),
                picture.height());
    return 0;
}
