#pragma once
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace kestrow {

// The account API next to the signaling server: POST /api/<name> with a JSON body.
namespace accountapi {

inline constexpr int timeoutMs = 20'000;

// https://<host>[:port]/api/<name> for a wss server address, http for a (local) ws one; nothing
// when the server address is not valid.
std::optional<QUrl> address(const QString& serverURL, const QString& name);

// Sends one call with a fresh network session (nothing remembered between calls) and hands the
// HTTP status (0 when no response arrived) and the reply object (empty unless the body is a JSON
// object) to `done` on the main thread. `done` is dropped when `context` is gone by then.
using Completion = std::function<void(int status, const QJsonObject& reply)>;
void post(QObject* context, const std::optional<QUrl>& url, const QJsonObject& body, Completion done);

} // namespace accountapi
} // namespace kestrow
