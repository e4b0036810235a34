// The releases folder over HTTP: GET and HEAD of plain files in it, with their length and type;
// everything else is 404 (or 405 for other methods), and a connection goes on after each answer.
#include "ServerFixture.h"

#include "core/KestrowCrypto.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>

namespace kestrow::server::test {
namespace {

// One answer as read off the socket. The status stays 0 when the first line holds no number, so a
// garbled answer cannot pass for a 200 or a 404.
struct RawReply {
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// Reads answers off `raw` (several may follow each other); `heads` marks those that have no body.
QList<RawReply> parseReplies(QByteArray raw, const QList<bool>& heads)
{
    QList<RawReply> replies;
    // Stops early when the bytes run out, so the list can be shorter than `heads`. The tests check
    // its size before they index into it.
    for (const bool head : heads) {
        const qsizetype end = raw.indexOf("\r\n\r\n");
        if (end < 0)
            break;
        RawReply r;
        // Splitting at '\n' leaves a '\r' at the end of the lines; trimmed() below takes it off
        // the values. From "HTTP/1.1 200 OK" the second word, 200, becomes the status.
        const QList<QByteArray> lines = raw.left(end).split('\n');
        r.status = lines.value(0).split(' ').value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Only the first colon separates, so a value with colons of its own stays whole. A
            // name that comes twice keeps its last value.
            const qsizetype colon = lines[i].indexOf(':');
            r.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
        }
        // A HEAD answer states the file's length but sends no body. Taking that length at its word
        // would swallow the answers that follow. Without the header the length is 0.
        const qsizetype length = head ? 0 : r.headers.value("content-length").toLongLong();
        r.body = raw.mid(end + 4, length);
        // With the blank line at 100 and a length of 39, the body starts at 104 and the next
        // answer at 143. A body cut short leaves nothing here, which ends the loop at the next
        // answer.
        raw = raw.mid(end + 4 + length);
        replies << r;
    }
    return replies;
}

// Fills a folder with files to serve and files that must stay hidden, then starts a server that is
// not told of the folder. ServedReleases adds that step.
class ReleaseServingTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(releases.isValid() && outside.isValid());
        folder = releases.path();
        write(folder + "/latest.json", R"({"build":"101","zip":"Kestrow-101.zip"})");
        // Larger than any one write, so that the body goes out in many pieces.
        zip = crypto::random(3 << 20);
        write(folder + "/Kestrow-101.zip", zip);
        QDir(folder).mkdir("sub");
        write(folder + "/sub/inner.zip", "inner");
        write(outside.path() + "/secret.zip", "secret");
        // The name is a plain one inside the folder, but the link leads out of it; the table below
        // expects 404 for it.
        ASSERT_TRUE(QFile::link(outside.path() + "/secret.zip", folder + "/out.zip"));
        ServerFixture::SetUp();
    }

    // A failed assertion here leaves only this function, not the SetUp that called it. The file is
    // flushed and closed as `file` goes out of scope.
    static void write(const QString& path, const QByteArray& content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // Sends `requests` on one connection, the last asking to close it; the answers.
    QList<RawReply> exchange(const QList<QByteArray>& requests, const QList<bool>& heads)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server->port());
        EXPECT_TRUE(socket.waitForConnected(5000));
        // All requests go out before any answer is read, so the server has to keep the later ones
        // while it works on the first.
        for (const QByteArray& r : requests)
            socket.write(r);
        QByteArray raw;
        // Ends when the server closes the connection, or after 10 s of silence. That is why the
        // last request has to ask for the close.
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10'000))
            raw += socket.readAll();
        // Bytes that arrived together with the close are still in the buffer when the loop sees
        // the changed state.
        raw += socket.readAll();
        return parseReplies(raw, heads);
    }
    static QByteArray request(const char* method, const char* target, bool close = true)
    {
        return QByteArray(method) + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               + (close ? "Connection: close\r\n" : "") + "\r\n";
    }

    QTemporaryDir releases;
    QTemporaryDir outside;
    QString folder;
    // What Kestrow-101.zip holds: 3 << 20 = 3145728 random bytes, so that a piece lost or out of
    // place shows up in the comparison.
    QByteArray zip;
};

class ServedReleases : public ReleaseServingTest {
protected:
    void SetUp() override
    {
        ReleaseServingTest::SetUp();
        // Has to come before startServer(), which hands `config` to the new server. The one that
        // the base class started has no folder.
        config.releasesFolder = folder;
        startServer();
    }
};

TEST_F(ServedReleases, GetAndHeadOfPlainFilesOnlyOthers404)
{
    const struct {
        const char* method;
        const char* target;
        int status;
        const char* type; // when 200
    } cases[] = {
        {"GET", "/kestrow/latest.json", 200, "application/json"},
        {"GET", "/kestrow/latest.json?now=1", 200, "application/json"},
        {"GET", "/kestrow/Kestrow-101.zip", 200, "application/zip"},
        {"HEAD", "/kestrow/Kestrow-101.zip", 200, "application/zip"},
        {"GET", "/kestrow/", 404, nullptr},
        {"GET", "/kestrow/missing.zip", 404, nullptr},
        {"GET", "/kestrow/../latest.json", 404, nullptr},
        {"GET", "/kestrow/%2e%2e/secret.zip", 404, nullptr},
        {"GET", "/kestrow/sub", 404, nullptr},
        {"GET", "/kestrow/sub/inner.zip", 404, nullptr},
        {"GET", "/kestrow/out.zip", 404, nullptr},
        {"HEAD", "/kestrow/missing.zip", 404, nullptr},
        {"POST", "/kestrow/latest.json", 405, nullptr},
        {"DELETE", "/kestrow/latest.json", 405, nullptr},
    };
    // Each case has a connection of its own, as request() asks for the close unless told
    // otherwise.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const bool head = QByteArray(c.method) == "HEAD";
        const QList<RawReply> replies = exchange({request(c.method, c.target)}, {head});
        ASSERT_EQ(replies.size(), 1);
        const RawReply& r = replies[0];
        EXPECT_EQ(r.status, c.status);
        if (c.status != 200)
            continue;
        // "/kestrow/latest.json?now=1" splits at '/' into "", "kestrow" and "latest.json?now=1";
        // part 2 up to the '?' is the file's name.
        const QString name = QString::fromLatin1(c.target).section('/', 2).section('?', 0, 0);
        QFile file(folder + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        EXPECT_EQ(r.headers.value("content-type"), QByteArray(c.type));
        // Holds for HEAD too: it gives the length that GET would send.
        EXPECT_EQ(r.headers.value("content-length").toLongLong(), content.size());
        EXPECT_EQ(r.body, head ? QByteArray() : content);
    }
}

TEST_F(ServedReleases, AConnectionGoesOnAfterEachAnswer)
{
    // The HEAD and the 404 stand before the large file on purpose: a stray body after the one or a
    // wrong length in the other would shift where the next answer is looked for.
    const QList<RawReply> replies = exchange({request("HEAD", "/kestrow/Kestrow-101.zip", false),
                                              request("GET", "/kestrow/missing.zip", false),
                                              request("GET", "/kestrow/Kestrow-101.zip", false),
                                              request("GET", "/kestrow/latest.json")},
                                             {true, false, false, false});
    ASSERT_EQ(replies.size(), 4);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].headers.value("content-length").toLongLong(), zip.size());
    EXPECT_EQ(replies[1].status, 404);
    EXPECT_EQ(replies[2].status, 200);
    // Compared inside EXPECT_TRUE, so a failure does not print megabytes of random bytes.
    EXPECT_TRUE(replies[2].body == zip);
    EXPECT_EQ(replies[3].status, 200);
    EXPECT_EQ(replies[3].body, QByteArray(R"({"build":"101","zip":"Kestrow-101.zip"})"));
}

// Without a folder in the configuration nothing is served, even with the same files about.
TEST_F(ReleaseServingTest, NoFolderConfiguredServesNothing)
{
    // The server is the one from ServerFixture::SetUp(), started while releasesFolder was still
    // unset.
    const QList<RawReply> replies = exchange({request("GET", "/kestrow/latest.json")}, {false});
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0].status, 404);
}

} // namespace
} // namespace kestrow::server::test
