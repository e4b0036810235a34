// The card output's cost: render + write time per picture (frame fitted into the card's BGRA
// packet with libyuv, then written through a socket pair with 8 MiB buffers, as to cardpipe) at
// 1080p and 2160p on one core; then cardpipe's CPU per second while it plays 1080p5994 into a
// simulated card, fed 60 pictures a second by CardOutput.
#include "card/CardOutput.h"
#include "card/CardPicture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestrow::bench {
namespace {

// Fills a frame with a pattern that differs from pixel to pixel and from row to row, so that
// scaling has real content to work on. It writes the planes as one run, without padding between
// rows.
VideoFrame patternFrame(int width, int height)
{
    VideoFrame frame = VideoFrame::allocate(PixelFormat::I420, width, height);
    const std::size_t luma = std::size_t(width) * height;
    // Luma stays within 16 to 235. At width 1920, pixel 0 gives 16, pixel 1 gives 23, and the
    // first pixel of the second row gives 16 + 13441 % 220 = 37.
    for (std::size_t i = 0; i < luma; ++i)
        frame.mutablePlane(0)[i] = std::uint8_t(16 + (i * 7 + i / width) % 220);
    // One fill covers both chroma planes, as they follow each other: for 1920 × 1080 that is
    // 3,110,400 - 2,073,600 = 1,036,800 bytes.
    std::memset(frame.mutablePlane(1), 100, VideoFrame::packedSize(PixelFormat::I420, width, height) - luma);
    return frame;
}

// A socket pair like cardpipe's input, its far end read and discarded on another core.
class DrainedSocket {
public:
    DrainedSocket()
    {
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
        constexpr int size = 0x800000;
        for (int fd : fds_) {
            // The FORCE options may go beyond the system's limit but need a privilege; without it
            // the plain option is used, which the kernel caps at that limit.
            if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        // Started last, when both descriptors are set up. It ends when read returns 0 because the
        // writing end was closed, or fails.
        reader_ = std::thread([this] {
            std::vector<char> buffer(1 << 20);
            while (::read(fds_[1], buffer.data(), buffer.size()) > 0) {
            }
        });
    }
    // The order matters: closing the writing end is what ends the reader's loop, so it comes
    // before the join, and the reading end is closed only when nobody reads from it any more.
    ~DrainedSocket()
    {
        ::close(fds_[0]);
        reader_.join();
        ::close(fds_[1]);
    }
    bool write(const std::uint8_t* data, std::size_t size)
    {
        while (size > 0) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed far
            // end into a false result instead of a signal that ends the process.
            const ssize_t n = ::send(fds_[0], data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= std::size_t(n);
        }
        return true;
    }

private:
    int fds_[2];
    std::thread reader_;
};

void renderAndWrite(benchmark::State& state)
{
    const int width = int(state.range(0)), height = int(state.range(1));
    // The card's height follows from 16:9: 1920 gives 1080 and 3840 gives 2160.
    const int cardWidth = int(state.range(2)), cardHeight = cardWidth * 9 / 16;
    const VideoFrame frame = patternFrame(width, height);
    // Kept across iterations, so whatever it holds on to between pictures is reused, as in steady
    // playing.
    CardPicture picture;
    DrainedSocket socket;
    for (auto _ : state) {
        picture.render(frame, cardWidth, cardHeight);
        // A 3840 × 2160 picture at four bytes a pixel is 33,177,600 bytes, far more than the
        // buffers hold, so this also waits for the reader.
        socket.write(picture.data(), picture.size());
    }
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + " into " + std::to_string(cardWidth)
                   + "x" + std::to_string(cardHeight));
}
// The cases are frame width, frame height and card width: same size, scaled down, same size at
// 2160p, and scaled up. Real time is used because CPU time would miss the waits on the socket.
BENCHMARK(renderAndWrite)
    ->Args({1920, 1080, 1920})
    ->Args({2560, 1440, 1920})
    ->Args({3840, 2160, 3840})
    ->Args({1920, 1080, 3840})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// User plus system time of a process so far, or -1 if its stat file cannot be opened. The result
// is useful as a difference between two calls.
double processCpuSeconds(int pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name in parentheses: utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The list starts after the name, so index 0 is the process state and 11 and 12 are the two
    // times, in clock ticks: 250 + 50 ticks at 100 per second are 3 s.
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// cardpipe playing 1080p5994 for a few seconds, fed by CardOutput at the mode's rate.
void cardpipePlaying()
{
    // Lives until the function returns, so the description is there for as long as the output
    // runs.
    QTemporaryDir dir;
    QFile description(dir.path() + "/cards.json");
    if (!description.open(QIODevice::WriteOnly))
        return;
    description.write(R"({"devices": [{"name": "Bench"}]})");
    // Closed before the output starts, so the text is in the file and not in a buffer.
    description.close();
    ::setenv("KESTROW_CARD_SIMULATION", description.fileName().toLocal8Bit().constData(), 1);
    ::setenv("KESTROW_CARDPIPE", CARDPIPE_PATH, 1);

    CardOutput output({0, "Bench", {}}, "1080p5994", 100);
    // A true result from start means failure.
    if (output.start()) {
        std::printf("cardpipe did not start\n");
        return;
    }
    // Waits at most 1000 × 10 ms, that is 10 s.
    for (int i = 0; i < 1000 && !output.isReady(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!output.isReady()) {
        std::printf("cardpipe did not get ready\n");
        return;
    }
    const VideoFrame frame = patternFrame(1920, 1080);
    const QByteArray sound(800 * 4, '\0'); // 1/60 s
    constexpr int seconds = 5;
    // Read only once the output is ready, so cardpipe's start-up is not counted.
    const double cpuBefore = processCpuSeconds(output.processId());
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < seconds * 60; ++i) {
        // Each deadline is counted from the beginning, so a late wake-up does not delay the ones
        // after it. Picture 60 is due at 1,001,000 µs, which makes 59.94 pictures per second.
        std::this_thread::sleep_until(begin + std::chrono::microseconds(i * 1'001'000 / 60));
        output.pushFrame(frame);
        output.sendAudio(sound);
    }
    output.drain();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Read after drain, so finishing the pictures counts too, and before stop, while the process
    // still has its entry in /proc.
    const double cpu = processCpuSeconds(output.processId()) - cpuBefore;
    // At least 1, so the averages never divide by zero.
    const long frames = std::max(1L, output.framesSent());
    std::printf("cardpipe playing 1080p5994 (simulated card): %.3f CPU seconds per second over %.1f s "
                "(%ld pictures sent, late %d); CardOutput render %.2f ms + write %.2f ms per picture\n",
                cpu / wall, wall, output.framesSent(), output.lateFrames(), output.renderMs() / frames,
                output.writeMs() / frames);
    output.stop();
}

} // namespace
} // namespace kestrow::bench

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    kestrow::bench::cardpipePlaying();
    return 0;
}
