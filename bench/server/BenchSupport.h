#pragma once
// What the server benchmarks share: whole-number command-line options, the server's configuration
// file and percentiles.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace kestrow::bench {

struct WholeOption {
    const char* name;
    int* value; // holds the default; set when the option is given, never below `minimum`
    const char* help;
};

inline void parseWholeOptions(const QCoreApplication& app, std::initializer_list<WholeOption> options, int minimum)
{
    QCommandLineParser parser;
    parser.addHelpOption();
    for (const WholeOption& o : options)
        parser.addOption(QCommandLineOption(QString::fromLatin1(o.name), QString::fromLatin1(o.help), QStringLiteral("n")));
    parser.process(app);
    for (const WholeOption& o : options) {
        if (parser.isSet(QString::fromLatin1(o.name)))
            *o.value = std::max(minimum, parser.value(QString::fromLatin1(o.name)).toInt());
    }
}

// Writes the server's configuration into `folder` and returns the file's path.
inline QString writeServerConfig(const QDir& folder, const QJsonObject& config)
{
    const QString path = folder.filePath(QStringLiteral("bench.json"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(QJsonDocument(config).toJson());
    return path;
}

// The value below which a share `p` (0–1) of `values` lies; 0 for none.
inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    const std::size_t at = std::min(values.size() - 1, std::size_t(p * double(values.size())));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(at), values.end());
    return values[at];
}

} // namespace kestrow::bench
