/*
 * Carries out the program's own update in asynchronous steps: ask the feed, download the archive,
 * unpack and verify it through archiveWork_, then leave the exchange of bundles to a shell script
 * that acts after the program has quit. found_ holds the build on offer, and working_ keeps out
 * further checks and installs from the start of a download until it fails. The script and the
 * program talk through marker files in dir_: a new build writes came-up there, and the next start
 * reads what the script left. Progress is kept in status_, from which the user's text is made.
 */
#include "Updater.h"

#include "AppBundle.h"
#include "BundleSignature.h"
#include "FileDigest.h"
#include "SwapScript.h"
#include "ToolRun.h"
#include "account/AppCore.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/TlsTrust.h"
#include "core/XdgPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSaveFile>
#include <QSettings>

namespace kestrow {
namespace {

const QString kAutoUpdate = QStringLiteral("autoUpdate");
// Holds the one build that automatic checks pass over. takeMarker writes it after a failed swap
// and feedAnswered reads it.
const QString kSkipBuild = QStringLiteral("skipBuild");
// A self-hosted feed in place of the maker's.
const QString kUpdateFeed = QStringLiteral("updateFeed");

const QString checkFailedText = QStringLiteral("Could not check for updates. Check the internet connection.");
const QString notReplaceableText = QStringLiteral(
    "Kestrow cannot replace itself where it is. Move it to the Applications folder, or download the new version.");
const QString unfinishedText = QStringLiteral("The download did not finish. It will be tried again later.");
const QString damagedText = QStringLiteral("The download was damaged. It will be tried again later.");
const QString unpackFailedText = QStringLiteral("The download could not be unpacked.");
const QString swapFailedText = QStringLiteral("Could not start the update.");

// Like an ephemeral session's download: given up after a minute without data.
constexpr int downloadIdleTimeoutMs = 60'000;

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// A stored boolean; INI files give it back as text.
std::optional<bool> storedBool(const QVariant& value)
{
    // Only a real boolean or the exact words "true" and "false" count. Other content gives
    // nothing, and the constructor then falls back to automatic updates being on.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        if (value.toString() == QLatin1String("true"))
            return true;
        if (value.toString() == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

// With the null device on all three streams, the child does not hold on to this program's terminal
// or pipes after the program has quit.
bool startDetachedQuietly(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

QNetworkRequest plainRequest(const QUrl& url, const QString& build, int timeoutMs)
{
    QNetworkRequest request(url);
    // The cache is neither read nor filled, so a check sees what the server offers now.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Qt restarts this limit whenever bytes move, so it bounds silence and not the total time. A
    // long download that keeps moving is not cut off.
    request.setTransferTimeout(timeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Kestrow/") + build);
    return request;
}

// What the archive work hands back: the unpacked application, or why it stopped.
struct ArchiveOutcome {
    // Filled only on success. Callers tell the outcome by whether `failure` is empty.
    QString app;
    QString failure;
};

// Works only on its arguments and touches no Updater state, which lets it run away from the main
// thread. The digest is compared before unpacking, so a damaged archive is never opened, and the
// signature comes last because it needs the unpacked bundle. After a failure the files stay behind
// for Updater::fail to remove.
ArchiveOutcome unpackAndVerify(const QString& stage, const QString& partPath, const UpdateFeed& feed,
                               const QByteArray& makerPublicKey)
{
    const QString zip = stage + QStringLiteral("/new.zip");
    // QFile::rename does not overwrite, so a leftover archive would make it fail.
    QFile::remove(zip);
    if (!QFile::rename(partPath, zip))
        return {{}, unfinishedText};
    const auto digest = fileSha256(zip);
    if (!digest || *digest != feed.sha256)
        return {{}, damagedText};
    const QString app = stage + QStringLiteral("/Kestrow.app");
    // The archive must hold Kestrow.app at its top level, as nothing else is looked for. -o
    // overwrites without asking, since runTool leaves nobody to answer a question. A program that
    // could not be started gives -1 and fails here as well.
    if (runTool(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-q"), QStringLiteral("-o"), zip, QStringLiteral("-d"), stage}) != 0
        || !QFileInfo(app).isDir())
        return {{}, unpackFailedText};
    // The digest shows only that this is the archive the feed named. This step ties its content to
    // the maker's key and to the build the feed promised.
    if (const auto reason = bundle::whyNotGenuine(app, feed.build, makerPublicKey))
        return {{}, QStringLiteral("The download is not a genuine Kestrow update, so it was not installed. (") + *reason
                        + QLatin1Char(')')};
    QFile::remove(zip);
    return {app, {}};
}

} // namespace

// Joins the settings fixed at compile time with what is known only at run time. Starting a process
// and quitting are stored as functions, so a caller can supply others without changing swap().
Updater::Options Updater::Options::forThisProgram(const QStringList& arguments)
{
    Options options;
    options.feed = QUrl(QStringLiteral(KESTROW_UPDATE_FEED_URL));
    options.makerPublicKey = QByteArray::fromHex(KESTROW_RELEASE_PUBLIC_KEY);
    options.downloadPage = QStringLiteral(KESTROW_DOWNLOAD_PAGE);
    options.bundlePath = bundle::runningBundlePath();
    options.arguments = arguments;
    options.startDetached = startDetachedQuietly;
    options.terminate = [] { QCoreApplication::quit(); };
    return options;
}

// The build and version are read through options_, because the `options` argument has been moved
// from by then. Members are initialised in the order of their declaration, so options_ must stay
// declared ahead of currentBuild_ and currentVersion_.
Updater::Updater(AppCore& core, Options options)
    : core_(core)
    , options_(std::move(options))
    , defaults_(core.env().defaults())
    , currentBuild_(bundle::buildOf(options_.bundlePath))
    , currentVersion_(bundle::versionOf(options_.bundlePath))
    , dir_(xdg::dataHome() + QLatin1Char('/') + core.env().suiteName() + QStringLiteral("/update"))
{
    trustEnvironmentCertificates();
    auto_ = storedBool(defaults_->value(kAutoUpdate)).value_or(true);
    QDir().mkpath(dir_);
}

Updater::~Updater() = default;

QString Updater::statusText() const
{
    using Kind = Status::Kind;
    switch (status_.kind) {
    case Kind::idle:
        return QStringLiteral("Version ") + currentVersion_ + QStringLiteral(" (build ") + currentBuild_ + QLatin1Char(')');
    case Kind::checking:
        return QStringLiteral("Checking…");
    case Kind::upToDate:
        return QStringLiteral("Kestrow is up to date (build ") + currentBuild_ + QStringLiteral(").");
    case Kind::available:
        // An automatic install waits while isBusy() holds, and the text says so. With automatic
        // updates off nothing is waiting, so the build is only called available.
        if (isBusy() && auto_)
            return QStringLiteral("Build ") + status_.build + QStringLiteral(" is ready and installs when nobody is connected.");
        return QStringLiteral("Build ") + status_.build + QStringLiteral(" is available.");
    case Kind::downloading:
        return QStringLiteral("Downloading the update…");
    case Kind::installing:
        return QStringLiteral("Installing. Kestrow will reopen by itself.");
    case Kind::failed:
        return status_.text;
    }
    // The switch has no default label, so a compiler can warn when a new kind lacks its text.
    return {};
}

// Stores the choice and announces it, but begins no install itself; feedAnswered looks at auto_
// when the next answer arrives.
void Updater::setAutoUpdate(bool on)
{
    auto_ = on;
    defaults_->setValue(kAutoUpdate, on);
    defaults_->sync();
    Q_EMIT changed();
}

bool Updater::canReplaceSelf() const { return bundle::canReplaceSelf(options_.bundlePath); }

std::optional<QString> Updater::whyNotGenuine(const QString& app, const QString& expectBuild) const
{
    return bundle::whyNotGenuine(app, expectBuild, options_.makerPublicKey);
}

// Setting an equal status again returns early, so listeners are not called for nothing.
void Updater::setStatus(Status status)
{
    if (status == status_)
        return;
    status_ = std::move(status);
    Q_EMIT changed();
}

// Notices come first, so the outcome of the last swap is on show before a check can begin. The
// confirmation comes before the canReplaceSelf() test, because the swap script waits for it even
// when this copy turns out not to be replaceable.
void Updater::start()
{
    takeNotices();
    klog(QStringLiteral("update: this is build ") + currentBuild_ + QStringLiteral("; own bundle reported writable: ")
         + boolText(bundle::folderWritable(options_.bundlePath)));
    if (options_.arguments.contains(QLatin1String("--after-update")))
        confirmCameUp();
    if (canReplaceSelf()) {
        // Neither manual nor forced: a check that fails stays silent, and an install waits until
        // nobody is connected.
        firstCheck_.start(firstCheckDelay, [this] { check(false, false); });
        timer_.startRepeating(checkInterval, [this] { check(false, false); });
        return;
    }
    klog(QStringLiteral("update: this copy cannot be replaced where it is; updates are off (") + options_.bundlePath
         + QStringLiteral("; folder writable ") + boolText(bundle::folderWritable(QFileInfo(options_.bundlePath).absolutePath()))
         + QLatin1Char(')'));
}

// --- Notices of the previous run -----------------------------------------------------------

std::optional<QString> Updater::takeMarker(const QString& name)
{
    // Reads one marker left by the swap script and removes it, so its notice appears once. The
    // usual case is that no marker exists, which gives nothing.
    QFile marker(dir_ + QLatin1Char('/') + name);
    if (!marker.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString build = QString::fromUtf8(marker.readAll()).trimmed();
    marker.close();
    // The build is stored and synced before the marker goes, so a crash in between leaves the
    // marker for the next start. Without the stored build, the next automatic check would install
    // the same failing build again.
    defaults_->setValue(kSkipBuild, build);
    defaults_->sync();
    marker.remove();
    return build;
}

void Updater::takeNotices()
{
    if (const auto build = takeMarker(QStringLiteral("rolled-back"))) {
        klog(QStringLiteral("update: build ") + *build + QStringLiteral(" did not come up and was rolled back; staying on ")
             + currentBuild_);
        setStatus(Status::failed(QStringLiteral("The update to build ") + *build
                                 + QStringLiteral(" did not start properly, so the previous version was put back.")));
    }
    // Looked for independently of the first marker. Should both exist, this status replaces the
    // earlier one and this build becomes the one passed over.
    if (const auto build = takeMarker(QStringLiteral("swap-blocked"))) {
        klog(QStringLiteral("update: macOS did not allow Kestrow to replace itself with build ") + *build);
        setStatus(Status::failed(QStringLiteral("Kestrow could not replace itself with the new version. Download it from ")
                                 + options_.downloadPage + QStringLiteral(" and install it by hand this once.")));
    }
}

// --- Confirmation after an update ----------------------------------------------------------

void Updater::confirmCameUp()
{
    // A new build normally proves itself by reaching the server. When swap() passed
    // --no-net-check, or no server is configured, staying up for confirmDelay is enough. The swap
    // script puts the old bundle back if came-up is missing when its wait ends, 120 seconds by
    // default.
    const bool waitForServer = !options_.arguments.contains(QLatin1String("--no-net-check")) && core_.configured();
    if (!waitForServer) {
        confirmTimer_.start(confirmDelay, [this] { writeCameUp(); });
        return;
    }
    // Testing the present state first covers a connection made before the subscription, whether or
    // not subscribing reports it.
    if (core_.state() == SignalingClient::State::online())
        writeCameUp();
    // The callback may be kept longer than this object lives, so it asks the weak pointer before
    // it touches `this`.
    core_.subscribeState([alive = std::weak_ptr<char>(alive_), this](const SignalingClient::State& state) {
        if (alive.lock() && state == SignalingClient::State::online())
            writeCameUp();
    });
}

void Updater::writeCameUp()
{
    // The state can turn online many times in a run; only the first time writes the marker.
    if (confirmed_)
        return;
    confirmed_ = true;
    // The script tests only that this file exists. Once it does, the script deletes the old
    // bundle, and there is no going back to it.
    QFile marker(dir_ + QStringLiteral("/came-up"));
    if (marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
        marker.write(currentBuild_.toUtf8());
    marker.close();
    klog(QStringLiteral("update: now running build ") + currentBuild_);
}

// --- Checking the feed ---------------------------------------------------------------------

QUrl Updater::feedLocation() const
{
    // A user's own feed wins over the built-in one. check() puts both through isFeedLocation, so
    // an own feed has to follow the same address rules.
    const QString own = defaults_->value(kUpdateFeed).toString();
    return own.isEmpty() ? options_.feed : QUrl(own);
}

// Asks the feed once. `done` hears true when an acceptable newer build was found, and false when
// there is none, the feed failed or an install is under way.
void Updater::check(bool manual, bool thenInstall, std::function<void(bool)> done)
{
    // Calling an empty std::function throws, so a function that does nothing takes its place.
    if (!done)
        done = [](bool) {};
    if (working_) {
        done(false);
        return;
    }
    if (manual)
        setStatus(Status::checking());

    const QUrl feed = feedLocation();
    auto* network = new QNetworkAccessManager(this);
    // A feed that is not https is never asked; the check fails as if it had not answered.
    QNetworkReply* reply = isFeedLocation(feed) ? network->get(plainRequest(feed, currentBuild_, feedTimeoutMs)) : nullptr;
    // The null reply goes to feedAnswered like a failed one, so the message for a manual check is
    // chosen in one place.
    if (!reply) {
        network->deleteLater();
        postToMain(alive_, [this, manual, done] { feedAnswered(nullptr, {}, manual, false, done); });
        return;
    }
    // The reply belongs to its manager, so deleting the manager frees both. It is deferred because
    // this code runs inside the reply's own signal. Passing `this` as context drops the connection
    // when the Updater is destroyed.
    connect(reply, &QNetworkReply::finished, this, [this, reply, network, feed, manual, thenInstall, done] {
        feedAnswered(reply, feed, manual, thenInstall, done);
        network->deleteLater();
    });
}

void Updater::feedAnswered(QNetworkReply* reply, const QUrl& feedUrl, bool manual, bool thenInstall, const std::function<void(bool)>& done)
{
    std::optional<UpdateFeed> feed;
    // The archive's address is formed from the feed address that was asked, even when the server
    // redirected the request.
    if (reply && reply->error() == QNetworkReply::NoError
        && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
        feed = parseFeed(reply->readAll(), feedUrl);
    if (!feed) {
        // An automatic check that fails leaves the status as it was; the next round of the timer
        // tries again.
        if (manual)
            setStatus(Status::failed(checkFailedText));
        done(false);
        return;
    }

    // If build 42 was rolled back to 41, automatic checks ignore 42 but take 43. A manual check
    // accepts 42 again, since the user asked for it.
    const bool accepted = isNewerBuild(feed->build, currentBuild_)
        && (manual || !defaults_->contains(kSkipBuild) || defaults_->value(kSkipBuild).toString() != feed->build);
    if (!accepted) {
        found_.reset();
        // An automatic check leaves other statuses alone, so a notice set by takeNotices is not
        // wiped by "up to date".
        if (manual || status_.kind == Status::Kind::checking)
            setStatus(Status::upToDate());
        done(false);
        return;
    }
    found_ = *feed;
    setStatus(Status::available(feed->build, feed->version));
    klog(QStringLiteral("update: build ") + feed->build + QStringLiteral(" is available (this is ") + currentBuild_
         + QLatin1Char(')'));
    // thenInstall installs even while someone is connected. A manual check without it only shows
    // the build and leaves the decision to the user.
    if (thenInstall)
        installWhenFree(true);
    else if (auto_ && !manual)
        installWhenFree(false);
    done(true);
}

void Updater::installWhenFree(bool force)
{
    if (!force && isBusy()) {
        klog(QStringLiteral("update: waiting until nobody is connected"));
        // By the time the timer fires, a later check may have withdrawn the offer or an install
        // may have begun, so both are looked at again. While someone stays connected, each round
        // sets the timer anew.
        busyRetry_.start(busyRetry, [this] {
            if (found_ && !working_)
                installWhenFree(false);
        });
        return;
    }
    install();
}

// --- Download and verification -------------------------------------------------------------

void Updater::install()
{
    // A call with nothing on offer, or a second one during a download, does nothing.
    if (!found_ || working_)
        return;
    if (!canReplaceSelf()) {
        setStatus(Status::failed(notReplaceableText));
        return;
    }
    // A copy, because the answer to a check that was already under way can still change or clear
    // found_ during the download.
    const UpdateFeed feed = *found_;
    working_ = true;
    setStatus(Status::downloading());
    klog(QStringLiteral("update: downloading build ") + feed.build);
    // Files of an earlier attempt must not mix with the ones unpacked this time.
    QDir(stageDir()).removeRecursively();
    QDir().mkpath(stageDir());

    const QString partPath = stageDir() + QStringLiteral("/new.zip.part");
    auto* network = new QNetworkAccessManager(this);
    QNetworkReply* reply = network->get(plainRequest(feed.zip, currentBuild_, downloadIdleTimeoutMs));
    // The file and the flag are shared by the two handlers below, which run after this function
    // has returned.
    auto part = std::make_shared<QFile>(partPath);
    // A failed open only sets the flag. The finished handler then reports it like a broken
    // download, so there is one way out for both.
    auto writeFailed = std::make_shared<bool>(!part->open(QIODevice::WriteOnly));
    connect(reply, &QNetworkReply::readyRead, this, [reply, part, writeFailed] {
        // Writing each chunk as it comes keeps the archive out of memory. The reply is read even
        // after a failed write, so its data does not pile up.
        const QByteArray chunk = reply->readAll();
        if (!*writeFailed && part->write(chunk) != chunk.size())
            *writeFailed = true;
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, network, part, writeFailed, feed] {
        // Takes what arrived after the last readyRead; an empty rest writes 0 bytes and passes.
        const QByteArray rest = reply->readAll();
        if (!*writeFailed && part->write(rest) != rest.size())
            *writeFailed = true;
        // Closing flushes buffered bytes to disk before the file is renamed and hashed. Bytes lost
        // at this point would show as a wrong digest.
        part->close();
        const bool complete = reply->error() == QNetworkReply::NoError
            && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 && !*writeFailed;
        network->deleteLater();
        if (!complete) {
            fail(unfinishedText);
            return;
        }
        // The work itself uses only copies. `this` is merely passed on to the callback that
        // postToMain receives together with the weak pointer, so status and members are changed
        // there and not in the work.
        archiveWork_.submit([this, alive = std::weak_ptr<char>(alive_), stage = stageDir(), partPath = part->fileName(),
                             feed, key = options_.makerPublicKey] {
            const ArchiveOutcome outcome = unpackAndVerify(stage, partPath, feed, key);
            postToMain(alive, [this, outcome, build = feed.build] {
                if (outcome.failure.isEmpty())
                    swap(outcome.app, build);
                else
                    fail(outcome.failure);
            });
        });
    });
}

// Ends a failed download or archive step. Clearing working_ lets checks and installs in again, and
// found_ is kept, so install() can be repeated without asking the feed first.
void Updater::fail(const QString& text)
{
    klog(QStringLiteral("update: stopped: ") + text);
    QDir(stageDir()).removeRecursively();
    working_ = false;
    setStatus(Status::failed(text));
}

// --- The swap ------------------------------------------------------------------------------

void Updater::swap(const QString& app, const QString& build)
{
    // working_ stays set from the download on, so no new check or install can start while the
    // program is about to quit.
    setStatus(Status::installing());
    // A marker from an earlier update would confirm the new build before it had even started.
    QFile::remove(dir_ + QStringLiteral("/came-up"));

    const QString scriptPath = dir_ + QStringLiteral("/swap.sh");
    QString error;
    QSaveFile script(scriptPath);
    // The script is written anew for each swap, so the file on disk matches the argument order
    // that swapArguments uses in this build.
    const QByteArray text(swapScript);
    if (!script.open(QIODevice::WriteOnly) || script.write(text) != text.size() || !script.commit())
        error = script.errorString();
    else if (!QFile::setPermissions(scriptPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        error = QStringLiteral("cannot make %1 executable").arg(scriptPath);

    if (error.isEmpty()) {
        // The marker paths have to agree with the names that takeNotices and writeCameUp use, or
        // the outcome of the swap would go unnoticed.
        SwapPlan plan;
        plan.pid = QCoreApplication::applicationPid();
        plan.app = options_.bundlePath;
        plan.fresh = app;
        plan.old = dir_ + QStringLiteral("/previous.app");
        plan.cameUp = dir_ + QStringLiteral("/came-up");
        plan.rolledBack = dir_ + QStringLiteral("/rolled-back");
        plan.build = build;
        plan.blocked = dir_ + QStringLiteral("/swap-blocked");
        // If this build is not online now, the new one cannot be expected to reach the server in
        // time, and a working update would be rolled back.
        if (!(core_.state() == SignalingClient::State::online()))
            plan.extra << QStringLiteral("--no-net-check");
        if (!windowVisible())
            plan.extra << QStringLiteral("--no-window");
        // The script must be running before the program quits. It waits for this process to end,
        // up to 150 rounds of 0.2 seconds, which is 30 seconds, and then moves the bundles.
        if (!options_.startDetached(QStringLiteral("/bin/sh"), swapArguments(scriptPath, plan)))
            error = QStringLiteral("/bin/sh could not be started");
    }
    // The program simply runs on here with its bundle untouched. The unpacked build stays in the
    // stage folder until the next install() clears it.
    if (!error.isEmpty()) {
        working_ = false;
        setStatus(Status::failed(swapFailedText));
        klog(QStringLiteral("update: could not start the swap: ") + error);
        return;
    }
    klog(QStringLiteral("update: installing build ") + build + QStringLiteral("; Kestrow restarts now"));
    // Called ahead of terminate(), while the program is still fully running.
    willRestart();
    options_.terminate();
}

} // namespace kestrow
