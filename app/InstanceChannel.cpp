#include "InstanceChannel.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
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

bool InstanceChannel::forwardToRunning(const QStringList& files)
{
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(connectTimeoutMs))
        return false;
    QJsonArray list;
    for (const QString& file : files)
        list.append(QFileInfo(file).absoluteFilePath()); // the other instance has another working folder
    socket.write(QJsonDocument(list).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();
    // Wait for the answer, so this start exits only once the files were taken.
    while (!socket.canReadLine() && socket.waitForReadyRead(replyTimeoutMs)) {
    }
    return socket.canReadLine();
}

bool InstanceChannel::listen(std::function<void(const QStringList&)> onOpen)
{
    onOpen_ = std::move(onOpen);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name_)) {
        // A socket left by an instance that crashed: nobody answered it above, so take it over.
        QLocalServer::removeServer(name_);
        if (!server_->listen(name_))
            return false;
    }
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
                const QJsonDocument doc = QJsonDocument::fromJson(socket->readLine());
                QStringList files;
                for (const auto& value : doc.array())
                    if (value.isString())
                        files << value.toString();
                socket->write("ok\n");
                socket->flush();
                socket->disconnectFromServer();
                if (onOpen_)
                    onOpen_(files);
            });
        }
    });
    return true;
}

} // namespace kestrow
