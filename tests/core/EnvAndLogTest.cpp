/*
 * Checks how the KESTROW_PROFILE variable steers the settings suite, the secrets and the log file
 * name, and how the log file is opened, emptied and appended to. Tests that touch files first set
 * up a temporary home, since settings and log paths lie below it, and set the profile for a
 * limited scope. The klog tests write first, then flush, and only then read the file back and
 * split it into lines.
 */
#include "core/KestrowEnv.h"
#include "core/Log.h"
#include "TempHome.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace kestrow;

namespace {

struct ProfileCase {
    const char* name;
    std::optional<QByteArray> variable; // KESTROW_PROFILE, unset when absent
    const char* suite;
    bool fileBacked;
    const char* logName;
};

// An empty variable counts as no profile for the suite and the secrets, but the log name still
// gains its dash.
const ProfileCase profileCases[] = {
    {"Unset", std::nullopt, "com.marlix.kestrow.app", false, "Kestrow.log"},
    {"Lab", QByteArray("lab"), "com.marlix.kestrow.app.lab", true, "Kestrow-lab.log"},
    {"Empty", QByteArray(""), "com.marlix.kestrow.app", false, "Kestrow-.log"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class Profiles : public testing::TestWithParam<ProfileCase> {};

// A file that cannot be opened reads as empty, so a missing log shows up as a wrong line count in
// the caller.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets the length without writing data, which keeps the 5 MB cases cheap. A failed ASSERT leaves
// only this helper; the calling test goes on with the failure recorded.
void writeFile(const QString& path, qint64 size)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(file.resize(size));
}

} // namespace

TEST_P(Profiles, SuiteSecretsAndLogName)
{
    test::TempHome home;
    const auto& c = GetParam();
    test::ScopedEnv profile("KESTROW_PROFILE", c.variable);
    const KestrowEnv env(QStringLiteral("app"));
    EXPECT_EQ(env.suiteName(), QLatin1String(c.suite));
    EXPECT_EQ(env.secrets().service, QLatin1String(c.suite));
    EXPECT_EQ(env.secrets().fileBacked, c.fileBacked);
    // The path is asked for without passing env, so it depends on the environment at this moment:
    // home and profile must both still be in scope.
    EXPECT_EQ(logfile::path(), home.stateHome() + QLatin1Char('/') + QLatin1String(c.logName));
}

// GoogleTest accepts only letters, digits and underscores in these names, which limits what a case
// may be called.
INSTANTIATE_TEST_SUITE_P(, Profiles, testing::ValuesIn(profileCases), [](const auto& info) { return info.param.name; });

TEST(Env, ProfileIsReadOnceWhenBuilt)
{
    test::ScopedEnv profile("KESTROW_PROFILE", QByteArray("one"));
    const KestrowEnv env(QStringLiteral("app"));
    // Changed behind the finished object: the suite name must not move under code that already
    // uses it.
    qputenv("KESTROW_PROFILE", "two");
    EXPECT_EQ(env.suiteName(), QStringLiteral("com.marlix.kestrow.app.one"));
}

TEST(Env, SuitesAreSeparateFilesAndTheStandardStoreIsShared)
{
    test::TempHome home;
    {
        test::ScopedEnv profile("KESTROW_PROFILE", QByteArray("lab"));
        // The temporary KestrowEnv lives until the end of the full statement, so it outlasts the
        // setValue call.
        KestrowEnv(QStringLiteral("app")).defaults()->setValue(QStringLiteral("deviceName"), QStringLiteral("Lab"));
    }
    {
        test::ScopedEnv profile("KESTROW_PROFILE", std::nullopt);
        const KestrowEnv env(QStringLiteral("app"));
        EXPECT_FALSE(env.defaults()->contains(QStringLiteral("deviceName")));
        env.defaults()->setValue(QStringLiteral("deviceName"), QStringLiteral("Main"));
        standardDefaults()->setValue(QStringLiteral("videoHoldMaxMs"), 40);
    }
    EXPECT_TRUE(QFileInfo::exists(home.configHome() + QStringLiteral("/com.marlix.kestrow.app.conf")));
    EXPECT_TRUE(QFileInfo::exists(home.configHome() + QStringLiteral("/com.marlix.kestrow.app.lab.conf")));
    // Both profile scopes have ended here. The suites are opened by their full names, and the
    // value written through standardDefaults turns up under the name without ".app".
    EXPECT_EQ(preferenceSuite(QStringLiteral("com.marlix.kestrow"))->value(QStringLiteral("videoHoldMaxMs")).toInt(), 40);
    EXPECT_EQ(preferenceSuite(QStringLiteral("com.marlix.kestrow.app.lab"))->value(QStringLiteral("deviceName")).toString(),
              QStringLiteral("Lab"));
}

TEST(LogFile, SizeRuleAtOpening)
{
    test::TempHome home;
    const QString path = home.stateHome() + QStringLiteral("/Kestrow.log");
    // Without a size no file exists beforehand; after is the size once opened, before the test
    // writes its own byte.
    struct Case { const char* what; std::optional<qint64> size; qint64 after; };
    const Case cases[] = {
        {"missing file is created", std::nullopt, 0},
        {"empty file is recreated empty", 0, 0},
        {"one byte is kept", 1, 1},
        {"exactly 5,000,000 bytes is kept", 5'000'000, 5'000'000},
        {"5,000,001 bytes is emptied", 5'000'001, 0},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, otherwise the "missing file" rule would only hold
        // for the first row.
        QFile::remove(path);
        if (c.size)
            writeFile(path, *c.size);
        const int fd = logfile::openForAppend(path);
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_EQ(QFileInfo(path).size(), c.after) << c.what;
        // One byte shows where writing starts: the 5,000,000-byte file must grow to 5,000,001,
        // while a write at the front would leave its size unchanged.
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
        EXPECT_EQ(QFileInfo(path).size(), c.after + 1) << c.what << ": lines are appended at the end";
    }
}

TEST(LogFile, UnopenablePathGivesNoFile)
{
    test::TempHome home;
    const QString blocker = home.stateHome() + QStringLiteral("/not-a-folder");
    // A plain file where a folder is needed makes the open fail whatever the user's rights, which
    // removed permissions would not do for root.
    writeFile(blocker, 3);
    EXPECT_LT(logfile::openForAppend(blocker + QStringLiteral("/Kestrow.log")), 0);
}

// Each test runs in a process of its own, so this is the first line of its log sink.
TEST(Klog, LinesReachTheProfileLogFileInOrderAndUnchanged)
{
    test::TempHome home;
    test::ScopedEnv profile("KESTROW_PROFILE", QByteArray("logtest"));
    klog(QStringLiteral("app: first"));
    klog(std::string_view("peer: two\nlines"));
    klog(QStringLiteral("host: “quoted” · …"));
    klogFlush();

    const QString text = QString::fromUtf8(readFile(home.stateHome() + QStringLiteral("/Kestrow-logtest.log")));
    const QStringList lines = text.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 5) << qPrintable(text); // four line feeds: one is the message's own
    // Matches a prefix such as "[03-07 14:05:09.120] ", anchored to the start of the line.
    const QRegularExpression stamp(QStringLiteral(R"(^\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] )"));
    EXPECT_TRUE(stamp.match(lines[0]).hasMatch()) << qPrintable(lines[0]);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("] app: first")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("] peer: two")));
    // The second half of a message with a line feed gets no stamp of its own, so a reader of the
    // log cannot assume one per line.
    EXPECT_EQ(lines[2], QStringLiteral("lines"));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral("] host: “quoted” · …")));
    EXPECT_EQ(lines[4], QString());
}

// Lines of different threads may interleave freely; what must hold is that no line is lost and
// that each thread's own numbers rise by one.
TEST(Klog, ManyThreadsKeepTheirOwnOrder)
{
    test::TempHome home;
    test::ScopedEnv profile("KESTROW_PROFILE", QByteArray("threads"));
    // The pattern below captures a single digit for the thread, so the thread count must stay at
    // ten or less.
    constexpr int threads = 4, perThread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                klog(QStringLiteral("app: t%1 n%2").arg(t).arg(i));
        });
    for (auto& w : workers)
        w.join();
    // Flushed only after the joins, when every worker has handed over its last line.
    klogFlush();
    const QStringList lines = QString::fromUtf8(readFile(home.stateHome() + QStringLiteral("/Kestrow-threads.log")))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), threads * perThread);
    int next[threads] = {};
    const QRegularExpression pattern(QStringLiteral(R"(app: t(\d) n(\d+)$)"));
    for (const QString& line : lines) {
        const auto m = pattern.match(line);
        ASSERT_TRUE(m.hasMatch()) << qPrintable(line);
        const int t = m.captured(1).toInt();
        // next[t] is the number due from thread t: t0 n0, t2 n0, t0 n1 passes, whereas t0 n1
        // arriving first fails because 0 was due.
        EXPECT_EQ(m.captured(2).toInt(), next[t]++);
    }
}
