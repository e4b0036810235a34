#include "NetworkPath.h"

#include <QMetaObject>
#include <QNetworkInformation>

namespace kestrow {
namespace {

// Only a known disconnection counts as unusable: a local or site-only network may well reach a
// self-hosted server, and "unknown" says nothing.
bool usable(QNetworkInformation::Reachability reachability)
{
    return reachability != QNetworkInformation::Reachability::Disconnected;
}

} // namespace

SystemNetworkPathMonitor::SystemNetworkPathMonitor()
    : receiver_(std::make_unique<QObject>())
{
    if (!QNetworkInformation::instance())
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    QNetworkInformation* info = QNetworkInformation::instance();
    if (!info || !info->supports(QNetworkInformation::Feature::Reachability))
        return;
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, receiver_.get(),
                     [this](QNetworkInformation::Reachability reachability) { report(usable(reachability)); });
    // Like a freshly started monitor, tell the owner the current path once.
    QMetaObject::invokeMethod(
        receiver_.get(), [this] {
            if (QNetworkInformation* current = QNetworkInformation::instance())
                report(usable(current->reachability()));
        }, Qt::QueuedConnection);
}

SystemNetworkPathMonitor::~SystemNetworkPathMonitor() = default;

} // namespace kestrow
