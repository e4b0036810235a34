#pragma once
// Kestrow as the viewer of a session test, with a profile of its own, on the viewer's desktop.
#include <QProcess>
#include <QString>
#include <QUrl>

namespace kestrow::test {

class ViewerDesktop;

class ViewerProgram {
public:
    // Writes the viewer's settings into the current XDG folders under `profile`; its identity is
    // made here, so the host can be paired with it before either starts.
    ViewerProgram(const QString& profile, const QUrl& server, const QString& accessKey);
    ~ViewerProgram();

    const QString& id() const { return id_; }
    QByteArray pub() const { return pub_; }
    // Remembers the unattended key a password typed earlier gave for that host.
    void rememberHostKey(const QString& hostId, const QByteArray& salt, const QString& password);
    bool start(const ViewerDesktop& desktop);
    QString log();
    bool logged(const QString& line) { return log().contains(line); }

private:
    QString profile_;
    QString id_;
    QByteArray pub_;
    QProcess process_;
    QString log_;
};

// The host program's unattended-access salt, read from its profile's secrets.
QByteArray unattendedSaltOf(const QString& hostProfile);

} // namespace kestrow::test
