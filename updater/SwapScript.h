#pragma once
#include <QString>
#include <QStringList>

namespace kestrow {

// The shell script that replaces the application bundle once the program has quit, starts the
// new build on trial and puts the old one back when the new build does not confirm in time.
extern const char* const swapScript;

// What the script is told: the paths it works on and the new build's extra arguments.
struct SwapPlan {
    qint64 pid = 0;
    QString app;     // the running bundle
    QString fresh;   // the verified new bundle
    QString old;     // where the old bundle waits while the new one is on trial
    QString cameUp;  // written by the new build when it came up
    QString rolledBack;
    QString build;
    QStringList extra;
    QString blocked;
};

// The arguments of /bin/sh: the script's path, then the nine values in the script's order.
QStringList swapArguments(const QString& scriptPath, const SwapPlan& plan);

} // namespace kestrow
