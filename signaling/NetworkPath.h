#pragma once
#include <QObject>
#include <functional>
#include <memory>

namespace kestrow {

// Tells its owner, on the main thread, whether the network path is usable. Tests substitute their
// own to make the network go away and come back.
class NetworkPathMonitor {
public:
    virtual ~NetworkPathMonitor() = default;
    std::function<void(bool usable)> onPathChange;

protected:
    void report(bool usable)
    {
        if (onPathChange)
            onPathChange(usable);
    }
};

// The system's view, through QNetworkInformation. Without a backend that knows reachability the
// path simply never changes, which leaves the reconnect-on-return shortcut unused and nothing else.
class SystemNetworkPathMonitor final : public NetworkPathMonitor {
public:
    SystemNetworkPathMonitor();
    ~SystemNetworkPathMonitor() override;

private:
    // Lives on the constructing (main) thread, so reports from elsewhere are queued onto it.
    std::unique_ptr<QObject> receiver_;
};

} // namespace kestrow
