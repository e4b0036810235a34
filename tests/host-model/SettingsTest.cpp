// Settings and what survives a restart: the unattended password, the paired list, launch at login.
#include "HostFixture.h"
#include "core/KestrowCrypto.h"
#include "platform/LoginItem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

using namespace kestrow;
using namespace kestrow::test;

namespace {

// Changes settings through the host model, restarts it and checks that the same state comes back.
// The helpers read secrets and preferences straight from the store, so a test can compare what the
// model says with what was saved. Several tests spoil the storage on purpose, with a file where a
// folder belongs, a folder where a file belongs or malformed content, to see that the model
// reports the real state and loses nothing it could not read. The last two tests call the login
// item functions directly, without the model.
class Settings : public HostFixture {
protected:
    std::optional<QByteArray> secret(const char* account) const
    {
        return core->env().secrets().get(QLatin1String(account));
    }
    QVariant preference(const char* key) const { return core->env().defaults()->value(QLatin1String(key)); }
};

// Gives an empty array when the file cannot be opened, so a missing entry shows up as a failed
// text check.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST_F(Settings, UnattendedNeedsAStoredPassword)
{
    host->setUnattended(true);
    EXPECT_FALSE(host->unattended());
    // The store is checked as well, since a saved "true" would come back at the next start.
    EXPECT_EQ(preference("unattended"), QVariant(false));

    host->setPassword(QStringLiteral("correct horse"));
    EXPECT_TRUE(host->hasPassword());
    // Setting a password switches unattended access on; no second setUnattended is needed.
    EXPECT_TRUE(host->unattended());
    const auto salt = secret("unattendedSalt");
    ASSERT_TRUE(salt);
    EXPECT_EQ(salt->size(), 16);
    // The key can be recomputed only with the salt stored beside it, so the two items have to be
    // written and removed together.
    EXPECT_EQ(secret("unattendedKey"), crypto::passwordKey(QStringLiteral("correct horse"), *salt));

    restart();
    EXPECT_TRUE(host->hasPassword());
    EXPECT_TRUE(host->unattended());

    host->clearPassword();
    EXPECT_FALSE(host->hasPassword());
    EXPECT_FALSE(host->unattended());
    EXPECT_FALSE(secret("unattendedSalt"));
    EXPECT_FALSE(secret("unattendedKey"));
    // Nothing left in the store may bring the password back.
    restart();
    EXPECT_FALSE(host->hasPassword());
    EXPECT_FALSE(host->unattended());
}

// A password that could not be stored is not reported as set.
TEST_F(Settings, PasswordThatCannotBeStoredLeavesNoPassword)
{
    host->setPassword(QStringLiteral("first password"));
    ASSERT_TRUE(host->hasPassword());
    // The secrets folder turns into a file: nothing can be written there any more.
    const QString folder = core->env().secrets().directory();
    // This also takes away the first password's salt and key, so there is no older password to
    // fall back on.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    host->setPassword(QStringLiteral("second password"));
    // The model had a password a moment ago. Keeping that answer would promise unattended access
    // with no key to check against.
    EXPECT_FALSE(host->hasPassword());
    EXPECT_FALSE(host->unattended());
    EXPECT_FALSE(secret("unattendedKey"));
}

TEST_F(Settings, PairedListSurvivesARestart)
{
    host->setAllowControl(true);
    Viewer a, b;
    approve(a, QStringLiteral("a"));
    // The gap gives the two entries different times, with a fraction of a second between them that
    // must survive storing.
    time->clock.advance(std::chrono::milliseconds(2500));
    approve(b, QStringLiteral("b"));
    const QList<PairedDevice> before = host->paired();
    ASSERT_EQ(before.size(), 2);

    // Stored as a JSON array whose "added" counts from 2001-01-01.
    const auto stored = secret("paired");
    ASSERT_TRUE(stored);
    const QJsonDocument doc = QJsonDocument::fromJson(*stored);
    ASSERT_TRUE(doc.isArray());
    // The clock has not moved since the second pairing, so its present time is that entry's time.
    // Counted this way, the start of 2002 would be 31536000, which is 365 days of 86400 seconds.
    EXPECT_DOUBLE_EQ(doc.array().at(1).toObject().value(QStringLiteral("added")).toDouble(),
                     time->clock.wallSeconds() - pairedEpoch);
    EXPECT_EQ(doc.array().at(0).toObject().value(QStringLiteral("id")).toString(), a.id());

    restart();
    EXPECT_EQ(host->paired(), before);
}

// A paired list the keyring could not give at start is not written over by the next pairing: the
// devices paired meanwhile join it once it can be read.
TEST_F(Settings, APairedListThatCouldNotBeReadIsNotWrittenOver)
{
    host->setAllowControl(true);
    Viewer a, b, c;
    approve(a, QStringLiteral("a"));
    // Each secret is a file in this folder, named after its account, which lets the test swap the
    // item by hand.
    const QString item = core->env().secrets().directory() + QStringLiteral("/paired");
    ASSERT_TRUE(QFile::rename(item, item + QStringLiteral(".kept")));
    ASSERT_TRUE(QDir().mkpath(item)); // there, but it cannot be read
    restart();
    // An unreadable list shows as empty and does not stop the start.
    EXPECT_TRUE(host->paired().isEmpty());

    approve(b, QStringLiteral("b")); // still unreadable: kept in memory only
    ASSERT_TRUE(QDir(item).removeRecursively());
    ASSERT_TRUE(QFile::rename(item + QStringLiteral(".kept"), item));
    // This pairing finds the item readable again, so the stored device, the one held in memory and
    // the new one are joined and written.
    approve(c, QStringLiteral("c"));
    // Asks the host anew on each call, because the restart below changes what it holds.
    auto ids = [this] {
        QStringList list;
        for (const auto& device : host->paired())
            list << device.id;
        return list;
    };
    // Stored devices come first, then those paired since, in order of pairing.
    const QStringList expected{a.id(), b.id(), c.id()};
    EXPECT_EQ(ids(), expected);
    restart();
    EXPECT_EQ(ids(), expected);
}

TEST_F(Settings, StoredPairedListOfAnotherWriterIsRead)
{
    // Key order and number formats are the writer's choice.
    core->env().secrets().set(QStringLiteral("paired"),
                              R"([{"name":"Édith’s Mac","added":788918400,"pub":"AAAA","id":"00112233445566ff","extra":1},)"
                              R"({"added":1.5e8,"id":"ffeeddccbbaa9988","pub":"BBBB","name":""}])");
    restart();
    // The unknown field "extra" is skipped, 1.5e8 is read like any other number and an empty name
    // is accepted.
    const QList<PairedDevice> expected{
        {QStringLiteral("00112233445566ff"), QStringLiteral("AAAA"), QStringLiteral("Édith’s Mac"), 788918400.0},
        {QStringLiteral("ffeeddccbbaa9988"), QStringLiteral("BBBB"), QString(), 1.5e8},
    };
    EXPECT_EQ(host->paired(), expected);
}

TEST_F(Settings, CorruptPairedListYieldsAnEmptyList)
{
    // A single bad entry spoils the whole list: in the sixth case a valid device is followed by
    // the number 7, and that device is not kept. Other cases lack a field, give it the wrong type,
    // hold the byte 0xff, which never occurs in UTF-8, or leave the array open.
    const QByteArray corrupt[] = {
        "",
        "not json",
        R"({"id":"00112233445566ff"})",
        R"([{"id":"00112233445566ff","pub":"AAAA","name":"x"}])",
        R"([{"id":"00112233445566ff","pub":"AAAA","name":"x","added":"yesterday"}])",
        R"([{"id":"00112233445566ff","pub":"AAAA","name":"x","added":1},7])",
        R"([{"id":1,"pub":"AAAA","name":"x","added":1}])",
        "[{\"id\":\"00112233445566ff\",\"pub\":\"AAAA\",\"name\":\"\xff\",\"added\":1}]",
        R"([{"id":"00112233445566ff","pub":"AAAA","name":"x","added":1})",
    };
    for (const QByteArray& bytes : corrupt) {
        core->env().secrets().set(QStringLiteral("paired"), bytes);
        restart();
        EXPECT_TRUE(host->paired().isEmpty()) << bytes.constData();
    }
}

TEST_F(Settings, LaunchAtLoginWritesAndRemovesTheAutostartEntry)
{
    const QString entry = home->configHome() + QStringLiteral("/autostart/com.marlix.kestrow.desktop");
    EXPECT_EQ(platform::loginItem::entryPath(), entry);
    EXPECT_FALSE(host->launchAtLogin());

    host->setLaunchAtLogin(true);
    EXPECT_TRUE(host->launchAtLogin());
    EXPECT_TRUE(host->lastError().isEmpty());
    const QString text = QString::fromUtf8(readAll(entry));
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n"))) << text.toStdString();
    // The variable marks a start made by the desktop at login; takeStartedAtLogin reads it. The
    // leading line break in the search makes sure that Exec begins its line.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=env KESTROW_LOGIN_ITEM=1 \"")
                              + QCoreApplication::applicationFilePath() + QStringLiteral("\"\n")))
        << text.toStdString();
    restart();
    EXPECT_TRUE(host->launchAtLogin());

    // Switched off by the desktop's own settings: not enabled.
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("Hidden=true\n");
    file.close();
    restart();
    // The file still exists, so the status has to come from its content and not from its presence.
    EXPECT_FALSE(host->launchAtLogin());

    host->setLaunchAtLogin(false);
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(host->launchAtLogin());
}

TEST_F(Settings, LaunchAtLoginFailureIsShownAndTheStatusStaysReal)
{
    // The autostart folder cannot be made: a file is in its way.
    QFile blocker(home->configHome() + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    host->setLaunchAtLogin(true);
    // The status reflects what is on disk, not what was asked for.
    EXPECT_FALSE(host->launchAtLogin());
    EXPECT_TRUE(host->lastError().startsWith(QStringLiteral("Could not change launch at login: ")))
        << host->lastError().toStdString();
    // Longer than the fixed prefix, so a reason follows it.
    EXPECT_GT(host->lastError().size(), QStringLiteral("Could not change launch at login: ").size());
}

TEST(LoginItemExec, ReservedCharactersAreQuotedForTheDesktop)
{
    TempHome home;
    const QString odd = QStringLiteral("/opt/My $Apps/\"K\"`x`\\100%/Kestrow");
    // setEnabled returns an error if there is one, so a false result means success.
    ASSERT_FALSE(platform::loginItem::setEnabled(true, odd));
    QFile file(platform::loginItem::entryPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // Two layers of escaping apply. Quoting turns $ into \$, and the rule for string values then
    // doubles each backslash, giving \\$. A backslash in the path ends up as four, and % becomes
    // %% because a single one would start a field code.
    EXPECT_TRUE(text.contains(QStringLiteral(R"(Exec=env KESTROW_LOGIN_ITEM=1 "/opt/My \\$Apps/\\"K\\"\\`x\\`\\\\100%%/Kestrow")")))
        << text.toStdString();
    // A line break cannot be part of the one-line Exec value, so such a path is refused with an
    // error.
    EXPECT_TRUE(platform::loginItem::setEnabled(true, QStringLiteral("/opt/a\nb")).has_value());
}

TEST(LoginItemMark, IsReadOnceAndNotPassedOn)
{
    ScopedEnv mark("KESTROW_LOGIN_ITEM", QByteArray("1"));
    EXPECT_TRUE(platform::loginItem::takeStartedAtLogin());
    // Removed on reading, since child processes would otherwise inherit the mark and take
    // themselves for login starts.
    EXPECT_FALSE(qEnvironmentVariableIsSet("KESTROW_LOGIN_ITEM"));
    EXPECT_FALSE(platform::loginItem::takeStartedAtLogin());
}
