// The feed check against a local HTTPS feed: which answers are accepted, what each check shows,
// and when automatic checks run.
#include "UpdaterFixture.h"
#include "Waiting.h"

#include "core/Clock.h"
#include "core/KestrowEnv.h"

#include <QSettings>

using namespace kestrow;
using namespace kestrow::test;
using Kind = Updater::Status::Kind;

namespace {

// Ends in the profile name the fixture puts in KESTROW_PROFILE. The tests reach the updater's own
// settings through it, so the two have to change together.
const QString suite = QStringLiteral("com.marlix.kestrow.app.updatetest");
// A well-formed digest that belongs to no archive here. It is enough for tests that stop before a
// download.
const QString sha = QString(64, QLatin1Char('a'));
const QString checkFailed = QStringLiteral("Could not check for updates. Check the internet connection.");

class UpdaterCheck : public UpdaterFixture {
protected:
    // The setting is saved in the preferences, so an updater that a test makes later also starts
    // with automatic updates off.
    void SetUp() override { updater().setAutoUpdate(false); }
    void answerFeed(int status, const QByteArray& body) { feed_.answers[QStringLiteral("latest.json")] = {status, body}; }
};

} // namespace

// Each case runs twice, first as a manual and then as an automatic check. Both must agree on
// whether the build is found; they differ only in what a rejected answer shows.
TEST_F(UpdaterCheck, EachFeedAnswerIsAcceptedOrRejectedByItsRules)
{
    struct Case {
        const char* what;
        int status;
        QByteArray body;
        bool accepted;
        QString upToDateOrFailed; // manual check's text when not accepted
    };
    const QString upToDate = QStringLiteral("Kestrow is up to date (build 100).");
    // The installed build is 100. As plain text "99" would sort after "100", so that case fails
    // unless builds are compared as numbers; "099" has the same length and is still older, and
    // "1000" is newer.
    const Case cases[] = {
        {"not JSON", 200, "<html>new build</html>", false, checkFailed},
        {"a JSON array", 200, "[]", false, checkFailed},
        {"no build", 200, R"({"zip":"K.zip","sha256":")" + sha.toLatin1() + "\"}", false, checkFailed},
        {"no zip", 200, R"({"build":"101","sha256":")" + sha.toLatin1() + "\"}", false, checkFailed},
        {"no digest", 200, R"({"build":"101","zip":"K.zip"})", false, checkFailed},
        {"build as a number", 200, R"({"build":101,"zip":"K.zip","sha256":")" + sha.toLatin1() + "\"}", false, checkFailed},
        {"build 12a", 200, feedBody("12a", "K.zip", sha), false, checkFailed},
        {"empty build", 200, feedBody("", "K.zip", sha), false, checkFailed},
        {"zip with a slash", 200, feedBody("101", "../K.zip", sha), false, checkFailed},
        {"zip in capitals", 200, feedBody("101", "K.ZIP", sha), false, checkFailed},
        {"digest of 63", 200, feedBody("101", "K.zip", sha.left(63)), false, checkFailed},
        {"HTTP 404", 404, feedBody("101", "K.zip", sha), false, checkFailed},
        {"older build", 200, feedBody("99", "K.zip", sha), false, upToDate},
        {"older build of equal length", 200, feedBody("099", "K.zip", sha), false, upToDate},
        {"equal build", 200, feedBody("100", "K.zip", sha), false, upToDate},
        {"newer build", 200, feedBody("101", "K.zip", sha, "1.1"), true, {}},
        {"longer build", 200, feedBody("1000", "K.zip", sha.toUpper()), true, {}},
    };
    for (const bool manual : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (manual ? ", manual" : ", automatic"));
            // A fresh updater for each run, because the found build and the status text of the
            // case before would otherwise still be there when an automatic check is expected to
            // change nothing.
            updater_ = makeUpdater();
            // With automatic updates on, an accepted build in the automatic pass would go on to
            // install, and the check below that nothing is working would fail.
            updater_->setAutoUpdate(false);
            answerFeed(c.status, c.body);
            EXPECT_EQ(checkNow(manual), c.accepted);
            if (c.accepted) {
                ASSERT_TRUE(updater().found());
                const UpdateFeed& found = *updater().found();
                EXPECT_EQ(updater().status(), Updater::Status::available(found.build, found.version));
                // The "longer build" case announces its digest in capitals, so this holds only if
                // the digest is converted on the way in.
                EXPECT_EQ(found.sha256, sha) << "kept in lower case";
                // The zip name is resolved against the feed's address: K.zip takes the place of
                // latest.json in the same folder.
                EXPECT_EQ(found.zip, feed_.feedUrl().resolved(QUrl(QStringLiteral("K.zip"))));
            } else {
                EXPECT_FALSE(updater().found());
                // An automatic check that fails or finds nothing changes nothing.
                EXPECT_EQ(updater().statusText(), manual ? c.upToDateOrFailed : QStringLiteral("Version 1.0 (build 100)"));
            }
            EXPECT_FALSE(updater().working()) << "nothing is downloaded";
        }
    }
    // The number in the user agent is the installed build, not the offered one.
    EXPECT_EQ(feed_.userAgents.front(), QStringLiteral("Kestrow/100"));
    EXPECT_TRUE(feed_.requests.filter(QStringLiteral(".zip")).isEmpty());
}

TEST_F(UpdaterCheck, AFeedThatIsNotHttpsIsNeverAsked)
{
    for (const QString& feed : {QStringLiteral("http://127.0.0.1:%1/kestrow/latest.json"),
                                QStringLiteral("https://127.0.0.1:%1/other/latest.json")}) {
        // The updater already exists from SetUp, so the preference has to be read at check time,
        // not at construction. The second address is HTTPS but has another path, and it is refused
        // as well.
        preferenceSuite(suite)->setValue(QStringLiteral("updateFeed"), feed.arg(feed_.port()));
        // This answer would be accepted if the feed were asked, so a false result can only come
        // from refusing the address.
        answerFeed(200, feedBody("101", "K.zip", sha));
        EXPECT_FALSE(checkNow(true)) << feed.toStdString();
        EXPECT_EQ(updater().statusText(), checkFailed);
    }
    EXPECT_TRUE(feed_.requests.isEmpty());
}

TEST_F(UpdaterCheck, TheSkippedBuildIsIgnoredOnlyByAutomaticChecks)
{
    // Only the exact build is skipped: the setting still says 101 when 102 is announced below, and
    // 102 is offered.
    preferenceSuite(suite)->setValue(QStringLiteral("skipBuild"), QStringLiteral("101"));
    answerFeed(200, feedBody("101", "K.zip", sha));
    EXPECT_FALSE(checkNow(false));
    EXPECT_EQ(updater().status(), Updater::Status::idle());
    EXPECT_TRUE(checkNow(true));
    EXPECT_EQ(updater().status(), Updater::Status::available(QStringLiteral("101"), {}));

    answerFeed(200, feedBody("102", "K.zip", sha));
    EXPECT_TRUE(checkNow(false)) << "a newer build than the skipped one is offered";
}

TEST_F(UpdaterCheck, AnAutomaticCheckFindingNothingClearsAManualChecksDisplay)
{
    answerFeed(200, feedBody("100", "K.zip", sha));
    // Started without waiting for its end, so the automatic check below begins while this one is
    // still under way.
    updater().check(true, false);
    ASSERT_EQ(updater().status(), Updater::Status::checking());
    EXPECT_EQ(updater().statusText(), QStringLiteral("Checking…"));
    EXPECT_FALSE(checkNow(false));
    // The display must not stay at the checking text. The feed names the installed build 100, so
    // it has to end as up to date.
    EXPECT_TRUE(waitFor([&] { return updater().status() == Updater::Status::upToDate(); }));
}

TEST_F(UpdaterCheck, AutoAndSkipAreRememberedInThePreferences)
{
    EXPECT_FALSE(updater().autoUpdate());
    // The second updater shares nothing with the first but the preferences, so the value it
    // reports was read back from there.
    updater_ = makeUpdater();
    EXPECT_FALSE(updater().autoUpdate());
    preferenceSuite(suite)->setValue(QStringLiteral("autoUpdate"), QStringLiteral("maybe"));
    updater_ = makeUpdater();
    EXPECT_TRUE(updater().autoUpdate()) << "not a boolean: on";
}

TEST_F(UpdaterCheck, AnAutomaticInstallWaitsUntilNobodyIsConnected)
{
    ScopedManualClock clock;
    // Made again after the manual clock is in place; the updater from SetUp was built before it,
    // and the retries below must follow this clock.
    updater_ = makeUpdater();
    bool busy = true;
    // Captures the flag by reference, so changing it later changes the answer without touching the
    // updater.
    updater().isBusy = [&] { return busy; };
    updater().setAutoUpdate(true);
    publish(QStringLiteral("101"));

    EXPECT_TRUE(checkNow(false));
    EXPECT_EQ(updater().statusText(), QStringLiteral("Build 101 is ready and installs when nobody is connected."));
    EXPECT_FALSE(updater().working());
    // The first retry finds someone still connected and must arrange another, or the advance
    // further down would start nothing.
    clock.clock.advance(Updater::busyRetry);
    EXPECT_FALSE(updater().working()) << "still busy";
    busy = false;
    // The text follows the busy state at the moment it is asked for; the clock has not moved since
    // the flag changed.
    EXPECT_EQ(updater().statusText(), QStringLiteral("Build 101 is available."));
    clock.clock.advance(Updater::busyRetry);
    EXPECT_TRUE(updater().working());
    EXPECT_EQ(updater().status(), Updater::Status::downloading());
    // The updater outlives this test body, so the download is waited out while the clock and the
    // flag still exist.
    EXPECT_TRUE(installEnds());
}

TEST_F(UpdaterCheck, WithAutoOffAnAutomaticCheckOnlyOffersTheBuild)
{
    // A complete release with a real zip, so the missing zip request below shows restraint and not
    // a lack of something to download.
    publish(QStringLiteral("101"));
    EXPECT_TRUE(checkNow(false));
    EXPECT_EQ(updater().statusText(), QStringLiteral("Build 101 is available."));
    EXPECT_FALSE(updater().working());
    EXPECT_TRUE(feed_.requests.filter(QStringLiteral(".zip")).isEmpty());
}

TEST_F(UpdaterCheck, ChecksRunAMinuteAfterStartAndEverySixHours)
{
    ScopedManualClock clock;
    updater_ = makeUpdater();
    // The feed names the installed build, so nothing is found and the number of requests equals
    // the number of checks.
    answerFeed(200, feedBody("100", "K.zip", sha));
    updater().start();
    // One millisecond short of the delay must trigger nothing; the next advance supplies the
    // missing millisecond.
    clock.clock.advance(Updater::firstCheckDelay - std::chrono::milliseconds(1));
    EXPECT_TRUE(feed_.requests.isEmpty());
    clock.clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(waitFor([&] { return feed_.requests.size() == 1; }));
    clock.clock.advance(Updater::checkInterval);
    EXPECT_TRUE(waitFor([&] { return feed_.requests.size() == 2; }));
    // A second interval shows that the timer repeats and does not fire just once.
    clock.clock.advance(Updater::checkInterval);
    EXPECT_TRUE(waitFor([&] { return feed_.requests.size() == 3; }));
}

TEST_F(UpdaterCheck, ACopyThatCannotReplaceItselfSchedulesNothingAndRefusesToInstall)
{
    ScopedManualClock clock;
    const QString elsewhere = home_.path() + QStringLiteral("/opt/kestrow");
    makeBundle(elsewhere, QStringLiteral("100"));
    // Filled in by hand instead of through testOptions(), which would point at the bundle in
    // Applications.
    Updater::Options options;
    options.feed = feed_.feedUrl();
    options.bundlePath = elsewhere;
    Updater copy(*core_, std::move(options));
    copy.start();
    // Not even the first check is scheduled, so start() leaves the manual clock empty.
    EXPECT_EQ(clock.clock.pendingTasks(), 0u);
    EXPECT_FALSE(copy.canReplaceSelf());

    publish(QStringLiteral("101"));
    std::optional<bool> found;
    // Called directly, because checkNow() would use the fixture's own updater and not this copy.
    copy.check(true, false, [&](bool f) { found = f; });
    ASSERT_TRUE(waitFor([&] { return found.has_value(); })) << "manual checks still work";
    EXPECT_TRUE(*found);
    copy.install();
    EXPECT_EQ(copy.statusText(), QStringLiteral("Kestrow cannot replace itself where it is. Move it to the "
                                                "Applications folder, or download the new version."));
    EXPECT_FALSE(copy.working());
}

TEST_F(UpdaterCheck, ACheckDuringADownloadAnswersFalseAtOnce)
{
    publish(QStringLiteral("101"));
    ASSERT_TRUE(checkNow(true));
    updater().install();
    ASSERT_TRUE(updater().working());
    std::optional<bool> found;
    updater().check(true, false, [&](bool f) { found = f; });
    // There is no wait before this line, so the callback must run inside check(). An empty
    // optional does not equal false, so a callback that comes later fails here too.
    EXPECT_EQ(found, false);
    EXPECT_EQ(updater().statusText(), QStringLiteral("Downloading the update…"));
    EXPECT_TRUE(installEnds());
}
