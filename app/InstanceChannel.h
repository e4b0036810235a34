#pragma once
#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

namespace kestrow {

// One running instance per user and profile. A second start hands its opened files to the first
// over a local socket and exits, so opening a setup file works while Kestrow runs.
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    explicit InstanceChannel(const QString& suiteName, QObject* parent = nullptr);
    ~InstanceChannel() override;

    // True when another instance took the files (this start should exit).
    bool forwardToRunning(const QStringList& files);
    // Starts answering later starts; `onOpen` gets the files each one hands over.
    bool listen(std::function<void(const QStringList&)> onOpen);

    QString serverName() const { return name_; }

private:
    QString name_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void(const QStringList&)> onOpen_;
};

} // namespace kestrow
