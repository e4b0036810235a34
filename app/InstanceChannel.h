#pragma once
#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

// One running instance per user and profile. A second start hands its opened files to the first
// over a local socket and exits, so opening a setup file works while Kestrow runs.
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    explicit InstanceChannel(const QString& suiteName, QObject* parent = nullptr);
    ~InstanceChannel() override;

    // What a start hands over: its "--import" path, which is imported whatever its name, and the
    // files it was asked to open.
    using OpenHandler = std::function<void(const std::optional<QString>& importPath, const QStringList& files)>;

    enum class HandOver {
        handedOver,  // another instance took the files: this start should exit
        noneRunning, // nobody answers on the name: this start is the instance
        blocked,     // an instance runs but did not take them, or the channel is unsafe: see problem()
    };
    HandOver forwardToRunning(const std::optional<QString>& importPath, const QStringList& files);
    // Starts answering later starts of this user; `onOpen` gets what each one hands over. False
    // when this instance cannot answer, also when another live instance already answers on the name.
    bool listen(OpenHandler onOpen);

    QString serverName() const { return name_; }
    // Why the last hand-over was blocked, for the user.
    QString problem() const { return problem_; }

    // How long a start waits for a running instance to take its files.
    int replyTimeoutMs = 30'000;

private:
    QString name_;
    QString problem_;
    std::unique_ptr<QLocalServer> server_;
    OpenHandler onOpen_;
};

} // namespace kestrow
