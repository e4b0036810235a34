#include "ShellFixture.h"

#include "UpdaterFixture.h"
#include "Waiting.h"

#include "account/AppCore.h"
#include "app/MainWindow.h"
#include "app/StatusItem.h"
#include "core/KestrowEnv.h"
#include "core/SecretStore.h"
#include "host/HostModel.h"

#include <QAbstractButton>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTabWidget>

namespace kestrow::test {
namespace {

// Stands in for the session's peer link, capture and input.
class StandInSession : public HostSessionLink {
public:
    StandInSession(QString sid, QString viewerId, int& ended)
        : sid_(std::move(sid))
        , viewerId_(std::move(viewerId))
        , ended_(ended)
    {
    }
    QString sid() const override { return sid_; }
    QString viewerId() const override { return viewerId_; }
    void begin() override {}
    // Only counts: the fixture's `sessionsEnded_` lets a test see how often the host ended a
    // session.
    void end() override { ++ended_; }
    bool controlOpen() const override { return false; }
    void sendInfo() override {}
    void acceptAnswer(const QString&) override {}
    void addCandidate(const QJsonObject&) override {}

private:
    QString sid_;
    QString viewerId_;
    // Refers to the fixture's counter, so a session must not outlive the fixture.
    int& ended_;
};

} // namespace

// `noSystemBus_` reads `home_.path()` while being initialised, which works because `home_` is
// declared before it in the class; keep that order.
ShellFixture::ShellFixture()
    // No keep-awake through a system bus while control is allowed.
    : noSystemBus_("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + QFile::encodeName(home_.path()) + "/no-bus"))
{
    makeBundle(home_.path() + QStringLiteral("/Applications/Kestrow.app"), QStringLiteral("100"));
}

// The delegate goes first, while both servers, the environment overrides and the session counter
// still exist. Left to member order, `sessionsEnded_`, declared after it, would be gone before
// sessions that may still count into it.
ShellFixture::~ShellFixture() { delegate_.reset(); }

void ShellFixture::configure(const QString& email, const QString& account)
{
    auto prefs = preferenceSuite(suite);
    prefs->setValue(QStringLiteral("serverURL"), signaling_.url());
    prefs->setValue(QStringLiteral("deviceName"), QStringLiteral("Studio Desk"));
    // An email selects a stored account sign-in; without one the access key is stored instead, so
    // a launch gets one or the other.
    if (!email.isEmpty()) {
        prefs->setValue(QStringLiteral("signedInEmail"), email);
        prefs->setValue(QStringLiteral("accountName"), account);
    } else {
        SecretStore{suite, true}.set(QStringLiteral("accessKey"), accessKey.toUtf8());
    }
}

void ShellFixture::launch(StartupOptions options)
{
    Updater::Options updater;
    updater.feed = feed_.feedUrl();
    // The identity is dropped at once and only its public half is kept, so nothing in the test can
    // sign for this key.
    updater.makerPublicKey = DeviceIdentity::generate().pub();
    updater.downloadPage = QStringLiteral("downloads.example/kestrow");
    updater.bundlePath = home_.path() + QStringLiteral("/Applications/Kestrow.app");
    // These two hooks keep the updater from starting another program or ending the test process
    // through them.
    updater.startDetached = [](const QString&, const QStringList&) { return false; };
    updater.terminate = [] {};
    delegate_ = std::make_unique<AppDelegate>(std::move(options), std::move(updater));
    // A failed ASSERT returns from `launch` only; the calling test carries on unless it checks for
    // fatal failures.
    ASSERT_TRUE(delegate_->finishLaunching());
    delegate_->updater()->setAutoUpdate(false);
}

MainWindow& ShellFixture::window() { return *delegate_->mainWindow(); }

QWidget* ShellFixture::tab(const QString& title)
{
    QTabWidget* tabs = window().tabs();
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->tabText(i) == title)
            return tabs->widget(i);
    // Records a failure without stopping the test, so the caller still has to cope with the null
    // result.
    ADD_FAILURE() << "no tab " << title.toStdString();
    return nullptr;
}

void ShellFixture::showTab(const QString& title)
{
    window().tabs()->setCurrentWidget(tab(title));
    // Lets the page change take effect before a test searches for visible widgets.
    QCoreApplication::processEvents();
}

QLabel* ShellFixture::label(const QWidget* root, const QString& text)
{
    // A widget on a page that is not current is not visible, so equal text on another tab is
    // skipped. The comparison uses the raw text, including any `&` that marks a shortcut.
    for (QLabel* found : root->findChildren<QLabel*>())
        if (found->isVisible() && found->text() == text)
            return found;
    return nullptr;
}

QAbstractButton* ShellFixture::button(const QWidget* root, const QString& text)
{
    for (QAbstractButton* found : root->findChildren<QAbstractButton*>())
        if (found->isVisible() && found->text() == text)
            return found;
    return nullptr;
}

bool ShellFixture::shows(const QWidget* root, const QString& text) { return label(root, text) || button(root, text); }

QStringList ShellFixture::items(const QMenu* menu)
{
    QStringList titles;
    for (const QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            titles << QStringLiteral("-");
            continue;
        }
        QString title = action->text();
        // Disabled comes before checked, so an item that is both reads "Title (off) (on)". Hidden
        // actions are listed as well.
        if (!action->isEnabled())
            title += QStringLiteral(" (off)");
        if (action->isChecked())
            title += QStringLiteral(" (on)");
        titles << title;
    }
    return titles;
}

void ShellFixture::announce(const std::vector<std::pair<DeviceIdentity, QString>>& devices)
{
    QJsonArray list;
    // The public key travels as base64 text because JSON has no binary type.
    for (const auto& [identity, name] : devices)
        list.append(QJsonObject{{"id", identity.id()}, {"name", name}, {"pub", QString::fromLatin1(identity.pub().toBase64())}});
    signaling_.sendToAll(QJsonObject{{"t", "devices"}, {"devices", list}});
}

void ShellFixture::acceptViewer(const QString& name)
{
    HostModel& host = delegate_->host();
    host.sessionFactory = [this](HostModel&, const Pending& request, const QString& sid) {
        return std::make_shared<StandInSession>(sid, request.viewerId, sessionsEnded_);
    };
    const DeviceIdentity viewer = DeviceIdentity::generate();
    Pending request;
    request.viewerId = viewer.id();
    request.pub = viewer.pub();
    request.name = name;
    host.accept(request, QStringLiteral("shell-session"));
}

bool ShellFixture::waitOnline()
{
    return waitFor([&] { return delegate_->core().state() == SignalingClient::State::online(); });
}

QString ShellFixture::save(const QWidget* widget, const QString& name)
{
    QDir().mkpath(QStringLiteral(KESTROW_SHOT_DIR));
    const QString path = QStringLiteral(KESTROW_SHOT_DIR "/") + name + QStringLiteral(".png");
    // `grab()` is not const, hence the cast. A failed save is reported but the path is still
    // returned.
    EXPECT_TRUE(const_cast<QWidget*>(widget)->grab().save(path)) << path.toStdString();
    return path;
}

QString ShellFixture::saveTray(const QString& name)
{
    QSystemTrayIcon* icon = delegate_->statusItem()->icon();
    // Widens the icon's rectangle by 24 pixels at each side and 4 above and below: a 22×22 icon at
    // (1000, 3) gives a 70×30 picture from (976, −1).
    const QRect where = icon ? icon->geometry().adjusted(-24, -4, 24, 4) : QRect();
    QDir().mkpath(QStringLiteral(KESTROW_SHOT_DIR));
    const QString path = QStringLiteral(KESTROW_SHOT_DIR "/") + name + QStringLiteral(".png");
    QScreen* screen = QGuiApplication::primaryScreen();
    EXPECT_TRUE(screen->grabWindow(0, where.x(), where.y(), where.width(), where.height()).save(path)) << path.toStdString();
    return path;
}

} // namespace kestrow::test
