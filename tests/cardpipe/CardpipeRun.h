#pragma once
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace kestrow::test {

// What one cardpipe run left: its exit status, standard output and status lines.
struct CardpipeResult {
    int exitCode = -1;
    QByteArray out;
    QStringList lines;
};

// A folder with a card description for the simulated back end; empty description means no
// simulation (the machine's own drivers, which tests assume absent).
class CardBench {
public:
    // `devices` is the JSON array text of the description's "devices".
    explicit CardBench(const QByteArray& devices = {});
    QString dir() const { return dir_.path(); }
    QString descriptionPath() const { return dir_.path() + QStringLiteral("/cards.json"); }
    // Runs cardpipe with `arguments`, writes `input`, closes the input and waits for the exit.
    CardpipeResult run(const QStringList& arguments, const QByteArray& input = {}) const;
    // A started cardpipe whose input stays open.
    std::unique_ptr<QProcess> start(const QStringList& arguments) const;

private:
    QTemporaryDir dir_;
    bool simulated_;
};

QString cardpipePath();
// Reads status lines until one starts with `prefix`; returns it, or "" when the process ends first.
QString waitForLine(QProcess& process, const QString& prefix);
QByteArray videoPacket(int width, int height, char fill);
QByteArray audioPacket(const QByteArray& samples);
QByteArray packetHeader(char kind, quint32 length);
// Gone means reaped: no process and no zombie is left with that id.
bool processGone(int pid);

// Collects what this process writes to its standard error (where every log line goes at once)
// until destroyed.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // The log lines so far without their time stamps.
    QStringList logLines() const;

private:
    QTemporaryDir dir_;
    int saved_ = -1;
};

} // namespace kestrow::test
