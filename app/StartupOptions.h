#pragma once
#include <QString>
#include <QStringList>
#include <optional>

namespace kestrow {

// The program's command line. Options are whole-argument matches; other arguments are files
// handed to the program (the desktop entry passes opened setup files this way).
struct StartupOptions {
    std::optional<QString> importPath; // the first "--import" that has an argument after it
    bool noWindow = false;
    bool afterUpdate = false;
    bool noNetCheck = false;
    QStringList openedFiles;

    static StartupOptions parse(const QStringList& argumentsAfterProgram);
};

// Setup files are recognised by the extension "kestrow", exactly as written.
bool isSetupFileName(const QString& path);

} // namespace kestrow
