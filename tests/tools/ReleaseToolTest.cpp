// The release tool run as its users run it: a key pair, then a release of a build tree.
#include "TempHome.h"

#include "updater/AppBundle.h"
#include "updater/BundleSignature.h"
#include "updater/FileDigest.h"
#include "updater/UpdateFeed.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

// Gives each test a small build tree in a temporary home and runs the release tool on it as a
// child process. No key exists at key_ until a test runs keygen.
class ReleaseTool : public testing::Test {
protected:
    void SetUp() override
    {
        tree_ = home_.path() + QStringLiteral("/build");
        addProgram(QStringLiteral("app/Kestrow"));
    }

    // A one-line shell script with the execute bit is program enough for the tool. Missing folders
    // on the way are created.
    void addProgram(const QString& relative)
    {
        const QString path = tree_ + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("#!/bin/sh\n");
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // Runs the tool; its standard output, or nothing when it failed.
    std::optional<QByteArray> run(const QStringList& arguments)
    {
        QProcess tool;
        tool.start(QStringLiteral(KESTROW_RELEASE_TOOL), arguments);
        // A tool that cannot start, takes over a minute, crashes or exits with a code other than 0
        // gives nullopt.
        if (!tool.waitForFinished(60'000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
            return std::nullopt;
        return tool.readAllStandardOutput().trimmed();
    }

    std::optional<QByteArray> release(const QString& build, const QString& out)
    {
        return run({QStringLiteral("release"), QStringLiteral("--build-tree"), tree_, QStringLiteral("--build"), build,
                    QStringLiteral("--version"), QStringLiteral("2.1"), QStringLiteral("--key"), key_,
                    QStringLiteral("--out"), out});
    }

    // Has to stay above key_, whose initializer calls home_.path().
    test::TempHome home_;
    QString tree_;
    QString key_ = home_.path() + QStringLiteral("/release.key");
};

} // namespace

TEST_F(ReleaseTool, WritesASignedBundleItsZipAndTheFeed)
{
    const auto publicHex = run({QStringLiteral("keygen"), key_});
    ASSERT_TRUE(publicHex);
    // keygen prints the public key in hex, so 64 digits decode to the 32 bytes expected here.
    const QByteArray publicKey = QByteArray::fromHex(*publicHex);
    ASSERT_EQ(publicKey.size(), 32);
    // In Qt's permission flags 0x0070 covers the group and 0x0007 everyone else, so a key file
    // with only owner bits such as 0x6000 gives 0 here.
    EXPECT_EQ(QFile::permissions(key_) & 0x0077, QFileDevice::Permissions()) << "the key is private";

    const QString out = home_.path() + QStringLiteral("/out");
    ASSERT_TRUE(release(QStringLiteral("205"), out));
    const QString app = out + QStringLiteral("/Kestrow.app");
    EXPECT_EQ(bundle::whyNotGenuine(app, QStringLiteral("205"), publicKey), std::nullopt);
    EXPECT_EQ(bundle::versionOf(app), QStringLiteral("2.1"));
    // The tree holds only app/Kestrow so far, and a release without cardpipe still succeeds.
    EXPECT_FALSE(QFileInfo::exists(app + QStringLiteral("/Contents/Resources/cardpipe"))) << "not built";

    QFile feedFile(out + QStringLiteral("/latest.json"));
    ASSERT_TRUE(feedFile.open(QIODevice::ReadOnly));
    const QUrl feedUrl(QStringLiteral("https://updates.example/kestrow/latest.json"));
    // The tool is never told this address. The zip URL expected below takes its host and folder
    // from the URL passed in here: latest.json is replaced by Kestrow-205.zip.
    const auto feed = parseFeed(feedFile.readAll(), feedUrl);
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->build, QStringLiteral("205"));
    EXPECT_EQ(feed->version, QStringLiteral("2.1"));
    EXPECT_EQ(feed->zip, QUrl(QStringLiteral("https://updates.example/kestrow/Kestrow-205.zip")));
    // The digest in the feed has to match the zip as it lies on disk.
    EXPECT_EQ(feed->sha256, fileSha256(out + QStringLiteral("/Kestrow-205.zip")));

    // The second release goes to the same output folder, so it also shows that the tool replaces
    // the bundle of build 205 and picks up a program added since.
    addProgram(QStringLiteral("cardpipe/cardpipe"));
    ASSERT_TRUE(release(QStringLiteral("206"), out));
    EXPECT_TRUE(QFileInfo(app + QStringLiteral("/Contents/Resources/cardpipe")).isExecutable());
    EXPECT_EQ(bundle::whyNotGenuine(app, QStringLiteral("206"), publicKey), std::nullopt);
}

TEST_F(ReleaseTool, RefusesABadBuildNumberAndAMissingKeyOrProgram)
{
    ASSERT_TRUE(run({QStringLiteral("keygen"), key_}));
    const QString out = home_.path() + QStringLiteral("/out");
    // A build number must be all digits, so the letter in 20a is enough for a refusal.
    EXPECT_FALSE(release(QStringLiteral("20a"), out));
    QFile::remove(tree_ + QStringLiteral("/app/Kestrow"));
    EXPECT_FALSE(release(QStringLiteral("207"), out));
    key_ += QStringLiteral(".missing");
    EXPECT_FALSE(release(QStringLiteral("207"), out));
    // The refused releases share one output folder, so this shows that none of them left a feed
    // behind.
    EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/latest.json")));
}
