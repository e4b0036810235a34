/*
 * Turns a signaling server address into an account API address and sends single JSON calls to it.
 * AppCore's sign-in and sign-out build the address first and hand the result to post(), which
 * takes an absent one as a call that failed with status 0. Response, timeout and bad address thus
 * end in one completion.
 */
#include "AccountApi.h"

#include "core/Clock.h"
#include "signaling/SignalingClient.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace kestrow::accountapi {

std::optional<QUrl> address(const QString& serverURL, const QString& name)
{
    const auto server = SignalingClient::validate(serverURL);
    if (!server)
        return std::nullopt;
    QUrl url;
    url.setScheme(server->scheme() == QLatin1String("wss") ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(server->host());
    url.setPort(server->port());
    url.setPath(QStringLiteral("/api/") + name);
    return url;
}

void post(QObject* context, const std::optional<QUrl>& url, const QJsonObject& body, Completion done)
{
    // `done` may be null, as signOut() passes it, so both it and the context are checked before
    // the call.
    QPointer<QObject> weak(context);
    auto finish = [weak, done](int status, const QJsonObject& reply) {
        if (weak && done)
            done(status, reply);
    };
    if (!url) {
        // Still asynchronous for the caller's sake: the completion never runs inside post().
        QTimer::singleShot(0, context, [finish] { finish(0, {}); });
        return;
    }

    auto* manager = new QNetworkAccessManager;
    manager->setCookieJar(nullptr);
    QNetworkRequest request(*url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("X-Kestrow", "1");
    request.setTransferTimeout(0); // the time-out below runs on the time seam
    QNetworkReply* reply = manager->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));

    auto timeout = std::make_shared<Timer>();
    // abort() makes the reply emit finished, so a timeout reaches the handler below. The handler's
    // copy of `timeout` keeps the timer alive until then.
    timeout->start(std::chrono::milliseconds(timeoutMs), [reply = QPointer<QNetworkReply>(reply)] {
        if (reply)
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, manager, [manager, reply, timeout, finish] {
        timeout->stop();
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int status = code.isValid() ? code.toInt() : 0;
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
        reply->deleteLater();
        manager->deleteLater();
        finish(status, doc.isObject() ? doc.object() : QJsonObject());
    });
}

} // namespace kestrow::accountapi
