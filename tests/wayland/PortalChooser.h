#pragma once
#include <QString>

namespace kestrow::test {

// What the portal's stand-in chooser of scripts/with-wayland.sh answers next ("refuse" to
// decline), and how often it was asked.
void setChooserAnswer(const QString& answer);
int chooserCalls();

#define KESTROW_REQUIRE_WAYLAND()                                                                  \
    do {                                                                                            \
        if (qgetenv("KESTROW_TEST_WAYLAND").isEmpty())                                              \
            GTEST_SKIP() << "needs the Wayland desktop of scripts/with-wayland.sh";                 \
    } while (false)

} // namespace kestrow::test
