#pragma once
#include "HostSessionLink.h"
#include "PairedDevice.h"
#include "core/Clock.h"
#include "platform/Permissions.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kestrow {

class AppCore;

// The host side of this computer: its settings and published state, and the answers to the
// session requests viewers send through the signaling server. A request is accepted at once by
// an unattended-access proof, put to the local user, or refused; an accepted one is handed to
// the session that the factory creates. Main thread only. Published fields announce every
// change through `changed()`; views then read the model again.
class HostModel : public QObject {
    Q_OBJECT
public:
    using Answer = std::function<void(bool)>;

    explicit HostModel(AppCore& core, QObject* parent = nullptr);
    ~HostModel() override;

    AppCore& core() { return core_; }

    // Published state.
    bool allowControl() const { return allowControl_; }
    const QList<PairedDevice>& paired() const { return paired_; }
    bool unattended() const { return unattended_; }
    bool hasPassword() const { return hasPassword_; }
    bool screenOK() const { return screenOK_; }
    bool accessOK() const { return accessOK_; }
    // Which of the desktop's mechanisms the two permissions stand for.
    platform::PermissionSource permissionSource() const { return permissionSource_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    const std::optional<QString>& activeViewer() const { return activeViewer_; }
    const QString& pathText() const { return pathText_; }
    const QString& lastError() const { return lastError_; }

    // Set by the shell.
    std::function<void(Answer reply)> onUpdateRequest;
    std::function<void(const QString& name, const QString& code, Answer answer)> onApprovalNeeded;
    // The session started or ended, `allowControl` changed, or the signaling state changed.
    std::function<void()> onChange;
    // Builds the session of an accepted request; without one every acceptance fails "host-error".
    HostSessionFactory sessionFactory;
    // Where set-up messages to viewers go: the signaling client, unless a test listens in.
    std::function<void(const QString& to, const QJsonObject& body)> sendHook;

    // Settings (the main window and the menus).
    void setAllowControl(bool on);
    void setUnattended(bool on);
    void setPassword(const QString& password);
    void clearPassword();
    void unpair(const PairedDevice& device);
    void setLaunchAtLogin(bool on);
    void requestAccessibility();
    // Looks again; on Wayland, after the user declined the screen-sharing dialog (or, through the
    // remote-desktop portal, control), lets the next session ask again.
    void requestScreenRecording();
    void refreshPermissions();

    // A verified body from another device, as the core delivers it.
    void handle(const QString& from, const QByteArray& pub, const QJsonObject& body);

    // The hand-over to the session.
    void accept(const Pending& request, const QString& sid);
    void reject(const QString& viewerId, const QString& sid, const QString& reason);
    void endSession(const QString& reason);
    const std::shared_ptr<HostSessionLink>& session() const { return session_; }
    void setPathText(const QString& text);
    // Signs and relays one body to a viewer.
    void send(const QString& to, const QJsonObject& body);

    bool prompting() const { return prompting_; }
    quint32 sleepAssertion() const { return sleepAssertion_; }

    static constexpr int maxPending = 8;
    static constexpr std::int64_t pendingLifetimeMs = 120'000;
    static constexpr std::chrono::seconds approvalTimeout{90};
    static constexpr int maxWrongProofs = 5;
    static constexpr std::int64_t lockoutMs = 600'000;
    static constexpr std::chrono::seconds permissionPoll{2};
    static constexpr int maxNameLength = 64;
    static constexpr int maxSidLength = 64;

Q_SIGNALS:
    void changed();

private:
    struct WrongProofs {
        int n = 0;
        std::int64_t at = 0; // monotonic ms of the latest
    };

    void connectRequest(const QString& from, const QByteArray& pub, const QString& sid, const QJsonObject& body);
    void authRequest(const QString& from, const QByteArray& pub, const QString& sid, const QJsonObject& body);
    bool sessionMatches(const QString& from, const QString& sid) const;
    void askApproval(const Pending& request, const QString& sid, bool known);
    void answerApproval(const Pending& request, const QString& sid, bool allow);
    bool lockedOut(const QString& viewerId);
    bool isPaired(const QString& viewerId, const QByteArray& pub) const;
    void pair(const Pending& request);
    // Reads the stored paired list; false, leaving the list as it is, when the keyring cannot be read.
    bool readPaired();
    void savePaired();
    void holdAwake();
    void releaseAwake();
    void notifyChange();

    AppCore& core_;
    bool allowControl_ = false;
    QList<PairedDevice> paired_;
    // False while the stored list could not be read: then it must not be written over.
    bool pairedRead_ = false;
    bool unattended_ = false;
    bool hasPassword_ = false;
    bool screenOK_ = false;
    bool accessOK_ = false;
    platform::PermissionSource permissionSource_ = platform::PermissionSource::x11;
    bool launchAtLogin_ = false;
    std::optional<QString> activeViewer_;
    QString pathText_;
    QString lastError_;

    std::map<QString, Pending> pending_;
    std::shared_ptr<HostSessionLink> session_;
    std::map<QString, WrongProofs> badPassword_;
    bool prompting_ = false;
    quint32 sleepAssertion_ = 0;
    Timer permTimer_;
};

} // namespace kestrow
