/*
 * Builds a private desktop from two child processes, Xvfb and pulseaudio, and drives it over one
 * Xlib connection. The constructor starts them in that order and returns early when a stage fails,
 * so the members left empty tell problem() how far it got. The window, input and capture methods
 * use the connection without checking it, so they need ok() to be true first. Window ids come from
 * titles() or window() and are passed to the other calls. Input enters through XTest, pictures are
 * read from the root window, and sound is read back from the null sink.
 */
#include "ViewerDesktop.h"

#include "Waiting.h"

#include <QDir>
#include <QFile>

#include <cmath>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <pulse/simple.h>

namespace kestrow::test {

namespace {

// The constructor creates the sink under this name and record() listens to its monitor, so both
// have to use the same one.
const char* const sinkName = "viewer_null";

void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // A child gets 5 s to exit by itself before it is killed. The wait below lets a killed child
    // be reaped, and returns at once if the first wait succeeded.
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(2000);
}

} // namespace

ViewerDesktop::ViewerDesktop(int firstDisplay, int lastDisplay, QSize screen)
{
    int number = firstDisplay;
    // A lock file marks a display number as taken. With a range of 90 to 99 and locks for 90 and
    // 91, the search stops at 92; with all ten taken it ends at 100 and displayName_ stays empty.
    while (number <= lastDisplay && QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
        ++number;
    if (number > lastDisplay)
        return;
    displayName_ = QStringLiteral(":%1").arg(number);
    xvfb_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // XTEST is what click() and typeKey() work through, and -noreset keeps the server from
    // resetting when its last client disconnects.
    xvfb_.start(QStringLiteral("Xvfb"), {displayName_, QStringLiteral("-screen"), QStringLiteral("0"),
                                         QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()),
                                         QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset"),
                                         QStringLiteral("+extension"), QStringLiteral("XTEST")});
    const QByteArray name = displayName_.toLatin1();
    // Xvfb needs a moment before it accepts connections, so opening is retried. A dead process
    // also ends the wait, which is why display_ itself is checked afterwards.
    waitFor([&] {
        display_ = XOpenDisplay(name.constData());
        return display_ != nullptr || xvfb_.state() == QProcess::NotRunning;
    });
    if (!display_)
        return;

    // A sound server of the viewer's own: what it plays is heard on this null sink only.
    const QString runtime = dir_.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // This folder decides where the server puts its socket: pulse/native below it, the path probed
    // further down.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.remove(QStringLiteral("PULSE_SERVER"));
    // The session bus has one sound server's name already: this one goes without.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    pulse_.setProcessEnvironment(environment);
    pulse_.setStandardOutputFile(dir_.filePath(QStringLiteral("pulse.log")));
    pulse_.setStandardErrorFile(dir_.filePath(QStringLiteral("pulse.log")));
    // Staying in the foreground keeps the server a direct child, so state() and stopProcess() act
    // on the server itself. With -n the default configuration is skipped and only the modules
    // named here are loaded.
    pulse_.start(QStringLiteral("pulseaudio"),
                 {QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
                  QStringLiteral("-n"), QStringLiteral("--load=module-native-protocol-unix"),
                  QStringLiteral("--load=module-null-sink sink_name=%1").arg(QLatin1String(sinkName))});
    const QString socket = runtime + QStringLiteral("/pulse/native");
    const QByteArray server = QStringLiteral("unix:").append(socket).toUtf8();
    const bool up = waitFor([&] {
        if (pulse_.state() == QProcess::NotRunning || !QFile::exists(socket))
            return false;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
        // The socket file can exist before the server is ready, so a record stream is opened as
        // proof that it answers and has a source.
        pa_simple* probe = pa_simple_new(server.constData(), "Kestrow test", PA_STREAM_RECORD, nullptr, "probe", &spec,
                                         nullptr, nullptr, nullptr);
        if (probe)
            pa_simple_free(probe);
        return probe != nullptr;
    });
    // Set only after a successful probe: ok() takes a non-empty address to mean a working server.
    if (up)
        pulseServer_ = QString::fromUtf8(server);
}

QString ViewerDesktop::problem() const
{
    // The checks follow the constructor's stages, so the first one that failed is named. The last
    // return assumes that ok() is false.
    if (displayName_.isEmpty())
        return QStringLiteral("no free X display");
    if (!display_)
        return QStringLiteral("Xvfb did not start on ") + displayName_;
    QFile log(dir_.filePath(QStringLiteral("pulse.log")));
    log.open(QIODevice::ReadOnly);
    return QStringLiteral("the sound server did not start: ") + QString::fromUtf8(log.readAll());
}

ViewerDesktop::~ViewerDesktop()
{
    // Closed while Xvfb still runs, because Xlib ends the whole process by default when it finds
    // its connection broken. The temporary folder goes last, after both servers have stopped.
    if (display_)
        XCloseDisplay(display_);
    stopProcess(pulse_);
    stopProcess(xvfb_);
}

// Gives each window as title, tab and decimal id, such as "Kestrow\t4194311", which window() takes
// apart again. Only direct children of the root are looked at.
std::vector<QString> ViewerDesktop::titles()
{
    std::vector<QString> found;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
    const Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        QString title;
        // The length counts 32-bit units, so up to 4096 bytes of title are read. A missing
        // property also returns Success but leaves data null, and then WM_NAME is tried.
        if (XGetWindowProperty(display_, children[i], netName, 0, 1024, False, utf8, &type, &format, &items, &after,
                               &data) == Success && data) {
            title = QString::fromUtf8(reinterpret_cast<const char*>(data), int(items));
            XFree(data);
        } else if (char* plain = nullptr; XFetchName(display_, children[i], &plain) && plain) {
            title = QString::fromLatin1(plain);
            XFree(plain);
        }
        found.push_back(title + QStringLiteral("\t") + QString::number(children[i]));
    }
    if (children)
        XFree(children);
    return found;
}

std::optional<unsigned long> ViewerDesktop::window(const QString& title)
{
    for (const QString& entry : titles()) {
        // The id holds no tab, so splitting at the last one keeps titles with tabs whole:
        // "A\tB\t42" gives "A\tB" and 42.
        const qsizetype tab = entry.lastIndexOf(u'\t');
        if (entry.left(tab) == title)
            return entry.mid(tab + 1).toULong();
    }
    return std::nullopt;
}

QRect ViewerDesktop::frame(unsigned long window)
{
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent, so the window's own origin is
    // translated to get root coordinates.
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return QRect(x, y, attributes.width, attributes.height);
}

void ViewerDesktop::move(unsigned long window, QPoint topLeft)
{
    XMoveWindow(display_, window, topLeft.x(), topLeft.y());
    // Xlib buffers requests; syncing makes sure the server has handled this one before the caller
    // looks at the result.
    XSync(display_, False);
}

QImage ViewerDesktop::grab(unsigned long window)
{
    const QRect rect = frame(window);
    // Reading from the root includes whatever covers the window. The rectangle has to lie wholly
    // on the screen, or the server answers with an error.
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), rect.x(), rect.y(), unsigned(rect.width()),
                              unsigned(rect.height()), AllPlanes, ZPixmap);
    if (!image)
        return {};
    QImage picture(rect.size(), QImage::Format_RGB32);
    // Screen pixels carry no alpha, so the top byte is filled in: 0x00336699 becomes 0xff336699.
    for (int y = 0; y < rect.height(); ++y)
        for (int x = 0; x < rect.width(); ++x)
            picture.setPixel(x, y, QRgb(XGetPixel(image, x, y) | 0xff000000u));
    XDestroyImage(image);
    return picture;
}

void ViewerDesktop::focus(unsigned long window)
{
    XRaiseWindow(display_, window);
    // The server refuses focus for a window that is not viewable, so it has to be mapped already.
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
}

void ViewerDesktop::click(QPoint root, int button)
{
    // The pointer moves first so that the press lands on the target; -1 means the screen the
    // pointer is on.
    XTestFakeMotionEvent(display_, -1, root.x(), root.y(), 0);
    XTestFakeButtonEvent(display_, unsigned(button), True, 0);
    XTestFakeButtonEvent(display_, unsigned(button), False, 0);
    XSync(display_, False);
}

void ViewerDesktop::doubleClick(QPoint root)
{
    click(root);
    click(root);
}

void ViewerDesktop::typeKey(unsigned long keysym)
{
    // XTest takes key codes, not keysyms. No modifier is pressed, so the keysym of a capital
    // letter presses the same key as the small one.
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    XTestFakeKeyEvent(display_, code, True, 0);
    XTestFakeKeyEvent(display_, code, False, 0);
    XSync(display_, False);
}

void ViewerDesktop::askToClose(unsigned long window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An empty event mask sends the message to the client that created the window. It is a
    // request: the program still decides what closing means.
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
}

std::vector<float> ViewerDesktop::record(int ms)
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    const QByteArray server = pulseServer_.toUtf8();
    const QByteArray source = QByteArray(sinkName) + ".monitor";
    pa_simple* in = pa_simple_new(server.constData(), "Kestrow test", PA_STREAM_RECORD, source.constData(), "listen",
                                  &spec, nullptr, nullptr, nullptr);
    if (!in)
        return {};
    // 48 samples a millisecond, so 500 ms is 24000 floats. The read blocks until the buffer is
    // full; an empty result means failure, not silence.
    std::vector<float> samples(std::size_t(48 * ms));
    const bool read = pa_simple_read(in, samples.data(), samples.size() * sizeof(float), nullptr) == 0;
    pa_simple_free(in);
    return read ? samples : std::vector<float>{};
}

double rms(const std::vector<float>& mono)
{
    double sum = 0;
    for (float v : mono)
        sum += double(v) * v;
    // Samples 0.5 and -0.5 give sqrt(0.5 / 2) = 0.5. Empty input gives 0 instead of a division by
    // zero.
    return mono.empty() ? 0 : std::sqrt(sum / double(mono.size()));
}

} // namespace kestrow::test
