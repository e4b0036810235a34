/*
 * Sorts the command line into flags, an import path, files to open and unknown options, and
 * supplies the usage and version texts. parse() only collects: it opens and prints nothing, so the
 * caller has to act on the result.
 */
#include "StartupOptions.h"

#include "updater/AppBundle.h"

#include <QFileInfo>

#ifndef KESTROW_VERSION
#define KESTROW_VERSION ""
#endif
#ifndef KESTROW_BUILD
#define KESTROW_BUILD "0"
#endif

namespace kestrow {
namespace {

// An option added to parse() must be listed here as well, or it also lands in unknownOptions.
const QStringList knownOptions{
    QStringLiteral("--import"), QStringLiteral("--no-window"), QStringLiteral("--after-update"),
    QStringLiteral("--no-net-check"), QStringLiteral("--help"), QStringLiteral("--version"),
};

} // namespace

// `args` must come without the program name, which would otherwise count as a file to open. Since
// matches are whole, "--import=x" sets no import path and is reported as unknown.
StartupOptions StartupOptions::parse(const QStringList& args)
{
    // Each option is looked for on its own among all arguments, as whole-argument matches.
    StartupOptions options;
    options.noWindow = args.contains(QLatin1String("--no-window"));
    options.afterUpdate = args.contains(QLatin1String("--after-update"));
    options.noNetCheck = args.contains(QLatin1String("--no-net-check"));
    options.help = args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"));
    options.version = args.contains(QLatin1String("--version"));
    const qsizetype import = args.indexOf(QLatin1String("--import"));
    // An "--import" that is the last argument has no value and leaves importPath unset.
    if (import >= 0 && import + 1 < args.size())
        options.importPath = args[import + 1];
    // Files handed to the program are the other plain arguments; a path after any "--import"
    // belongs to that option, even when only the first one counts.
    for (qsizetype i = 0; i < args.size(); ++i) {
        // For "a.kestrow --import b --import c", importPath is b and openedFiles holds only
        // a.kestrow; c is dropped.
        const bool optionValue = i > 0 && args[i - 1] == QLatin1String("--import");
        if (optionValue)
            continue;
        if (!args[i].startsWith(QLatin1String("--")))
            options.openedFiles << args[i];
        else if (!knownOptions.contains(args[i]))
            options.unknownOptions << args[i];
    }
    return options;
}

QString StartupOptions::usage()
{
    return QStringLiteral(
        "Usage: Kestrow [--import FILE.kestrow] [--no-window] [FILE.kestrow ...]\n"
        "\n"
        "Remote access to the computers of a Kestrow account.\n"
        "\n"
        "  --import FILE   join the account of a setup file (any name), instead of connecting\n"
        "                  with the stored settings\n"
        "  --no-window     start without showing the main window\n"
        "  FILE.kestrow    setup files to open; a second start hands them to the running one\n"
        "  --help, -h      show this text\n"
        "  --version       show the version and build\n"
        "\n"
        "KESTROW_PROFILE=name runs a separate instance with its own settings, secrets and log.\n"
        "SSL_CERT_FILE and SSL_CERT_DIR add certificate authorities to trust.\n");
}

QString StartupOptions::versionLine(const QString& bundlePath)
{
    QString version = QLatin1String(KESTROW_VERSION);
    QString build = QLatin1String(KESTROW_BUILD);
    // Version and build are replaced together, so the line does not mix the bundle's version with
    // the compiled-in build.
    if (bundle::readInfoPlist(bundlePath)) {
        version = bundle::versionOf(bundlePath);
        build = bundle::buildOf(bundlePath);
    }
    return QStringLiteral("Kestrow %1 (build %2)").arg(version, build);
}

// Looks only at what follows the last dot, and case counts: "home.kestrow" matches, "home.KESTROW"
// and "home.kestrow.bak" do not.
bool isSetupFileName(const QString& path) { return QFileInfo(path).suffix() == QLatin1String("kestrow"); }

} // namespace kestrow
