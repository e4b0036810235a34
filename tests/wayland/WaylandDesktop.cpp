/*
 * Runs the test client as a child process and turns its standard output into lines that tests can
 * poll. Waiting goes through lines(), which drains the pipe and returns the full history, so a
 * line printed before the wait began still counts.
 */
#include "WaylandDesktop.h"

#include "TestSupport.h"

namespace kestrow::test {

TestClient::TestClient()
{
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(KESTROW_WAYLAND_TEST_CLIENT), QStringList());
}

TestClient::~TestClient()
{
    process_.closeWriteChannel(); // it ends when its input closes
    if (!process_.waitForFinished(5000))
        process_.kill();
    process_.waitForFinished(5000);
}

QStringList TestClient::lines()
{
    partial_ += process_.readAllStandardOutput();
    // A read can end mid-line; the tail stays in partial_ until its newline arrives.
    for (qsizetype end; (end = partial_.indexOf('\n')) >= 0; partial_.remove(0, end + 1))
        lines_.append(QString::fromUtf8(partial_.left(end)));
    return lines_;
}

bool TestClient::waitForLine(const std::function<bool(const QString&)>& match)
{
    return waitFor([&] {
        for (const QString& line : lines()) {
            if (match(line))
                return true;
        }
        return false;
    });
}

bool TestClient::ready()
{
    return waitForLine([](const QString& line) { return line.startsWith(QLatin1String("ready ")); });
}

} // namespace kestrow::test
