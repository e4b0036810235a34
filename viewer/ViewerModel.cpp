/*
 * Keeps one viewer session per host id and passes signaling events on to it. open() creates a
 * session or brings its window forward, the handlers set in the constructor find sessions by id,
 * and forget() takes one out and releases it later.
 */
#include "ViewerModel.h"

#include "RemoteView.h"
#include "ViewerSession.h"
#include "ViewerWindow.h"
#include "account/AppCore.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

namespace kestrow {

ViewerModel::ViewerModel(AppCore& core)
    : core_(core)
{
    alert = [](QWidget* window, const QString& message, const QString& informative) {
        QMessageBox box(window);
        box.setText(message);
        box.setInformativeText(informative);
        box.exec();
    };
    // The handlers are stored outside this object, so each checks this pointer, which turns null
    // when the model is destroyed.
    QPointer<ViewerModel> self(this);
    core_.subscribeState([self](const SignalingClient::State& state) {
        if (!self || state.kind() != SignalingClient::State::Kind::online)
            return;
        // Loops over a copy, which keeps the sessions alive and the loop valid if begin() leads to
        // a change of the map.
        for (const auto& [id, session] : std::map(self->sessions_)) {
            using P = ViewerSession::Phase;
            if (session->phase() == P::connecting || session->phase() == P::waiting || session->phase() == P::reconnecting)
                session->begin();
        }
    });
    core_.signaling().onDevices = [self](const QList<DeviceInfo>& devices) {
        if (!self)
            return;
        self->devices_ = devices;
        Q_EMIT self->changed();
    };
    core_.subscribeMessages([self](const QString& from, const QByteArray& pub, const QJsonObject& body) {
        if (!self)
            return;
        const auto found = self->sessions_.find(from);
        // Only the host the session was opened for, with the very key it was listed with.
        if (found != self->sessions_.end() && found->second->host().pub == pub)
            found->second->handle(body);
    });
    core_.signaling().onUnreachable = [self](const QString& id) {
        if (!self)
            return;
        if (const auto found = self->sessions_.find(id); found != self->sessions_.end())
            found->second->hostUnreachable();
    };
}

ViewerModel::~ViewerModel()
{
    // Sessions closing now are not windows the user closed.
    blockSignals(true);
    // Cleared before the sessions close, so no device list or unreachable host is handled
    // meanwhile.
    core_.signaling().onDevices = nullptr;
    core_.signaling().onUnreachable = nullptr;
    for (const auto& [id, session] : std::map(sessions_))
        session->windowWillClose();
}

void ViewerModel::open(const DeviceInfo& device)
{
    if (const auto found = sessions_.find(device.id); found != sessions_.end()) {
        ViewerWindow& window = found->second->window();
        window.show();
        window.raise();
        window.activateWindow();
        return;
    }
    auto session = std::make_shared<ViewerSession>(*this, device);
    // Registered before changed() and begin(), so that listeners and early replies already find
    // the session.
    sessions_[device.id] = session;
    ViewerWindow& window = session->window();
    window.show();
    window.raise();
    window.activateWindow();
    session->view().setFocus();
    Q_EMIT changed();
    session->begin();
}

void ViewerModel::forget(const QString& hostId)
{
    // A second call for the same host finds nothing and emits nothing.
    const auto found = sessions_.find(hostId);
    if (found == sessions_.end())
        return;
    // The window may be inside its own close event: release the session after it.
    closing_.push_back(std::move(found->second));
    sessions_.erase(found);
    // Runs once control is back in the event loop. One run releases whatever has gathered by then,
    // and a later one finds the list empty.
    QMetaObject::invokeMethod(this, [this] { closing_.clear(); }, Qt::QueuedConnection);
    Q_EMIT changed();
    Q_EMIT sessionClosed();
}

} // namespace kestrow
