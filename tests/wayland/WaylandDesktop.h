#pragma once
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

namespace kestrow::test {

// The test client of this folder, shown on the desktop of scripts/with-wayland.sh.
class TestClient {
public:
    TestClient();
    ~TestClient();
    // True once the window shows its pattern.
    bool ready();
    // Every line it printed so far.
    QStringList lines();
    // Waits until a printed line satisfies `match`.
    bool waitForLine(const std::function<bool(const QString&)>& match);

private:
    QProcess process_;
    QStringList lines_;
    QByteArray partial_;
};

// What the portal's stand-in chooser answers next ("refuse" to decline), and how often it was asked.
void setChooserAnswer(const QString& answer);
int chooserCalls();

#define KESTROW_REQUIRE_WAYLAND()                                                                  \
    do {                                                                                            \
        if (qgetenv("KESTROW_TEST_WAYLAND").isEmpty())                                              \
            GTEST_SKIP() << "needs the Wayland desktop of scripts/with-wayland.sh";                 \
    } while (false)

} // namespace kestrow::test
