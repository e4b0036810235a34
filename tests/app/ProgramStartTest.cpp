// Starts the real program with a private profile and watches what it does from outside: which
// signaling server it contacts, whether its window is on screen, and where setup files end up.
#include "ProgramWindows.h"
#include "TempHome.h"
#include "Waiting.h"
#include "updater/AppBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

#include <csignal>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <functional>
#include <memory>

using namespace kestrow;
using test::kestrowWindowViewable;
using test::waitFor;

namespace {

// The profile is part of the log file's name, Kestrow-starttest.log, and the suite names the
// settings file and the secrets folder. The suite ends in the profile, so the two have to be
// changed together.
constexpr const char* profile = "starttest";
const QString suite = QStringLiteral("com.marlix.kestrow.app.starttest");

// A signaling server that only counts who says "register" to it.
class FakeSignaling {
public:
    // Listens on a free local port, greets each client with a hello message and stores each
    // register message it gets back. Nothing more is answered, so a client gets no further than
    // having sent its registration.
    FakeSignaling()
        : server_(QStringLiteral("fake"), QWebSocketServer::NonSecureMode)
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] {
            // One signal may stand for several waiting connections, so the loop takes them until
            // none is left.
            while (QWebSocket* socket = server_.nextPendingConnection()) {
                ++connections;
                socket->sendTextMessage(QStringLiteral(R"({"t":"hello","nonce":"n1"})"));
                QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this](const QString& text) {
                    const auto object = QJsonDocument::fromJson(text.toUtf8()).object();
                    if (object.value(QLatin1String("t")).toString() == QLatin1String("register"))
                        registrations.push_back(object);
                });
            }
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(server_.serverPort()); }

    std::vector<QJsonObject> registrations;
    // Counts opened connections even if nothing is sent on them, which makes it the stricter proof
    // that a program stayed offline.
    int connections = 0;

private:
    // Declared last so that it is destroyed first: its handlers write to the two members above.
    QWebSocketServer server_;
};

class ProgramStart : public testing::Test {
protected:
    // Without a display the tests are skipped, unless the test services were started. Then a
    // display should exist, and a skip would hide the failure.
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            if (test::servicesExpected())
                FAIL() << "no X display although the test services were started";
            GTEST_SKIP() << "needs an X display; run through scripts/with-services.sh";
        }
    }

    // Asks each program to quit and kills it if it has not ended within five seconds. This runs
    // before home_ is removed, so no program is left working in a deleted folder.
    void TearDown() override
    {
        for (auto& process : processes_) {
            process->terminate();
            if (!process->waitForFinished(5000))
                process->kill();
        }
    }

    // The file holds both a server and a key, so importing it is enough to connect without any
    // stored settings.
    QString writeSetupFile(const QString& name, const QString& server)
    {
        const QString path = home_.path() + QLatin1Char('/') + name;
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(QJsonObject{{"server", server}, {"accessKey", "key-0123456789abcdef"}}).toJson());
        return path;
    }

    // Settings of an already configured computer, pointing at `server`.
    void configure(const QString& server)
    {
        // Both files are complete on return, as the settings and the key file are written out when
        // their objects go out of scope. The server goes to the config folder and the key to a
        // file of its own in the data folder, so a program started afterwards finds both.
        QSettings prefs(home_.configHome() + QLatin1Char('/') + suite + QStringLiteral(".conf"), QSettings::IniFormat);
        prefs.setValue(QStringLiteral("serverURL"), server);
        const QString secrets = home_.dataHome() + QLatin1Char('/') + suite;
        QDir().mkpath(secrets);
        QFile key(secrets + QStringLiteral("/accessKey"));
        key.open(QIODevice::WriteOnly);
        key.write("stored-0123456789abcdef");
    }

    // Starts a program with the test's own profile and folders. The names in `unset` are removed
    // first, so the profile and folder variables set afterwards cannot be left out this way. By
    // default its error output goes to the test's own; a test that wants to read it must pass
    // SeparateChannels.
    QProcess& start(const QStringList& args, QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel,
                    const QStringList& unset = {}, const QString& program = QStringLiteral(KESTROW_PROGRAM))
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& name : unset)
            env.remove(name);
        env.insert(QStringLiteral("KESTROW_PROFILE"), QLatin1String(profile));
        for (const char* name :
             {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            env.insert(QLatin1String(name), qEnvironmentVariable(name));
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(channels);
        process->start(program, args);
        EXPECT_TRUE(process->waitForStarted());
        // The list holds pointers, so the returned reference stays good when later starts make the
        // list grow.
        processes_.push_back(std::move(process));
        return *processes_.back();
    }

    // Opens the log again on each call, so polling sees new lines. A log that does not exist yet
    // counts as 0, not as a failure.
    int logCount(const QString& text)
    {
        QFile log(home_.stateHome() + QStringLiteral("/Kestrow-") + QLatin1String(profile) + QStringLiteral(".log"));
        return log.open(QIODevice::ReadOnly) ? int(QString::fromUtf8(log.readAll()).count(text)) : 0;
    }

    // Finds a line from any program run so far in this test, since they share one log. To wait for
    // a line that an earlier run also wrote, use logCount().
    bool logSays(const QString& text)
    {
        QFile log(home_.stateHome() + QStringLiteral("/Kestrow-") + QLatin1String(profile) + QStringLiteral(".log"));
        return log.open(QIODevice::ReadOnly) && QString::fromUtf8(log.readAll()).contains(text);
    }

    // A later start's hand-over is handled after the running instance's start-up rules: by then
    // any connection they opened has reached its server.
    void afterTheStartUpRules()
    {
        // The named file does not exist, so the running instance logs that it could not be read,
        // and that line is the sign to go on. It stays in the log, so a second call in the same
        // test would not wait for it again. The program under test must already be running,
        // otherwise this start would become the instance itself.
        start({QStringLiteral("--import"), home_.path() + QStringLiteral("/none.kestrow")}).waitForFinished(10000);
        ASSERT_TRUE(waitFor([&] { return logSays(QStringLiteral("none.kestrow could not be read")); }));
    }

    // Where the desktop's trash keeps files inside the data folder. A setup file is expected here
    // once it has been imported.
    QString trashed(const QString& name) const { return home_.dataHome() + QStringLiteral("/Trash/files/") + name; }

    test::TempHome home_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

} // namespace

TEST_F(ProgramStart, ImportReplacesConnectingWithTheStoredSettings)
{
    // Two servers, so that it shows which settings the program used.
    FakeSignaling stored, imported;
    configure(stored.url());
    const QString setup = writeSetupFile(QStringLiteral("office.kestrow"), imported.url());
    QProcess& program = start({QStringLiteral("--import"), setup});
    ASSERT_TRUE(waitFor([&] { return !imported.registrations.empty(); }));
    // The value sent has 64 characters while the key in the file has 20, so the key does not
    // travel as it was written.
    EXPECT_EQ(imported.registrations.front().value(QLatin1String("access")).toString().size(), 64);
    EXPECT_TRUE(waitFor([&] { return QFileInfo::exists(trashed(QStringLiteral("office.kestrow"))); }));
    EXPECT_FALSE(QFileInfo::exists(setup));
    EXPECT_TRUE(waitFor([&] { return kestrowWindowViewable(program.processId()); }));
    // Checked after the window is up and the imported server has been reached, which gives a wrong
    // second connection time to show.
    EXPECT_TRUE(stored.registrations.empty()) << "start-up must not connect with the stored settings as well";
    EXPECT_TRUE(waitFor([&] { return logSays(QStringLiteral("app: device id ")); }));
}

TEST_F(ProgramStart, OnlyTheFirstOfTwoImportsCounts)
{
    FakeSignaling first, second;
    const QString a = writeSetupFile(QStringLiteral("a.kestrow"), first.url());
    const QString b = writeSetupFile(QStringLiteral("b.kestrow"), second.url());
    start({QStringLiteral("--import"), a, QStringLiteral("--import"), b});
    ASSERT_TRUE(waitFor([&] { return !first.registrations.empty(); }));
    // An imported file is moved to the trash, so finding this one in place shows that it was
    // passed over.
    EXPECT_TRUE(QFileInfo::exists(b));
    EXPECT_TRUE(second.registrations.empty());
}

TEST_F(ProgramStart, ImportAsLastArgumentConnectsWithStoredSettingsAndNoWindowHidesIt)
{
    FakeSignaling stored;
    configure(stored.url());
    // Nothing follows --import, so there is no file to import and the start goes on as if the
    // option were absent.
    QProcess& program = start({QStringLiteral("--no-window"), QStringLiteral("--import")});
    ASSERT_TRUE(waitFor([&] { return !stored.registrations.empty(); }));
    // By now the program has registered, so the window is missing because of --no-window and not
    // because the program is still starting.
    EXPECT_FALSE(kestrowWindowViewable(program.processId()));
}

TEST_F(ProgramStart, NotConfiguredStaysOfflineAndShowsTheWindow)
{
    // The program knows the server, but has no key and no sign-in: that is not configured.
    FakeSignaling server;
    // The temporary settings object is destroyed at the end of this statement, which writes the
    // file before the program starts.
    QSettings(home_.configHome() + QLatin1Char('/') + suite + QStringLiteral(".conf"), QSettings::IniFormat)
        .setValue(QStringLiteral("serverURL"), server.url());
    QProcess& program = start({});
    EXPECT_TRUE(waitFor([&] { return kestrowWindowViewable(program.processId()); }));
    afterTheStartUpRules();
    // Proving that nothing happens takes a moment of waiting. 200 ms is enough because the
    // start-up rules have already run.
    EXPECT_FALSE(waitFor([&] { return server.connections > 0; }, 200));
    EXPECT_EQ(program.state(), QProcess::Running);
}

TEST_F(ProgramStart, AFailedImportStaysOfflineEvenWithCompleteStoredSettings)
{
    FakeSignaling stored;
    configure(stored.url());
    const QString bad = home_.path() + QStringLiteral("/notes.kestrow");
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a setup file");
    file.close();
    // The stored settings would be enough to connect, so staying offline shows that a failed
    // import does not fall back on them.
    QProcess& program = start({QStringLiteral("--import"), bad});
    EXPECT_TRUE(waitFor([&] { return logSays(QStringLiteral("notes.kestrow is not a Kestrow setup file")); }));
    EXPECT_TRUE(waitFor([&] { return kestrowWindowViewable(program.processId()); }));
    afterTheStartUpRules();
    EXPECT_FALSE(waitFor([&] { return stored.connections > 0; }, 200));
    EXPECT_TRUE(QFileInfo::exists(bad)) << "a file that was not imported stays where it is";
}

TEST_F(ProgramStart, HelpAndVersionAnswerWithoutADisplay)
{
    // The same program in a bundle tells the bundle's version and build, as the updater reads them.
    const QString bundle = home_.path() + QStringLiteral("/Kestrow.app");
    const QString bundled = bundle + QLatin1Char('/') + QLatin1String(bundle::executablePath);
    // QFile::copy does not create folders, so the path inside the bundle has to exist first. The
    // copy keeps the file's permissions and can therefore be run.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(bundled).absolutePath()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KESTROW_PROGRAM), bundled));
    // Values unlike any default, so that the last case can tell them from the program's own:
    // version 2.5.1 and build 417 must come out as “Kestrow 2.5.1 (build 417)”.
    ASSERT_TRUE(bundle::writeInfoPlist(bundle, {{QStringLiteral("CFBundleVersion"), QStringLiteral("417")},
                                                {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("2.5.1")}}));
    const QString built = QStringLiteral(KESTROW_PROGRAM);
    // The program is part of each case because the last one runs the bundled copy; the expression
    // is matched against all of standard output.
    struct Case { QString program; QStringList args; QRegularExpression output; };
    const Case cases[] = {
        {built, {QStringLiteral("--help")},
         QRegularExpression(QStringLiteral("^Usage: Kestrow .*--import FILE.*--version"),
                            QRegularExpression::DotMatchesEverythingOption)},
        {built, {QStringLiteral("-h")}, QRegularExpression(QStringLiteral("^Usage: Kestrow "))},
        {built, {QStringLiteral("--no-window"), QStringLiteral("--version")},
         QRegularExpression(QStringLiteral("^Kestrow \\d+\\.\\d+\\.\\d+ \\(build \\d+\\)\n$"))},
        {bundled, {QStringLiteral("--version")}, QRegularExpression(QStringLiteral("^Kestrow 2\\.5\\.1 \\(build 417\\)\n$"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qPrintable(c.program + u' ' + c.args.join(u' ')));
        // With the display variables and the platform choice gone, a program that set up its
        // window system before answering would fail here.
        QProcess& program = start(c.args, QProcess::SeparateChannels,
                                  {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("QT_QPA_PLATFORM")},
                                  c.program);
        ASSERT_TRUE(program.waitForFinished(10000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        const QString output = QString::fromLocal8Bit(program.readAllStandardOutput());
        EXPECT_TRUE(c.output.match(output).hasMatch()) << qPrintable(output);
        // Error output has to stay empty too, so a warning about the missing display also fails
        // the case.
        EXPECT_TRUE(program.readAllStandardError().isEmpty());
    }
}

// A log-out or a kill ends the program through its own quit, which lets go of everything a viewer
// held on this computer.
TEST_F(ProgramStart, TerminationSignalsQuitTheProgramCleanly)
{
    // All three runs write to the same log, so the line of an earlier run would satisfy a plain
    // search. Waiting for as many lines as there were starts, two for SIGINT for example, shows
    // that the current run is up before it gets its signal.
    int starts = 0;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        QProcess& program = start({QStringLiteral("--no-window")});
        ++starts;
        ASSERT_TRUE(waitFor([&] { return logCount(QStringLiteral("app: device id ")) == starts; }));
        ::kill(static_cast<pid_t>(program.processId()), number);
        ASSERT_TRUE(program.waitForFinished(10000));
        // A program killed by the signal itself would be reported as CrashExit, so this shows that
        // the signal was caught and led to an ordinary quit.
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        // The number is part of the line: SIGTERM, which is 15, has to give “app: quitting on
        // signal 15”.
        EXPECT_TRUE(logSays(QStringLiteral("app: quitting on signal %1").arg(number)));
    }
}

TEST_F(ProgramStart, AnOptionNotUnderstoodIsNamedAndIgnored)
{
    QProcess& program = start({QStringLiteral("--no-window"), QStringLiteral("--bogus")}, QProcess::SeparateChannels);
    const QString said = QStringLiteral("Kestrow: “--bogus” was not understood and is ignored (see Kestrow --help).");
    QByteArray errors;
    EXPECT_TRUE(waitFor([&] {
        // Each read takes away what has arrived, and the message may come in pieces. The bytes are
        // collected and decoded together, so a quotation mark split between two reads still comes
        // out whole.
        errors += program.readAllStandardError();
        return QString::fromUtf8(errors).contains(said);
    }));
    EXPECT_TRUE(waitFor([&] { return logSays(said); }));
    EXPECT_TRUE(waitFor([&] { return logSays(QStringLiteral("app: device id ")); }));
    // The unknown option must not end the program: it has logged its device id and goes on
    // running.
    EXPECT_EQ(program.state(), QProcess::Running);
}

TEST_F(ProgramStart, ASecondStartHandsItsSetupFileToTheRunningOne)
{
    FakeSignaling server;
    QProcess& first = start({QStringLiteral("--no-window")});
    // The first program has to be up before the second starts, or the second might become the
    // running instance itself.
    ASSERT_TRUE(waitFor([&] { return logSays(QStringLiteral("app: device id ")); }));
    const QString setup = writeSetupFile(QStringLiteral("later.kestrow"), server.url());
    // The file is given without --import, as when it is opened from the desktop, and must be
    // imported all the same.
    QProcess& second = start({setup});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(waitFor([&] { return !server.registrations.empty(); }));
    EXPECT_TRUE(waitFor([&] { return QFileInfo::exists(trashed(QStringLiteral("later.kestrow"))); }));
    // The first program was started with --no-window, so its window can be on screen only because
    // the file arrived.
    EXPECT_TRUE(waitFor([&] { return kestrowWindowViewable(first.processId()); })) << "opening a file shows the window";
}

TEST_F(ProgramStart, ASecondStartHandsItsImportToTheRunningOneWhateverTheFileIsCalled)
{
    FakeSignaling server;
    start({QStringLiteral("--no-window")});
    ASSERT_TRUE(waitFor([&] { return logSays(QStringLiteral("app: device id ")); }));
    // The name does not end in .kestrow. After --import the file is taken by its content, whatever
    // its ending.
    const QString setup = writeSetupFile(QStringLiteral("office-setup.json"), server.url());
    QProcess& second = start({QStringLiteral("--import"), setup});
    ASSERT_TRUE(second.waitForFinished(10000));
    // The second program wrote this line to the shared log before it ended, so no further waiting
    // is needed.
    EXPECT_TRUE(logSays(QStringLiteral("app: handed over to the running instance")));
    // The second program has already ended, so it is the running one that registers with the
    // imported server.
    ASSERT_TRUE(waitFor([&] { return !server.registrations.empty(); }));
    EXPECT_TRUE(waitFor([&] { return QFileInfo::exists(trashed(QStringLiteral("office-setup.json"))); }));
}
