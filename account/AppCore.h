#pragma once
#include "core/Clock.h"
#include "core/DeviceIdentity.h"
#include "core/KestrowEnv.h"
#include "signaling/SignalingClient.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace kestrow {

// The one object the application hangs on: environment, identity, the signaling client, and the
// settings that decide where and how this computer connects. Every observable field announces its
// changes through `changed()`; views then read the core again.
class AppCore : public QObject {
    Q_OBJECT
public:
    using MessageHandler = std::function<void(const QString& from, const QByteArray& pub, const QJsonObject& body)>;
    using StateHandler = std::function<void(const SignalingClient::State&)>;

    explicit AppCore(QObject* parent = nullptr);
    ~AppCore() override;

    const KestrowEnv& env() const { return env_; }
    const DeviceIdentity& identity() const { return identity_; }
    SignalingClient& signaling() { return *signaling_; }

    QString serverURL() const { return serverURL_; }
    QString accessKey() const { return accessKey_; }
    QString deviceName() const { return deviceName_; }
    void setServerURL(const QString& value);
    void setAccessKey(const QString& value);
    void setDeviceName(const QString& value);

    const SignalingClient::State& state() const { return state_; }
    QString lastError() const { return lastError_; }
    QString signedInEmail() const { return signedInEmail_; }
    QString accountName() const { return accountName_; }
    bool signingIn() const { return signingIn_; }
    bool needsNewPassword() const { return needsNewPassword_; }

    // False while the secret store cannot be read (no Secret Service, a locked keyring, a
    // dismissed prompt): nothing is connected or stored then, and reading is tried again later.
    bool keyringAvailable() const { return keyringAvailable_; }
    static constexpr std::chrono::seconds keyringRetryInterval{60};

    // Whether the settings allow connecting: a valid address, and a sign-in or a 16+ character key.
    bool configured() const;
    // Saves the settings and (re)starts the signaling client.
    void connect();

    void signIn(const QString& email, const QString& password, const QString& newPassword);
    void signOut();
    bool importSetup(const QString& path);

    // Subscribers receive every device message and state change, in subscription order.
    void subscribeMessages(MessageHandler handler) { onMessage_.push_back(std::move(handler)); }
    void subscribeState(StateHandler handler) { onState_.push_back(std::move(handler)); }

    static QString defaultServerURL();

Q_SIGNALS:
    void changed();

private:
    // Reads the identity and the access key; false, with a retry scheduled, when they cannot be read.
    bool loadSecrets();
    void retrySecrets();
    void mirrorState(const SignalingClient::State& state);
    void finishSignIn(const QString& sentEmail, int status, const QJsonObject& reply);
    void forgetSignIn();
    void setLastError(const QString& text);
    bool hasUsableKey() const;
    std::unique_ptr<QSettings> defaults() const { return env_.defaults(); }

    KestrowEnv env_;
    DeviceIdentity identity_;
    std::unique_ptr<SignalingClient> signaling_;
    QString serverURL_;
    QString accessKey_;
    QString deviceName_;
    SignalingClient::State state_;
    QString lastError_;
    QString signedInEmail_;
    QString accountName_;
    bool signingIn_ = false;
    bool needsNewPassword_ = false;
    bool keyringAvailable_ = true;
    Timer keyringRetry_;
    std::vector<MessageHandler> onMessage_;
    std::vector<StateHandler> onState_;
};

// The one-line connection status of the main window and the status item.
QString statusText(const AppCore& core);

} // namespace kestrow
