// Which request paths the release folder answers: only plain files that lie in it.
#include "server/ReleaseFolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow::server;

namespace {

// The one byte is only there to make a file; the tests look at paths and types, not at contents.
void write(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

} // namespace

TEST(ReleaseFolder, AnswersOnlyPlainFilesInsideTheFolder)
{
    // A second folder, so that a link can lead to a real file that lies outside the root.
    QTemporaryDir outside;
    QTemporaryDir dir;
    const QString root = dir.path();
    write(root + "/latest.json");
    write(root + "/Kestrow-42.zip");
    write(root + "/.hidden");
    write(root + "/notes.txt");
    QDir(root).mkdir("sub");
    write(root + "/sub/inner.zip");
    write(outside.path() + "/secret.zip");
    ASSERT_TRUE(QFile::link(outside.path() + "/secret.zip", root + "/out.zip"));
    // This target lies inside the folder, yet the link is refused like the one leading out: being
    // a link is enough.
    ASSERT_TRUE(QFile::link(root + "/latest.json", root + "/alias.json"));

    // The type follows the file's ending, with application/octet-stream for others such as .txt.
    // The refused paths cover a wrong prefix, hidden files, subfolders, links and ways of climbing
    // out.
    const struct {
        const char* path;
        const char* type; // nullptr: not answered
    } cases[] = {
        {"/kestrow/latest.json", "application/json"},
        {"/kestrow/Kestrow-42.zip", "application/zip"},
        {"/kestrow/notes.txt", "application/octet-stream"},
        {"/kestrow/", nullptr},
        {"/kestrow", nullptr},
        {"/latest.json", nullptr},
        {"/other/latest.json", nullptr},
        {"/kestrow/missing.zip", nullptr},
        {"/kestrow/.hidden", nullptr},
        {"/kestrow/..", nullptr},
        {"/kestrow/../latest.json", nullptr},
        {"/kestrow/%2e%2e/secret.zip", nullptr},
        {"/kestrow/sub", nullptr},
        {"/kestrow/sub/inner.zip", nullptr},
        {"/kestrow/out.zip", nullptr},
        {"/kestrow/alias.json", nullptr},
        {"/kestrow/latest.json\\..", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto file = releaseFile(root, c.path);
        if (!c.type) {
            EXPECT_FALSE(file.has_value());
            continue;
        }
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->contentType, QByteArray(c.type));
        // The root is made canonical first, as the temporary folder may itself be reached through
        // a link. The closing slash keeps a sibling whose name merely begins like the root from
        // matching.
        EXPECT_TRUE(file->path.startsWith(QFileInfo(root).canonicalFilePath() + "/"));
    }
    EXPECT_FALSE(releaseFile(QString(), "/kestrow/latest.json").has_value());
    EXPECT_FALSE(releaseFile(root + "/gone", "/kestrow/latest.json").has_value());
}
