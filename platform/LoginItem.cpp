/*
 * Manages the autostart entry and recognises starts made by it. The entry's command runs the
 * program through env with the marker variable set to 1, and takeStartedAtLogin later looks for
 * that mark. No state is kept here: enabled() reads the file afresh on each call, so changes made
 * by desktop tools are seen.
 */
#include "LoginItem.h"

#include "core/KestrowEnv.h"
#include "core/XdgPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace kestrow::platform::loginItem {
namespace {

// One argument of an Exec line: quoted, with the characters the desktop-entry rules reserve
// escaped, then escaped once more as a desktop-entry string value.
QString execArgument(const QString& argument)
{
    // The order matters: reserved characters get their backslash first, then every backslash is
    // doubled for the string value. So $ ends up with two backslashes before it, and a single
    // backslash becomes four. A percent sign is doubled because it would otherwise begin a field
    // code.
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// A line break in the path would end the Exec line and let the rest be read as further keys.
bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

} // namespace

QString entryPath()
{
    return xdg::configHome() + QStringLiteral("/autostart/") + QLatin1String(applicationId) + QStringLiteral(".desktop");
}

bool enabled()
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    bool inEntry = false, sawEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Only keys of the main group count; a Hidden key in some other group is passed over.
            inEntry = line == QLatin1String("[Desktop Entry]");
            sawEntry = sawEntry || inEntry;
            continue;
        }
        if (!inEntry)
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Hidden") && value == QLatin1String("true"))
            return false;
        if (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false"))
            return false;
    }
    // A file that lacks the main group altogether does not count as enabled.
    return sawEntry;
}

std::optional<QString> setEnabled(bool on, const QString& executable)
{
    const QString path = entryPath();
    if (!on) {
        QFile file(path);
        // An entry that is already absent counts as success.
        if (!file.exists() || file.remove())
            return std::nullopt;
        return file.errorString();
    }
    if (executable.isEmpty() || hasControlCharacter(executable))
        return QStringLiteral("The program’s location cannot be written into a start-up entry.");
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The old entry stays in place until commit replaces it, so a failed write does not leave half
    // a file. Write errors also surface at commit, which is why write's result is not looked at.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return file.errorString();
    // Both placeholders are filled in a single pass, so a "%1" within the path is not replaced in
    // turn.
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Kestrow\n"
                                         "Comment=Remote access to the computers of your account\n"
                                         "Exec=env %1=1 %2\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(QLatin1String(markerVariable), execArgument(executable));
    file.write(entry.toUtf8());
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

// Only the first call can return true, since it removes the mark it reads; the caller must keep
// the result.
bool takeStartedAtLogin()
{
    const bool marked = qEnvironmentVariable(markerVariable) == QLatin1String("1");
    qunsetenv(markerVariable);
    return marked;
}

} // namespace kestrow::platform::loginItem
