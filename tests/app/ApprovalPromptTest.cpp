// The approval prompt as the program wires it to the host model: what it shows, its keys and
// buttons, and its closing on its own.
#include "HostFixture.h"

#include "app/ApprovalPrompt.h"
#include "app/HostWiring.h"
#include "core/KestrowCrypto.h"
#include "core/Utf8.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QTest>

using namespace kestrow;
using namespace kestrow::test;
using namespace std::chrono_literals;

namespace {

// Joins the real prompt to the host model, with the test playing the viewer. A request goes in
// through ask(), the panel is read through shown(), and what the host sends back is collected with
// take().
class ApprovalPromptTest : public HostFixture {
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        host->setAllowControl(true);
        const HostSessionFactory fake = host->sessionFactory;
        wireHost(*host, &owner);
        host->sessionFactory = fake; // Allow starts a stand-in session
        // The prompt is a child of owner, which also deletes it; this pointer only borrows it and
        // is null if none was made.
        prompt = owner.findChild<ApprovalPrompt*>();
    }

    // A viewer asks for approval; returns the code it computes itself from the challenge.
    QString ask(const QString& sid)
    {
        // The challenge has to come first, since its nonce goes into the code. The auth step then
        // brings up the prompt.
        const QJsonObject challengeBody = challenge(viewer, sid);
        auth(viewer, sid);
        const auto nonce = decodeBase64(challengeBody.value(QStringLiteral("nonce")).toString());
        // Computed from both public keys and the nonce, without looking at the panel. A nonce that
        // cannot be decoded counts as empty bytes and shows up as a code that does not match.
        return crypto::pairingCode(viewer.pub(), core->identity().pub(), nonce.value_or(QByteArray()));
    }

    // A window that exists but is hidden counts as no panel, so tests need not care whether
    // closing deletes it.
    ApprovalView* shown() const
    {
        ApprovalView* window = prompt ? prompt->window() : nullptr;
        return window && window->isVisible() ? window : nullptr;
    }

    QObject owner;
    ApprovalPrompt* prompt = nullptr;
    Viewer viewer;
};

} // namespace

TEST_F(ApprovalPromptTest, ShowsTheViewerAndTheCodeTheViewerComputes)
{
    ASSERT_TRUE(prompt);
    const QString code = ask(QStringLiteral("r1"));
    ApprovalView* window = shown();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Kestrow"));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(window->question()->text(),
              QStringLiteral("Allow “Field Laptop (new device)” to see and control this computer?"));
    EXPECT_EQ(window->code()->text(), code);
    QStringList texts;
    for (QLabel* label : window->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Check that this code matches the one on the other device:")));
    EXPECT_TRUE(texts.contains(
        QStringLiteral("If you allow it, this device is remembered. You can remove it later under This Computer.")));
    EXPECT_EQ(window->refuseButton()->text(), QStringLiteral("Don't Allow"));
    EXPECT_EQ(window->allowButton()->text(), QStringLiteral("Allow"));

    // A picture of the panel as the X server shows it, for a person to look at: read from the
    // screen, so it is there and on top.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::qWait(200); // its first paint reaches the server
    const QRect frame = window->frameGeometry();
    const QPixmap picture = window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    ASSERT_FALSE(picture.isNull());
    // The picture starts at the corner of the frame, so the label's place in the window is shifted
    // by the frame's border. With the window at (100,130) and the frame at (98,100), a label at
    // (20,40) is found at (22,70).
    const QImage image = picture.toImage();
    // Something of the code is drawn where the code label is: not one flat colour.
    const QRect codeArea(window->code()->mapTo(window, QPoint(0, 0)) + window->geometry().topLeft() - frame.topLeft(),
                         window->code()->size());
    QSet<QRgb> colours;
    for (int y = codeArea.top(); y <= codeArea.bottom(); y += 2)
        for (int x = codeArea.left(); x <= codeArea.right(); x += 2)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 1) << "the code is not on the screen";

    const QString path = QDir::temp().filePath(QStringLiteral("kestrow-approval-prompt.png"));
    EXPECT_TRUE(picture.save(path));
    std::printf("approval prompt: %s\n", qPrintable(path));

    window->allowButton()->click();
    EXPECT_FALSE(shown());
    ASSERT_TRUE(lastSession());
    EXPECT_EQ(lastSession()->begun, 1);
    EXPECT_EQ(host->paired().size(), 1);
}

TEST_F(ApprovalPromptTest, ReturnDoesNotAllowEscapeAndDontAllowRefuse)
{
    ask(QStringLiteral("r1"));
    ApprovalView* window = shown();
    ASSERT_TRUE(window);
    // With the focus on Allow, Return and Enter have their best chance of pressing it, and still
    // must not.
    window->allowButton()->setFocus();
    QTest::keyClick(window, Qt::Key_Return);
    QTest::keyClick(window->allowButton(), Qt::Key_Enter);
    EXPECT_TRUE(shown());
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(host->session());

    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_FALSE(shown());
    // take() also empties the list of messages, so the second refusal below is read on its own.
    EXPECT_EQ(rejectReason(take()), QStringLiteral("denied"));
    EXPECT_FALSE(host->prompting());

    ask(QStringLiteral("r2"));
    ASSERT_TRUE(shown());
    shown()->refuseButton()->click();
    EXPECT_FALSE(shown());
    EXPECT_EQ(rejectReason(take()), QStringLiteral("denied"));
    EXPECT_FALSE(host->session());
}

TEST_F(ApprovalPromptTest, UnansweredItIsDeniedAfterNinetySecondsAndClosesAfterNinetyOne)
{
    ask(QStringLiteral("r1"));
    ASSERT_TRUE(shown());
    // Two limits run side by side: the host denies at 90 s and the panel closes at 91 s. The steps
    // below reach 90.999 s, with the panel still up, and then exactly 91 s.
    time->clock.advance(90s);
    EXPECT_EQ(rejectReason(take()), QStringLiteral("denied"));
    EXPECT_TRUE(shown()); // the panel goes a second later, on its own
    time->clock.advance(999ms);
    EXPECT_TRUE(shown());
    time->clock.advance(1ms);
    EXPECT_FALSE(shown());
    // The panel's closing sends no second rejection after the one at 90 s.
    EXPECT_TRUE(take().empty());
}

TEST_F(ApprovalPromptTest, ANewPanelReplacesTheEarlierOneWhichNeverAnswers)
{
    int earlierAnswers = 0;
    // Called on the prompt directly, so the host model and its 90-second denial play no part here.
    prompt->show(QStringLiteral("First"), QStringLiteral("111 111"), [&](bool) { ++earlierAnswers; });
    // A QPointer turns null if the panel is deleted, so the check below can accept either a
    // deleted or a hidden window.
    QPointer<ApprovalView> first = prompt->window();
    std::optional<bool> later;
    prompt->show(QStringLiteral("Second"), QStringLiteral("222 222"), [&](bool allow) { later = allow; });
    ASSERT_TRUE(shown());
    EXPECT_NE(shown(), first.data());
    EXPECT_TRUE(!first || !first->isVisible());
    EXPECT_EQ(shown()->code()->text(), QStringLiteral("222 222"));
    EXPECT_TRUE(shown()->question()->text().contains(QStringLiteral("“Second”")));
    // Long enough for the panel to close on its own. Closing is not an answer, so neither callback
    // runs, and later stays empty instead of becoming false.
    time->clock.advance(91s);
    EXPECT_FALSE(shown());
    EXPECT_EQ(earlierAnswers, 0);
    EXPECT_FALSE(later);
}
