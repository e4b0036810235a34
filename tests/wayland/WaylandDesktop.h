#pragma once
#include "PortalChooser.h"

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

} // namespace kestrow::test
