#pragma once
#include "UpdateFeed.h"
#include "core/Clock.h"
#include "core/SerialQueue.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;
class QSettings;

namespace kestrow {

class AppCore;

// Keeps the program current: asks the feed at start and every six hours for a newer build,
// downloads and verifies it, and hands it to the swap script, which replaces the bundle once the
// program has quit. A new build confirms that it came up; the script undoes it otherwise, and
// the old build tells the user at its next start. Main thread only; the archive work runs on a
// worker and hands its outcome back. Changes of `status` and `autoUpdate` announce `changed()`.
class Updater : public QObject {
    Q_OBJECT
public:
    struct Status {
        enum class Kind { idle, checking, upToDate, available, downloading, installing, failed };
        Kind kind = Kind::idle;
        QString build;   // available
        QString version; // available
        QString text;    // failed

        static Status idle() { return {}; }
        static Status checking() { return {Kind::checking, {}, {}, {}}; }
        static Status upToDate() { return {Kind::upToDate, {}, {}, {}}; }
        static Status available(QString build, QString version) { return {Kind::available, build, version, {}}; }
        static Status downloading() { return {Kind::downloading, {}, {}, {}}; }
        static Status installing() { return {Kind::installing, {}, {}, {}}; }
        static Status failed(QString text) { return {Kind::failed, {}, {}, text}; }
        bool operator==(const Status&) const = default;
    };

    // What the build and the running program supply; tests put a bundle and a feed of their own.
    struct Options {
        QUrl feed;                 // overridden by the "updateFeed" preference when that is set
        QByteArray makerPublicKey; // raw Ed25519 public key of the release key
        QString downloadPage;      // without scheme
        QString bundlePath;        // the running application bundle
        QStringList arguments;     // the program's arguments after its path
        // Starts the swap script detached; false when it could not be started.
        std::function<bool(const QString& program, const QStringList& arguments)> startDetached;
        std::function<void()> terminate;

        static Options forThisProgram(const QStringList& arguments);
    };

    Updater(AppCore& core, Options options);
    ~Updater() override;

    // Set by the shell.
    std::function<bool()> isBusy = [] { return false; };
    std::function<void()> willRestart = [] {};
    std::function<bool()> windowVisible = [] { return false; };

    const Status& status() const { return status_; }
    QString statusText() const;
    bool autoUpdate() const { return auto_; }
    void setAutoUpdate(bool on);
    const std::optional<UpdateFeed>& found() const { return found_; }
    bool working() const { return working_; }
    QString dir() const { return dir_; }
    const QString& currentBuild() const { return currentBuild_; }
    const QString& currentVersion() const { return currentVersion_; }
    bool canReplaceSelf() const;
    std::optional<QString> whyNotGenuine(const QString& app, const QString& expectBuild) const;

    void start();
    void check(bool manual, bool thenInstall, std::function<void(bool)> done = {});
    void install();

    static constexpr std::chrono::seconds firstCheckDelay{60};
    static constexpr std::chrono::seconds checkInterval{21'600};
    static constexpr std::chrono::seconds busyRetry{300};
    static constexpr std::chrono::seconds confirmDelay{20};
    static constexpr int feedTimeoutMs = 20'000;

Q_SIGNALS:
    void changed();

private:
    void setStatus(Status status);
    void takeNotices();
    std::optional<QString> takeMarker(const QString& name);
    void confirmCameUp();
    void writeCameUp();
    void feedAnswered(QNetworkReply* reply, const QUrl& feed, bool manual, bool thenInstall, const std::function<void(bool)>& done);
    void installWhenFree(bool force);
    void fail(const QString& text);
    void swap(const QString& app, const QString& build);
    QUrl feedLocation() const;
    QString stageDir() const { return dir_ + QStringLiteral("/stage"); }

    AppCore& core_;
    Options options_;
    std::unique_ptr<QSettings> defaults_;
    QString currentBuild_;
    QString currentVersion_;
    Status status_;
    bool auto_ = true;
    QString dir_;
    std::optional<UpdateFeed> found_;
    bool working_ = false;
    bool confirmed_ = false;
    Timer firstCheck_;
    Timer timer_;
    Timer busyRetry_;
    Timer confirmTimer_;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
    SerialQueue archiveWork_{"update"};
};

} // namespace kestrow
