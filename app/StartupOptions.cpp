#include "StartupOptions.h"

#include <QFileInfo>

namespace kestrow {

StartupOptions StartupOptions::parse(const QStringList& args)
{
    // Each option is looked for on its own among all arguments, as whole-argument matches.
    StartupOptions options;
    options.noWindow = args.contains(QLatin1String("--no-window"));
    options.afterUpdate = args.contains(QLatin1String("--after-update"));
    options.noNetCheck = args.contains(QLatin1String("--no-net-check"));
    const qsizetype import = args.indexOf(QLatin1String("--import"));
    if (import >= 0 && import + 1 < args.size())
        options.importPath = args[import + 1];
    // Files handed to the program are the other plain arguments; a path after any "--import"
    // belongs to that option, even when only the first one counts.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const bool optionValue = i > 0 && args[i - 1] == QLatin1String("--import");
        if (!optionValue && !args[i].startsWith(QLatin1String("--")))
            options.openedFiles << args[i];
    }
    return options;
}

bool isSetupFileName(const QString& path) { return QFileInfo(path).suffix() == QLatin1String("kestrow"); }

} // namespace kestrow
