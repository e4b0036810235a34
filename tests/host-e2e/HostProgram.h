#pragma once
// The real programs of a session test: kestrow-server on a loopback port with one account, and
// Kestrow as the host with a profile of its own, a paired viewer and unattended access on.
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <optional>

namespace kestrow::test {

class SignalingServer {
public:
    // Creates an account with an access key and starts serving; url() is empty when it failed.
    SignalingServer();
    ~SignalingServer();
    QUrl url() const { return url_; }
    QString accessKey() const { return accessKey_; }
    QString log() const { return log_; }

private:
    bool run(const QStringList& arguments);

    QTemporaryDir dir_;
    QString config_;
    QProcess serving_;
    QUrl url_;
    QString accessKey_;
    QString log_;
};

struct PairedViewer {
    QString id;
    QByteArray pub;
    QString name;
};

class HostProgram {
public:
    // Writes the host's settings and secrets into the current XDG folders under `profile`; the
    // host's own identity is made here, so its id is known before it starts.
    HostProgram(const QString& profile, const QUrl& server, const QString& accessKey, const QString& password,
                const PairedViewer& viewer);
    ~HostProgram();

    const QString& id() const { return id_; }
    QByteArray pub() const { return pub_; }
    // Starts the program; a launcher (such as taskset and its arguments) runs it when given.
    bool start(const QStringList& launcher = {});
    qint64 pid() const { return process_.processId(); }
    // Everything the program logged so far.
    QString log();
    bool logged(const QString& line) { return log().contains(line); }
    bool running() const { return process_.state() == QProcess::Running; }

    // Threads of the process with this name (as the kernel keeps it, 15 characters).
    int threadsNamed(const QString& name) const;
    // UDP sockets the process holds open.
    int udpSockets() const;

private:
    QString profile_;
    QString id_;
    QByteArray pub_;
    QProcess process_;
    QString log_;
};

} // namespace kestrow::test
