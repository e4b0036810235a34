#pragma once
// The account API: "enroll" signs a user in on a device (its key joins the user's account) and
// "unenroll" withdraws a device's key. Requests and replies are JSON objects; a refusal carries
// "code" and "error" (a sentence the application shows as it is).
#include "SignalingHub.h"
#include "Store.h"

#include "core/SerialQueue.h"

#include <QByteArray>
#include <QJsonObject>

#include <functional>
#include <memory>

namespace kestrow::server {

struct ApiReply {
    int status = 200;
    QJsonObject body;
};

ApiReply apiError(int status, const QString& code, const QString& text);

// Runs on the network loop, apart from the password checks.
class AccountApi {
public:
    AccountApi(NetworkLoop& loop, Store& store, SignalingHub& hub);
    ~AccountApi();

    // `done` runs on the network loop: at once for a request refused before the password check,
    // otherwise once the password has been checked on the hashing thread.
    void enroll(const QByteArray& body, std::function<void(const ApiReply&)> done);
    ApiReply unenroll(const QByteArray& body);

    // How far a request's "ts" may be from the server's time.
    static constexpr double timeWindowSeconds = 300;
    // Password checks waiting beyond this are refused as "busy" rather than queued without end.
    static constexpr int maxPendingChecks = 16;

private:
    struct Enrollment;
    void finish(const Enrollment& request, bool passwordOk, const QString& newHash,
                const std::function<void(const ApiReply&)>& done);

    NetworkLoop& loop_;
    Store& store_;
    SignalingHub& hub_;
    int pending_ = 0;
    // Last, so it is drained and joined before anything it reports to goes away.
    std::unique_ptr<SerialQueue> hashing_;
};

} // namespace kestrow::server
