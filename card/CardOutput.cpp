/*
 * Feeds a child program with framed packets of video and sound, and follows its state from the
 * lines it prints. start launches the child, whose reader thread hands lines to statusLine; a
 * ready line supplies the picture size and opens the gate that pushFrame and sendAudio check under
 * lock_. Accepted work goes through one serial queue, so a picture and a block of sound cannot mix
 * their bytes in the stream. stop and an error line set stopped_, which shuts the gate for good
 * and keeps the later exit from being reported as another failure.
 */
#include "CardOutput.h"

#include "CardStatus.h"
#include "core/Log.h"
#include "core/MainThread.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace kestrow {
namespace {

bool isExecutableFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

const std::vector<std::pair<QString, QString>>& CardOutput::formats()
{
    static const std::vector<std::pair<QString, QString>> list = {
        {"1080p5994", "1080p 59.94"}, {"1080p60", "1080p 60"},     {"1080p50", "1080p 50"},
        {"1080p2997", "1080p 29.97"}, {"1080p25", "1080p 25"},     {"1080p2398", "1080p 23.98"},
        {"1080p24", "1080p 24"},      {"2160p2997", "2160p 29.97"}, {"2160p2398", "2160p 23.98"},
    };
    return list;
}

std::optional<QString> CardOutput::helperPath()
{
    const QString fromEnvironment = qEnvironmentVariable("KESTROW_CARDPIPE");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QString here = QCoreApplication::applicationDirPath();
    // The first candidate that is an executable file wins; both are relative to the application's
    // own folder, not to the working directory.
    for (const QString& candidate : {here + "/../Resources/cardpipe", here + "/../cardpipe/cardpipe"})
        if (isExecutableFile(candidate))
            return QFileInfo(candidate).absoluteFilePath();
    return std::nullopt;
}

// Blocks the caller until the program exits, as both waits have no time limit. Output that is not
// the expected JSON becomes an empty object and so an empty list.
std::vector<CardOutput::Device> CardOutput::devices()
{
    std::vector<Device> devices;
    const auto path = helperPath();
    if (!path)
        return devices;
    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(*path, {QStringLiteral("--list")});
    if (!process.waitForStarted(-1))
        return devices;
    // Ends the child's standard input, so a program that reads it meets the end instead of
    // waiting.
    process.closeWriteChannel();
    process.waitForFinished(-1);
    const QJsonValue list = QJsonDocument::fromJson(process.readAllStandardOutput()).object().value("devices");
    for (const QJsonValue& value : list.toArray()) {
        const QJsonObject object = value.toObject();
        const QJsonValue index = object.value("index");
        const QJsonValue name = object.value("name");
        // A JSON number may have a fraction: for 1.5 toInteger gives its default 0, the two differ
        // and the entry is skipped.
        if (!index.isDouble() || index.toDouble() != double(index.toInteger()) || !name.isString())
            continue;
        Device device{int(index.toInteger()), name.toString(), {}};
        for (const QJsonValue& mode : object.value("modes").toArray())
            if (mode.isString())
                device.modes << mode.toString();
        devices.push_back(device);
    }
    return devices;
}

CardOutput::CardOutput(const Device& device, QString mode, int audioDelayMs)
    : device_(device.index), deviceName_(device.name), mode_(std::move(mode)),
      audioDelayMs_(std::clamp(audioDelayMs, 0, maxAudioDelayMs))
{
}

CardOutput::~CardOutput()
{
    // Must come first: a failure already posted to the main thread then finds aliveWatch_ expired.
    alive_.reset();
    {
        std::lock_guard lock(lock_);
        stopped_ = true;
        ready_ = false;
    }
    // What is queued is written, then the input closes and the program is waited for.
    queue_.submit([this] { process_.closeInput(); });
}

bool CardOutput::isReady() const
{
    std::lock_guard lock(lock_);
    return ready_;
}

bool CardOutput::isStopped() const
{
    std::lock_guard lock(lock_);
    return stopped_;
}

std::optional<QString> CardOutput::start()
{
    const auto path = helperPath();
    if (!path)
        return QStringLiteral("The Blackmagic output helper is missing from this copy of Kestrow.");
    if (started_)
        return QStringLiteral("Could not start the Blackmagic output helper.");
    const QStringList arguments = {"--device",  QString::number(device_), "--mode", mode_, "--audio",
                                   "--audio-delay", QString::number(audioDelayMs_)};
    // The returned optional holds an error, so a value here means that the launch failed. Both
    // handlers run on the process's reader thread, which is why they take lock_.
    if (process_.start(*path, arguments, [this](const QString& line) { statusLine(line); }, [this] { exited(); }))
        return QStringLiteral("Could not start the Blackmagic output helper.");
    started_ = true;
    klog(QStringLiteral("card: starting ") + deviceName_ + QStringLiteral(" as ") + mode_);
    return std::nullopt;
}

// The flags change at once, so new frames and sound are refused and the coming exit counts as
// wanted. Closing waits its turn on the queue behind packets already submitted. A second call, or
// one before start, ends at the started_ check.
void CardOutput::stop()
{
    {
        std::lock_guard lock(lock_);
        stopped_ = true;
        ready_ = false;
    }
    if (!started_)
        return;
    started_ = false;
    queue_.submit([this] {
        process_.closeInput();
        // Returns after the reader has handled the last status line, so the late count logged
        // below is final.
        process_.waitForExit();
        klog(QStringLiteral("card: stopped ") + deviceName_ + QStringLiteral(" after ") + QString::number(framesSent_)
             + QStringLiteral(" frames, late ") + QString::number(lateFrames_));
    });
}

void CardOutput::statusLine(const QString& line)
{
    const CardStatus status = parseCardStatus(line);
    if (const auto* ready = std::get_if<CardReady>(&status)) {
        {
            std::lock_guard lock(lock_);
            width_ = ready->width;
            height_ = ready->height;
            // A ready line that arrives after stop must not open the gate again.
            ready_ = !stopped_;
        }
        klog(QStringLiteral("card: ") + deviceName_ + QStringLiteral(" ready ") + QString::number(ready->width)
             + QLatin1Char('x') + QString::number(ready->height) + QLatin1Char(' ') + ready->rate);
    } else if (const auto* late = std::get_if<CardLate>(&status)) {
        // The program's count replaces the old value; it is not added to it.
        lateFrames_ = late->count;
    } else if (const auto* error = std::get_if<CardError>(&status)) {
        klog(QStringLiteral("card: ") + deviceName_ + QStringLiteral(" error: ") + error->message);
        bool wasStopped = false;
        {
            std::lock_guard lock(lock_);
            // Only the first error gets through, and none after stop. ready_ keeps its value here,
            // so the senders have to test stopped_ as well.
            wasStopped = std::exchange(stopped_, true);
        }
        if (!wasStopped)
            notifyFailure(plainCardMessage(error->message));
    }
}

// Runs after the last status line was handled, so an error line has already set stopped_ and its
// more precise message is the one the user sees.
void CardOutput::exited()
{
    bool wasStopped = false;
    {
        std::lock_guard lock(lock_);
        wasStopped = stopped_;
        ready_ = false;
    }
    if (!wasStopped)
        notifyFailure(QStringLiteral("The Blackmagic output stopped."));
}

void CardOutput::notifyFailure(const QString& message)
{
    postToMain(aliveWatch_, [this, message] {
        // A copy: the owner may well release this output from inside the call.
        if (const auto callback = onFailure)
            callback(message);
    });
}

void CardOutput::pushFrame(const VideoFrame& frame)
{
    if (!frame.isValid())
        return;
    int width = 0, height = 0;
    {
        std::lock_guard lock(lock_);
        // One picture in flight: newer frames are skipped, never queued behind it.
        if (!ready_ || busy_ || stopped_)
            return;
        // Claimed under the same lock as the test, and given back by the queued job whether or not
        // the picture was sent. The size is copied here too, so the job does not need the lock
        // while it renders.
        busy_ = true;
        width = width_;
        height = height_;
    }
    queue_.submit([this, frame, width, height] {
        sendPicture(frame, width, height);
        std::lock_guard lock(lock_);
        busy_ = false;
    });
}

void CardOutput::sendPicture(const VideoFrame& frame, int width, int height)
{
    const auto t0 = std::chrono::steady_clock::now();
    if (!picture_.render(frame, width, height) || !process_.hasInput())
        return;
    const auto t1 = std::chrono::steady_clock::now();
    if (process_.writeAll(picture_.data(), picture_.size())) {
        ++framesSent_;
    } else {
        // The program is gone or going: nothing more is sent; its exit is reported by the reader.
        std::lock_guard lock(lock_);
        ready_ = false;
    }
    // A separate load and store is enough for these sums because no other thread writes them.
    renderMs_ = renderMs_ + std::chrono::duration<double, std::milli>(t1 - t0).count();
    writeMs_ = writeMs_ + msSince(t1);
}

// Also carries the silence that setAudioDelay inserts, so that silence keeps its place in the
// order of the sound blocks.
void CardOutput::sendAudio(const QByteArray& pcm16)
{
    {
        std::lock_guard lock(lock_);
        if (!ready_ || stopped_)
            return;
    }
    if (pcm16.isEmpty())
        return;
    queue_.submit([this, pcm16] { writeSound(pcm16); });
}

void CardOutput::writeSound(QByteArray samples)
{
    if (!process_.hasInput())
        return;
    // Works off a pending cut in whole stereo samples of 4 bytes, over as many blocks as it takes.
    // With 1920 samples to drop (40 ms), a block of 480 vanishes whole and leaves 1440 for the
    // following ones.
    if (dropSamples_ > 0) {
        const long dropped = std::min<long>(samples.size() / 4, dropSamples_);
        dropSamples_ -= dropped;
        samples.remove(0, dropped * 4);
        if (samples.isEmpty())
            return;
    }
    QByteArray packet(5, '\0');
    packet[0] = 'A';
    // The length goes out lowest byte first and does not count the 5 header bytes: 1920 bytes of
    // sound give 80 07 00 00 in hexadecimal.
    const auto length = quint32(samples.size());
    for (int i = 0; i < 4; ++i)
        packet[1 + i] = char((length >> (8 * i)) & 0xff);
    packet += samples;
    // A lost block of sound changes nothing else.
    if (process_.writeAll(packet.constData(), std::size_t(packet.size())))
        ++audioBlocks_;
}

// Shifts the sound by changing the stream itself, at 48 samples per millisecond. Going from 400 to
// 440 ms inserts 40 * 48 * 4 = 7680 zero bytes; going back drops 1920 samples. The drop is added
// on the queue because writeSound uses that counter there without a lock.
void CardOutput::setAudioDelay(int ms)
{
    const int target = std::clamp(ms, 0, maxAudioDelayMs);
    const int diff = target - audioDelayMs_;
    if (diff == 0)
        return;
    audioDelayMs_ = target;
    {
        std::lock_guard lock(lock_);
        if (!ready_ || stopped_)
            return;
    }
    if (diff < 0)
        queue_.submit([this, diff] { dropSamples_ += long(-diff) * 48; }); // sound earlier
    else
        sendAudio(QByteArray(diff * 48 * 4, '\0')); // sound later
}

void CardOutput::periodicCorrection(int targetMs, int display)
{
    // A difference of 39 ms is left alone and 40 is corrected, since each correction cuts or pads
    // the sound. A target above the maximum is clamped in setAudioDelay, where it ends as no
    // change once the maximum is reached.
    if (std::abs(targetMs - audioDelayMs_) > 39)
        setAudioDelay(targetMs);
    // At least 1, so the averages below do not divide by zero before the first picture is sent.
    const double frames = double(std::max<long>(framesSent_, 1));
    klog(QStringLiteral("card: ") + deviceName_ + QLatin1Char(' ') + mode_ + QStringLiteral(" display ")
         + QString::number(display + 1) + QStringLiteral(" sent=") + QString::number(framesSent_)
         + QStringLiteral(" late=") + QString::number(lateFrames_) + QStringLiteral(" sound=")
         + QString::number(audioBlocks_) + QStringLiteral(" soundDelay=") + QString::number(audioDelayMs_)
         + QStringLiteral("ms render=") + QString::number(long(renderMs_ / frames)) + QStringLiteral("ms write=")
         + QString::number(long(writeMs_ / frames)) + QStringLiteral("ms"));
}

} // namespace kestrow
