/*
 * Writes the next answer to one file and counts the lines of another, both named by environment
 * variables; an unreadable log counts as 0.
 */
#include "PortalChooser.h"

#include <QFile>

namespace kestrow::test {

void setChooserAnswer(const QString& answer)
{
    QFile file(qEnvironmentVariable("KESTROW_WAYLAND_CHOICE"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(answer.toUtf8());
}

int chooserCalls()
{
    QFile file(qEnvironmentVariable("KESTROW_WAYLAND_CHOOSER_LOG"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count('\n'));
}

} // namespace kestrow::test
