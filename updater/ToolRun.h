#pragma once
#include <QString>
#include <QStringList>

namespace kestrow {

// Runs a program with its output discarded and waits for it; its exit status, or -1 when it
// could not be started or did not exit normally. Any thread (no event loop needed).
int runTool(const QString& program, const QStringList& arguments);

} // namespace kestrow
