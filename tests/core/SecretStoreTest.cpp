/*
 * Puts the two back ends of SecretStore, plain files and the Secret Service, through the same
 * tests, then checks rules that concern the files: modes, names and separation from the keyring.
 * The boolean parameter is passed on as the store's second member, where true selects files.
 * Keyring tests skip themselves on a machine without a service, unless the test services are
 * expected, in which case its absence is a failure.
 */
#include "core/SecretStore.h"
#include "TempHome.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrow;

namespace {

// Keeps the permission and special bits and drops the file type, so a folder with mode 040700
// gives 0700. A path that cannot be examined gives 0, which fails the comparisons with 0700 and
// 0600.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// The same behaviour is asked of both back ends.
class SecretStoreBackends : public testing::TestWithParam<bool> {
protected:
    // Runs before each test body, and a failure or skip here keeps the body from running. The file
    // back end goes straight to the last line; the keyring has to answer a probe first.
    void SetUp() override
    {
        if (!GetParam()) {
            // The system back end needs a Secret Service; the test scripts always start one.
            probe_ = SecretStore{QStringLiteral("com.marlix.kestrow.test.probe"), false};
            // A write is the probe because a get cannot tell the cases apart: it gives nothing for
            // a missing item and for a missing service alike.
            if (!probe_.set(QStringLiteral("probe"), "x")) {
                if (test::servicesExpected())
                    FAIL() << "no Secret Service answers although the test services were started";
                GTEST_SKIP() << "no Secret Service on this machine; run through scripts/with-services.sh";
            }
            probe_.remove(QStringLiteral("probe"));
        }
        // The process id keeps test processes that run at the same time away from each other's
        // keyring items.
        store_ = SecretStore{QStringLiteral("com.marlix.kestrow.test.") + QString::number(::getpid()), GetParam()};
    }
    void TearDown() override
    {
        // A new account name used by a test must be added here, or its item stays behind. Most
        // tests set only some of these, so removing a missing item has to be harmless.
        for (const char* account : {"a", "b", "bin", "utf"})
            store_.remove(QLatin1String(account));
    }

    // Declared first and so destroyed last: the stores never outlive the home they work in.
    test::TempHome home_;
    SecretStore probe_;
    SecretStore store_;
};

} // namespace

TEST_P(SecretStoreBackends, MissingItemGivesNothing)
{
    EXPECT_FALSE(store_.get(QStringLiteral("a")));
    EXPECT_FALSE(store_.getString(QStringLiteral("a")));
}

TEST_P(SecretStoreBackends, SetReplacesAndRemoveDeletes)
{
    ASSERT_TRUE(store_.set(QStringLiteral("a"), "first"));
    ASSERT_TRUE(store_.set(QStringLiteral("a"), "second"));
    ASSERT_TRUE(store_.set(QStringLiteral("b"), "other"));
    // The "-" stands for a missing item, so it must differ from the values stored.
    EXPECT_EQ(store_.get(QStringLiteral("a")).value_or("-"), QByteArray("second"));
    EXPECT_EQ(store_.get(QStringLiteral("b")).value_or("-"), QByteArray("other"));
    store_.remove(QStringLiteral("a"));
    store_.remove(QStringLiteral("a")); // removing twice is harmless
    EXPECT_FALSE(store_.get(QStringLiteral("a")));
    EXPECT_TRUE(store_.get(QStringLiteral("b")));
}

TEST_P(SecretStoreBackends, BytesAreKeptExactlyAndStringsMustBeUtf8)
{
    // All 256 byte values, among them the zero byte that would cut a C string short, and 0x80
    // after 0x7f, which cannot begin a UTF-8 character.
    QByteArray binary;
    for (int i = 0; i < 256; ++i)
        binary.append(char(i));
    ASSERT_TRUE(store_.set(QStringLiteral("bin"), binary));
    EXPECT_EQ(store_.get(QStringLiteral("bin")).value_or(QByteArray()), binary);
    EXPECT_FALSE(store_.getString(QStringLiteral("bin"))); // not valid UTF-8

    store_.setString(QStringLiteral("utf"), QStringLiteral("schlüssel “k” · …"));
    EXPECT_EQ(store_.getString(QStringLiteral("utf")).value_or(QString()), QStringLiteral("schlüssel “k” · …"));
    ASSERT_TRUE(store_.set(QStringLiteral("utf"), QByteArray()));
    // An empty value is still an item: get returns an empty array here, not the fallback.
    EXPECT_EQ(store_.get(QStringLiteral("utf")).value_or("-"), QByteArray());
}

INSTANTIATE_TEST_SUITE_P(, SecretStoreBackends, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Files" : "SecretService"; });

TEST(SecretFiles, FolderIs0700AndItems0600AfterEveryOperation)
{
    test::TempHome home;
    const SecretStore store{QStringLiteral("com.marlix.kestrow.app.lab"), true};
    const QString dir = home.dataHome() + QStringLiteral("/com.marlix.kestrow.app.lab");
    EXPECT_EQ(store.directory(), dir);

    EXPECT_FALSE(store.get(QStringLiteral("nothing")));
    EXPECT_EQ(modeOf(dir), 0700u) << "a get of a missing item still creates the folder";

    ASSERT_TRUE(store.set(QStringLiteral("accessKey"), "k1"));
    ASSERT_TRUE(store.set(QStringLiteral("accessKey"), "k2"));
    EXPECT_EQ(modeOf(dir + QStringLiteral("/accessKey")), 0600u);
    // The file holds the raw bytes, and no temporary file is left behind.
    QFile file(dir + QStringLiteral("/accessKey"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("k2"));
    // Hidden files are listed too, since a leftover temporary file could have a name starting with
    // a dot.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("accessKey")});

    store.remove(QStringLiteral("accessKey"));
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/accessKey")));
}

TEST(SecretFiles, AccountNamesCannotLeaveTheFolder)
{
    test::TempHome home;
    const SecretStore store{QStringLiteral("com.marlix.kestrow.app.lab"), true};
    // As paths, "" and "." would mean the folder itself, ".." and "../escape" would climb out of
    // it, and "a/b" would reach into a subfolder. Reading is refused as well as writing.
    for (const char* name : {"../escape", "..", ".", "", "a/b"}) {
        EXPECT_FALSE(store.set(QLatin1String(name), "x")) << name;
        EXPECT_FALSE(store.get(QLatin1String(name))) << name;
    }
    // This is where "../escape" would land if it were joined to the store's folder.
    EXPECT_FALSE(QFileInfo::exists(home.dataHome() + QStringLiteral("/escape")));
}

TEST(SecretFiles, FileBackendNeverUsesTheKeyringAndViceVersa)
{
    test::TempHome home;
    // Both stores share one service name, so nothing but the flag keeps their items apart.
    const SecretStore files{QStringLiteral("com.marlix.kestrow.test.split"), true};
    const SecretStore keyring{QStringLiteral("com.marlix.kestrow.test.split"), false};
    ASSERT_TRUE(files.set(QStringLiteral("only-in-files"), "f"));
    EXPECT_FALSE(keyring.get(QStringLiteral("only-in-files")));
    if (!keyring.set(QStringLiteral("only-in-keyring"), "k")) {
        if (test::servicesExpected())
            FAIL() << "no Secret Service answers although the test services were started";
        GTEST_SKIP() << "no Secret Service for the keyring half; run through scripts/with-services.sh";
    }
    EXPECT_EQ(keyring.get(QStringLiteral("only-in-keyring")).value_or(QByteArray()), QByteArray("k"));
    EXPECT_FALSE(files.get(QStringLiteral("only-in-keyring")));
    EXPECT_FALSE(QFileInfo::exists(files.directory() + QStringLiteral("/only-in-keyring")));
    // There is no fixture to tidy up here, so the keyring item is removed by hand.
    keyring.remove(QStringLiteral("only-in-keyring"));
}
