#include "InstanceChannel.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include "core/Log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {
namespace {

constexpr int connectTimeoutMs = 1000;
constexpr qint64 maxRequestBytes = 1 << 20;

// A folder only this user can enter: made if missing, refused when it belongs to someone else,
// is a link, or is open to others (whoever could enter it could put their own socket there).
bool isPrivateFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    ::mkdir(native.constData(), 0700);
    struct stat st {};
    return ::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()
        && (st.st_mode & 077) == 0;
}

// The user's runtime folder when there is one, else a private folder of this user in the
// temporary folder. Empty when that folder is not private.
QString socketName(const QString& suiteName)
{
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder)) {
        folder = QDir::tempPath() + QStringLiteral("/kestrow-%1").arg(::getuid());
        if (!isPrivateFolder(folder)) {
            klog(QStringLiteral("app: %1 is not a folder of this user alone; no hand-over socket").arg(folder));
            return {};
        }
    }
    return folder + QStringLiteral("/") + suiteName + QStringLiteral(".instance");
}

// Whether the other end of a connected local socket runs as this user.
bool peerIsThisUser(qintptr fd)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    return ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
        && credentials.uid == ::getuid();
}

} // namespace

InstanceChannel::InstanceChannel(const QString& suiteName, QObject* parent)
    : QObject(parent)
    , name_(socketName(suiteName))
{
}

InstanceChannel::~InstanceChannel() = default;

InstanceChannel::HandOver InstanceChannel::forwardToRunning(const std::optional<QString>& importPath,
                                                            const QStringList& files)
{
    problem_.clear();
    if (name_.isEmpty()) {
        problem_ = QStringLiteral("Kestrow cannot make sure it runs only once: the folder %1 is not this user's alone.")
                       .arg(QDir::tempPath() + QStringLiteral("/kestrow-%1").arg(::getuid()));
        return HandOver::blocked;
    }
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(connectTimeoutMs))
        return HandOver::noneRunning;
    if (!peerIsThisUser(socket.socketDescriptor())) {
        problem_ = QStringLiteral("Another user's program answers on %1; Kestrow does not hand its files to it.").arg(name_);
        return HandOver::blocked;
    }
    // Paths go absolute: the other instance has another working folder.
    QJsonObject request;
    if (importPath)
        request.insert(QStringLiteral("import"), QFileInfo(*importPath).absoluteFilePath());
    QJsonArray list;
    for (const QString& file : files)
        list.append(QFileInfo(file).absoluteFilePath());
    request.insert(QStringLiteral("open"), list);
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();
    // Wait for the answer, so this start exits only once the files were taken. A running
    // instance that does not answer is still running: this start must not run beside it.
    while (!socket.canReadLine() && socket.waitForReadyRead(replyTimeoutMs)) {
    }
    if (socket.canReadLine())
        return HandOver::handedOver;
    problem_ = QStringLiteral("Kestrow is already running but did not answer within %1 seconds. Try again in a moment.")
                   .arg(replyTimeoutMs / 1000);
    return HandOver::blocked;
}

bool InstanceChannel::listen(OpenHandler onOpen)
{
    onOpen_ = std::move(onOpen);
    if (name_.isEmpty())
        return false;
    server_ = std::make_unique<QLocalServer>();
    // No socket options: with them Qt renames its socket over whatever is at the name, which would
    // silently take the name from an instance that started a moment earlier.
    if (!server_->listen(name_)) {
        // Another start may have taken the name since we looked: its socket is not ours to remove.
        QLocalSocket probe;
        probe.connectToServer(name_);
        if (probe.waitForConnected(connectTimeoutMs)) {
            server_.reset();
            return false;
        }
        // A socket left by an instance that crashed: nobody answers it, so take it over.
        QLocalServer::removeServer(name_);
        if (!server_->listen(name_))
            return false;
    }
    // Only this user may hand work to the instance (the folder is private too, when there is one).
    QFile::setPermissions(server_->fullServerName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QObject::connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!peerIsThisUser(socket->socketDescriptor())) {
                klog(QStringLiteral("app: refused a hand-over from another user"));
                socket->abort();
                continue;
            }
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (socket->bytesAvailable() > maxRequestBytes) {
                    socket->abort();
                    return;
                }
                if (!socket->canReadLine())
                    return;
                const QJsonObject request = QJsonDocument::fromJson(socket->readLine()).object();
                std::optional<QString> importPath;
                if (const QJsonValue path = request.value(QLatin1String("import")); path.isString())
                    importPath = path.toString();
                QStringList files;
                for (const auto& value : request.value(QLatin1String("open")).toArray())
                    if (value.isString())
                        files << value.toString();
                socket->write("ok\n");
                socket->flush();
                socket->disconnectFromServer();
                if (onOpen_)
                    onOpen_(importPath, files);
            });
        }
    });
    return true;
}

} // namespace kestrow
