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
    bool help = false;    // "--help" or "-h"
    bool version = false; // "--version"
    QStringList openedFiles;
    QStringList unknownOptions; // arguments starting with "--" that mean nothing here

    static StartupOptions parse(const QStringList& argumentsAfterProgram);

    static QString usage();
    // "Kestrow VERSION (build BUILD)", as the bundle at `bundlePath` says (the updater reads the
    // same); a program without a bundle gives the version it was built as.
    static QString versionLine(const QString& bundlePath);
};

// Setup files are recognised by the extension "kestrow", exactly as written.
bool isSetupFileName(const QString& path);

} // namespace kestrow
