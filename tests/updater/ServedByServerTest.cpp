// The updater against the real kestrow-server: the server's releases folder is the feed, and the
// feed and the bundle come over HTTPS from the server itself.
#include "UpdaterFixture.h"
#include "Waiting.h"
#include "updater/AppBundle.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

using namespace kestrow;
using namespace kestrow::test;

namespace {

// Runs the real server as a child process for each test. SetUp() writes its configuration, starts
// it and reads the chosen port from its log; the test then points the updater at that port.
class ServedByServer : public UpdaterFixture {
protected:
    void SetUp() override
    {
        // Port 0 avoids clashes with other programs. The server presents the same certificate as
        // the test feed, so the updater accepts it through SSL_CERT_FILE.
        const QJsonObject config{
            {"listenAddress", "127.0.0.1"},
            {"listenPort", 0},
            {"tlsCertificate", trustedTestCertificate()},
            {"tlsPrivateKey", testCertificateKey()},
            {"database", home_.path() + "/server.db"},
            {"accessKeySecret", "0123456789abcdef0123456789abcdef0123456789abcdef"},
            {"ice", QJsonObject{{"stunUrls", QJsonArray{"stun:stun.example.org:3478"}}}},
            {"releasesFolder", feed_.folder},
        };
        const QString configPath = home_.path() + "/server.json";
        QFile file(configPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
        // Closing flushes the JSON to disk before the server reads it.
        file.close();

        // With both streams merged, the port line is found on either one, and a failure message
        // shows the errors too.
        server_.setProcessChannelMode(QProcess::MergedChannels);
        server_.start(QStringLiteral(KESTROW_SERVER_BINARY), {"--config", configPath, "serve"});
        const QRegularExpression listening(QStringLiteral("listening on \\S+ port (\\d+)"));
        QString log;
        QRegularExpressionMatch match;
        ASSERT_TRUE(waitFor([&] {
            log += QString::fromUtf8(server_.readAll());
            match = listening.match(log);
            return match.hasMatch() || server_.state() == QProcess::NotRunning;
        }, 10'000));
        ASSERT_TRUE(match.hasMatch()) << log.toStdString();
        port_ = match.captured(1).toUShort();
    }

    void TearDown() override
    {
        server_.kill();
        // Waits for the killed process to end, so the QProcess is not destroyed while its child
        // still runs.
        server_.waitForFinished(5000);
    }

    QProcess server_;
    quint16 port_ = 0;
};

TEST_F(ServedByServer, TheFeedAndTheBundleComeFromTheServerOverHttps)
{
    publish(QStringLiteral("101"));
    // The release tool's folder as the server serves it: the feed is a file there too.
    QFile feed(feed_.folder + QStringLiteral("/latest.json"));
    ASSERT_TRUE(feed.open(QIODevice::WriteOnly));
    // The feed's body is held in memory by the test's feed server; the real server can only serve
    // it as a file. This must come before the answers are cleared.
    feed.write(feed_.answers.at(QStringLiteral("latest.json")).body);
    feed.close();
    feed_.answers.clear();

    Updater::Options options = testOptions();
    // The same path as on the test's feed server, so only the port decides which of the two
    // answers.
    options.feed = QUrl(QStringLiteral("https://127.0.0.1:%1/kestrow/latest.json").arg(port_));
    updater_ = std::make_unique<Updater>(*core_, options);

    EXPECT_TRUE(checkNow(true));
    EXPECT_EQ(updater().status(), Updater::Status::available(QStringLiteral("101"), {}));
    updater().install();
    ASSERT_TRUE(installEnds());
    EXPECT_EQ(updater().status(), Updater::Status::installing()) << updater().statusText().toStdString();
    // The bundle is checked in the staging folder, where the updater unpacked it.
    EXPECT_EQ(bundle::buildOf(stage() + QStringLiteral("/Kestrow.app")), QStringLiteral("101"));
    EXPECT_EQ(launches_.size(), 1u);
    EXPECT_TRUE(feed_.requests.isEmpty()); // nothing came from the test's own feed server
}

} // namespace
