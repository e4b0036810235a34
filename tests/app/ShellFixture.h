#pragma once
// The program's delegate launched inside the test, on the test X server with a system tray
// (trayer), a scripted signaling server and a local update feed; the updater's bundle is a
// stand-in at home/Applications/Kestrow.app (build 100). Pictures of what it shows are kept under
// the build tree (screenshots/).
#include "FeedServer.h"
#include "ScriptedSignalingServer.h"
#include "TempHome.h"

#include "app/AppDelegate.h"
#include "core/DeviceIdentity.h"

#include <QJsonObject>
#include <QString>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

class QAbstractButton;
class QLabel;
class QMenu;
class QWidget;

namespace kestrow::test {

class ShellFixture : public testing::Test {
public:
    ShellFixture();
    ~ShellFixture() override;

    // Stored settings for the next launch.
    void configure(const QString& email = {}, const QString& account = {});
    void launch(StartupOptions options = {});

    AppDelegate& app() { return *delegate_; }
    MainWindow& window();
    QWidget* tab(const QString& title);
    void showTab(const QString& title);
    // The visible widget of `root` showing exactly `text` (labels, buttons, check boxes).
    static QLabel* label(const QWidget* root, const QString& text);
    static QAbstractButton* button(const QWidget* root, const QString& text);
    static bool shows(const QWidget* root, const QString& text);
    // The titles of a menu's items in order ("-" for a separator), with "(off)" after disabled
    // ones and "(on)" after checked ones.
    static QStringList items(const QMenu* menu);

    // The account's other computers as the server announces them.
    void announce(const std::vector<std::pair<DeviceIdentity, QString>>& devices);
    // A session from `name` accepted by the host model (its link is a stand-in).
    void acceptViewer(const QString& name);
    bool waitOnline();

    // Saves a picture of `widget` (or of the screen around the tray icon) as screenshots/NAME.png.
    static QString save(const QWidget* widget, const QString& name);
    QString saveTray(const QString& name);

    TempHome home_;
    ScopedEnv profile_{"KESTROW_PROFILE", QByteArray("shelltest")};
    ScopedEnv noSystemBus_;
    ScriptedSignalingServer signaling_;
    FeedServer feed_;
    std::unique_ptr<AppDelegate> delegate_;
    int sessionsEnded_ = 0;

    static inline const QString suite = QStringLiteral("com.marlix.kestrow.app.shelltest");
    static inline const QString accessKey = QStringLiteral("shell-test-access-key-01");
};

} // namespace kestrow::test
