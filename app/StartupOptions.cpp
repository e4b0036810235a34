#include "StartupOptions.h"

#include <QFileInfo>

namespace kestrow {

StartupOptions StartupOptions::parse(const QStringList& args)
{
    StartupOptions options;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--import")) {
            if (i + 1 < args.size()) {
                if (!options.importPath)
                    options.importPath = args[i + 1];
                ++i; // the path belongs to the option
            }
        } else if (arg == QLatin1String("--no-window")) {
            options.noWindow = true;
        } else if (arg == QLatin1String("--after-update")) {
            options.afterUpdate = true;
        } else if (arg == QLatin1String("--no-net-check")) {
            options.noNetCheck = true;
        } else if (!arg.startsWith(QLatin1String("--"))) {
            options.openedFiles << arg;
        }
    }
    return options;
}

bool isSetupFileName(const QString& path) { return QFileInfo(path).suffix() == QLatin1String("kestrow"); }

} // namespace kestrow
