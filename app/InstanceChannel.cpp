#include "InstanceChannel.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include <unistd.h>

namespace kestrow {
namespace {

constexpr int connectTimeoutMs = 1000;
constexpr int replyTimeoutMs = 5000;
constexpr qint64 maxRequestBytes = 1 << 20;

// The user's private runtime folder when there is one, else a per-user name in the temporary folder.
QString socketName(const QString& suiteName)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return runtime + QStringLiteral("/") + suiteName + QStringLiteral(".instance");
    return QStringLiteral("kestrow-%1-%2").arg(::getuid()).arg(suiteName);
}

} // namespace

InstanceChannel::InstanceChannel(const QString& suiteName, QObject* parent)
    : QObject(parent)
    , name_(socketName(suiteName))
{
}

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::forwardToRunning(const std::optional<QString>& importPath, const QStringList& files)
{
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(connectTimeoutMs))
        return false;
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
    // Wait for the answer, so this start exits only once the files were taken.
    while (!socket.canReadLine() && socket.waitForReadyRead(replyTimeoutMs)) {
    }
    return socket.canReadLine();
}

bool InstanceChannel::listen(OpenHandler onOpen)
{
    onOpen_ = std::move(onOpen);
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
