/*
 * Runs an X server as a child process and keeps a window moving on its screen. The constructor
 * forks, starts Xvfb and blocks until the server has written its display number into a pipe, then
 * puts that number into DISPLAY for the whole process. The window's thread finds the server
 * through DISPLAY, so a MovingWindow belongs after a PrivateXvfb that is ok, and should be gone
 * before it.
 */
#include "PrivateXvfb.h"

#include <QByteArray>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace kestrow::bench {

PrivateXvfb::PrivateXvfb(QSize size, int number)
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    const std::string screen = std::to_string(size.width()) + "x" + std::to_string(size.height()) + "x24";
    const std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        const std::string display = ":" + std::to_string(number);
        std::vector<const char*> arguments{"Xvfb"};
        if (number >= 0)
            arguments.push_back(display.c_str());
        for (const char* argument : {"-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                                     "-noreset", "+extension", "DAMAGE", "+extension", "MIT-SHM", "+extension", "XFIXES"})
            arguments.push_back(argument);
        arguments.push_back(nullptr);
        execvp("Xvfb", const_cast<char* const*>(arguments.data()));
        // Reached only if Xvfb could not be started. _exit skips the exit handlers and buffered
        // output copied from the parent.
        _exit(127);
    }
    // The parent must give up its writing end: otherwise the read below would never see the end of
    // the pipe if the child died without writing.
    close(fds[1]);
    if (pid_ < 0)
        return;
    // Xvfb writes its display number when it is ready.
    std::string ready;
    char c = 0;
    // Stops at the newline or at the end of the pipe: "99\n" leaves "99", which becomes DISPLAY
    // ":99".
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        ready += c;
    close(fds[0]);
    // No number means no server. The child is reaped and pid_ reset, so ok() is false and the
    // destructor does nothing.
    if (ready.empty()) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return;
    }
    setenv("DISPLAY", (":" + ready).c_str(), 1);
}

PrivateXvfb::~PrivateXvfb()
{
    // This check matters: kill with -1 would signal every process this user may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

MovingWindow::MovingWindow(QSize screen)
    : thread_([this, screen] { run(screen); })
{
}

MovingWindow::~MovingWindow()
{
    stop_ = true;
    thread_.join();
}

void MovingWindow::run(QSize screen)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    const int width = 640, height = 400;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x3366cc;
    const Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0,
                                        CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);
    GC gc = XCreateGC(display, window, 0, nullptr);
    // The step turns round after the edge is crossed: on a 1920 wide screen x reaches 1281, where
    // 1281 + 640 is over, and goes back to 1274. The colour factor stays below 80, so the largest
    // channel is 3 × 79 = 237 and none spills into the next.
    int x = 0, y = 0, dx = 7, dy = 5, frame = 0;
    while (!stop_) {
        x += dx;
        y += dy;
        if (x < 0 || x + width > screen.width())
            dx = -dx;
        if (y < 0 || y + height > screen.height())
            dy = -dy;
        XMoveWindow(display, window, x, y);
        // Some detail inside, changing each time.
        XSetForeground(display, gc, 0x010203u * unsigned(frame++ % 80));
        XFillRectangle(display, window, gc, 20, 20, width - 40, height - 40);
        // Waits until the server has handled this step, so that steps do not pile up in the
        // connection.
        XSync(display, False);
        QThread::msleep(4);
    }
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

} // namespace kestrow::bench
